import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// Asks for the eight-character code of a transfer and closes with it in
// its dashed form as soon as it is complete.
KovraDialog {
    id: dialog

    required property ReceiveCodeModel model
    // A code to start from (one a link carried). Only typing submits by
    // itself: a prefilled code waits for Receive.
    property string prefilled: ""

    title: Ui.strings ? Ui.strings.dialogReceiveByCodeTitle : ""
    closePolicy: Popup.CloseOnEscape
    // A code is typed into the field; one a link brought is taken only by a
    // deliberate move, so Cancel has the focus.
    defaultButton: dialog.prefilled !== "" ? cancelButton as Item : field as Item
    Component.onCompleted: {
        if (prefilled !== "") {
            field.text = prefilled;
            field.cursorPosition = field.text.length;
        }
    }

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
            Accessible.name: Ui.strings ? Ui.strings.fieldTransferCode : ""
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

            // However it got focus: the code is typed there.
            FocusRing {
                target: field
                shown: field.activeFocus
                leftInset: field.leftInset
                topInset: field.topInset
                rightInset: field.rightInset
                bottomInset: field.bottomInset
                ringColor: field.Material.theme === Material.Dark ? field.Material.primaryTextColor
                                                                   : field.Material.accentColor
            }
        }
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: Item {}

        KovraButton {
            id: cancelButton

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
