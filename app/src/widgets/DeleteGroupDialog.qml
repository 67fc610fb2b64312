import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// Deleting a group, confirmed by typing its name: Delete answers true,
// Cancel false, Escape and a press outside nothing.
KovraDialog {
    id: dialog

    required property DeleteConfirmForm form

    objectName: "deleteGroupDialog"
    title: Ui.strings ? Ui.strings.dialogDeleteGroupTitle : ""
    header: GroupDialogTitle {
        content: dialog.title
    }
    defaultButton: nameField

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingS
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        PlainText {
            objectName: "deleteGroupBody"
            Layout.fillWidth: true
            content: Ui.strings ? Ui.strings.dialogDeleteGroupBody(dialog.form ? dialog.form.groupName : "") : ""
            wrapMode: Text.Wrap
        }

        // The field is labelled with the name to type.
        PlainText {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingS
            content: dialog.form ? dialog.form.groupName : ""
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        GroupTextField {
            id: nameField

            objectName: "confirmNameField"
            Layout.fillWidth: true
            Accessible.name: dialog.form ? dialog.form.groupName : ""
            onTextChanged: dialog.form.typed = text
            onAccepted: dialog.form.confirm()
        }
    }

    footer: GroupDialogButtons {
        KovraButton {
            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.form.cancel()
        }

        FilledButton {
            id: deleteButton

            objectName: "deleteButton"
            text: Ui.strings ? Ui.strings.actionDelete : ""
            enabled: dialog.form ? dialog.form.canDelete : false
            Material.accent: Theme.colors.error
            Material.foreground: Theme.colors.onError
            onClicked: dialog.form.confirm()
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.form
    }
}
