import QtQuick
import QtQuick.Controls
import Kovra

// The host program's share log, selectable, with Clear and Done.
KovraDialog {
    id: dialog

    required property ShareLogModel model

    title: Ui.strings ? Ui.strings.dialogShareLogTitle : ""
    defaultButton: doneButton

    ScrollView {
        anchors.fill: parent
        implicitHeight: Math.min(log.implicitHeight, 420)
        clip: true

        TextEdit {
            id: log

            objectName: "shareLogText"
            width: dialog.availableWidth
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            font.family: "monospace"
            font.pointSize: 12
            color: dialog.palette.text
            text: dialog.model ? dialog.model.display(Ui.strings) : ""
        }
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: Item {}

        KovraButton {
            objectName: "clearButton"
            text: Ui.strings ? Ui.strings.actionClear : ""
            flat: true
            onClicked: dialog.model.clear()
        }

        FilledButton {
            id: doneButton

            objectName: "doneButton"
            text: Ui.strings ? Ui.strings.actionDone : ""
            onClicked: dialog.done(undefined)
        }
    }
}
