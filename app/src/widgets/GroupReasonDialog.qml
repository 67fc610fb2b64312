import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// A question about a member or a group with an optional reason: the
// confirm button answers the reason as typed (also empty); Cancel, Escape
// and a press outside answer nothing.
KovraDialog {
    id: dialog

    // Holds a device's or a group's name.
    property string body: ""
    property string confirmText: ""

    header: GroupDialogTitle {
        content: dialog.title
    }
    defaultButton: reasonField.area

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingS
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        PlainText {
            objectName: "reasonDialogBody"
            Layout.fillWidth: true
            content: dialog.body
            wrapMode: Text.Wrap
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingS
            text: Ui.strings ? Ui.strings.fieldReason : ""
            horizontalAlignment: Text.AlignLeft
        }

        GroupTextBox {
            id: reasonField

            objectName: "reasonField"
            Layout.fillWidth: true
            // One line at first, growing to three.
            Layout.preferredHeight: Math.min(implicitHeight, padding + 3 * lineHeight)
            placeholderText: Ui.strings ? Ui.strings.fieldReasonHint : ""
            Accessible.name: Ui.strings ? Ui.strings.fieldReason : ""
        }
    }

    footer: GroupDialogButtons {
        KovraButton {
            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.close()
        }

        FilledButton {
            objectName: "confirmButton"
            text: dialog.confirmText
            onClicked: dialog.done(reasonField.area.text)
        }
    }
}
