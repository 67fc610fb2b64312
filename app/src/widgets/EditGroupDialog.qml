import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// A group's name and send policy. A device that manages the group edits
// them and saves; any other sees the name only, with Close.
KovraDialog {
    id: dialog

    required property EditGroupForm form
    readonly property bool managing: dialog.form ? dialog.form.canManage : false

    objectName: "editGroupDialog"
    title: Ui.strings ? Ui.strings.dialogEditGroupTitle : ""
    header: GroupDialogTitle {
        content: dialog.title
    }
    defaultButton: dialog.managing ? nameField as Item : closeButton as Item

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
            readOnly: !dialog.managing
            // Only the field's first text is the form's: typing goes one way.
            text: dialog.form ? dialog.form.name : ""
            Accessible.name: Ui.strings ? Ui.strings.fieldGroupName : ""
            onTextEdited: dialog.form.name = text
            onAccepted: dialog.form.save()
        }

        GroupPolicySwitch {
            objectName: "everyoneCanSendSwitch"
            Layout.fillWidth: true
            visible: dialog.managing
            checked: dialog.form ? dialog.form.everyoneCanSend : true
            onToggled: dialog.form.everyoneCanSend = checked
        }
    }

    // One row of buttons or the other: a button box keeps room for hidden ones.
    footer: dialog.managing ? dialog.manageButtons : dialog.closeButtons

    readonly property Item manageButtons: GroupDialogButtons {
        KovraButton {
            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.form.cancel()
        }

        FilledButton {
            objectName: "saveButton"
            text: Ui.strings ? Ui.strings.actionSave : ""
            onClicked: dialog.form.save()
        }
    }

    readonly property Item closeButtons: GroupDialogButtons {
        KovraButton {
            id: closeButton

            objectName: "closeButton"
            text: Ui.strings ? Ui.strings.actionClose : ""
            flat: true
            onClicked: dialog.form.cancel()
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.form
    }
}
