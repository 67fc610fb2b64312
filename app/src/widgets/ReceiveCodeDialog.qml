import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// Asks for the eight-character code of a transfer and closes with it in
// its dashed form as soon as it is complete.
KovraDialog {
    id: dialog

    required property ReceiveCodeModel model

    title: Ui.strings ? Ui.strings.dialogReceiveByCodeTitle : ""
    closePolicy: Popup.CloseOnEscape
    onOpened: field.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        Label {
            text: Ui.strings ? Ui.strings.fieldTransferCode : ""
        }

        TextField {
            id: field

            objectName: "codeField"
            Layout.fillWidth: true
            placeholderText: Ui.strings ? Ui.strings.fieldTransferCodeHint : ""
            inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
            // Filters and keeps at most nine characters itself, so pasted
            // text loses its blanks before it is cut.
            validator: TransferCodeValidator {}
            onTextEdited: {
                const shown = dialog.model.edited(text);
                if (shown !== text) {
                    text = shown;
                    cursorPosition = text.length;
                }
            }
            onAccepted: dialog.model.submit(text)
        }
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: Item {}

        Button {
            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.model.cancel()
        }

        FilledButton {
            objectName: "receiveButton"
            text: Ui.strings ? Ui.strings.actionReceive : ""
            onClicked: dialog.model.submit(field.text)
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.model
    }
}
