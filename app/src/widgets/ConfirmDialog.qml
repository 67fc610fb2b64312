import QtQuick
import QtQuick.Controls
import Kovra

// A question with a confirm and a cancel answer: done(true) or done(false).
KovraDialog {
    id: dialog

    property string message: ""
    property string confirmText: Ui.strings ? Ui.strings.actionAccept : ""
    property string cancelText: Ui.strings ? Ui.strings.actionCancel : ""

    accessibleName: title !== "" ? title : message
    defaultButton: confirm

    contentItem: PlainText {
        content: dialog.message
        wrapMode: Text.Wrap
    }

    // The confirming answer last, where the reading direction ends.
    footer: DialogButtonBox {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        // The style's own fill is clipped and leaves a sliver under the card.
        background: Item {}

        KovraButton {
            objectName: "cancelButton"
            text: dialog.cancelText
            flat: true
            onClicked: dialog.reject()
        }

        KovraButton {
            id: confirm

            objectName: "confirmButton"
            text: dialog.confirmText
            flat: true
            onClicked: dialog.accept()
        }
    }

    onAccepted: dialog.done(true)
    onRejected: dialog.done(false)
}
