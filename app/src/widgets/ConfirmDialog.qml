import QtQuick
import QtQuick.Controls
import Kovra

// A question with a confirm and a cancel answer: done(true) or done(false);
// closed any other way it answers nothing.
Dialog {
    id: dialog

    property string message: ""
    property string confirmText: Ui.strings ? Ui.strings.actionAccept : ""
    property string cancelText: Ui.strings ? Ui.strings.actionCancel : ""

    signal done(var result)

    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    contentItem: PlainText {
        content: dialog.message
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "confirmButton"
            text: dialog.confirmText
            flat: true
            onClicked: dialog.accept()
        }

        Button {
            objectName: "cancelButton"
            text: dialog.cancelText
            flat: true
            onClicked: dialog.reject()
        }
    }

    onAccepted: dialog.done(true)
    onRejected: dialog.done(false)
}
