import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// A new group: its name and whether everyone may send. Create answers
// through the form, which refuses a blank name; Cancel, Escape and a press
// outside answer nothing.
KovraDialog {
    id: dialog

    required property NewGroupForm form

    objectName: "newGroupDialog"
    title: Ui.strings ? Ui.strings.dialogNewGroupTitle : ""
    header: GroupDialogTitle {
        content: dialog.title
    }
    defaultButton: nameField

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingS
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        Label {
            Layout.fillWidth: true
            text: Ui.strings ? Ui.strings.fieldGroupName : ""
            horizontalAlignment: Text.AlignLeft
        }

        GroupTextField {
            id: nameField

            objectName: "groupNameField"
            Layout.fillWidth: true
            placeholderText: Ui.strings ? Ui.strings.fieldGroupNameHint : ""
            Accessible.name: Ui.strings ? Ui.strings.fieldGroupName : ""
            onTextEdited: dialog.form.name = text
            onAccepted: dialog.form.submit()
        }

        GroupPolicySwitch {
            objectName: "everyoneCanSendSwitch"
            Layout.fillWidth: true
            checked: dialog.form ? dialog.form.everyoneCanSend : true
            onToggled: dialog.form.everyoneCanSend = checked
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
            objectName: "createButton"
            text: Ui.strings ? Ui.strings.actionCreate : ""
            onClicked: dialog.form.submit()
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.form
    }
}
