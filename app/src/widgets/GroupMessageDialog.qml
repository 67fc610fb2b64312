import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// A message to a group, up to 1000 characters, with the number left under
// it. Send answers through the form; Cancel, Escape and a press outside
// answer nothing.
KovraDialog {
    id: dialog

    required property MessageForm form

    // The form keeps the limit; the field shows what it kept. Text is left
    // alone while an input method composes, and checked once it commits.
    function fit() {
        const area = messageBox.area;
        if (!dialog.form || area.inputMethodComposing)
            return;
        const kept = dialog.form.edit(area.text, area.cursorPosition);
        if (kept !== area.text) {
            const caret = dialog.form.cursor;
            area.text = kept;
            area.cursorPosition = caret;
        }
    }

    objectName: "groupMessageDialog"
    width: Math.min(parent ? parent.width - 48 : 360, parent && parent.width >= 512 ? 560 : 360)
    title: Ui.strings ? Ui.strings.dialogMessageGroupTitle(dialog.form ? dialog.form.groupName : "") : ""
    header: GroupDialogTitle {
        content: dialog.title
    }
    defaultButton: messageBox.area

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingXs
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        GroupTextBox {
            id: messageBox

            objectName: "messageBox"
            Layout.fillWidth: true
            // Always five lines high.
            Layout.preferredHeight: padding + 5 * lineHeight
            placeholderText: Ui.strings ? Ui.strings.fieldTypeMessageHint : ""
            Accessible.name: Ui.strings ? Ui.strings.fieldTypeMessageHint : ""

            Connections {
                function onTextChanged() {
                    dialog.fit();
                }

                function onInputMethodComposingChanged() {
                    dialog.fit();
                }

                target: messageBox.area
            }
        }

        Label {
            objectName: "remainingCounter"
            Layout.alignment: Qt.AlignRight
            text: String(dialog.form ? dialog.form.remaining : 1000)
            font.pixelSize: Theme.fontSmall
            color: (dialog.form ? dialog.form.nearLimit : false) ? Theme.colors.error : Theme.colors.onSurfaceVariant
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
            objectName: "sendButton"
            text: Ui.strings ? Ui.strings.actionSend : ""
            enabled: dialog.form ? dialog.form.canSend : false
            onClicked: dialog.form.send()
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.form
    }
}
