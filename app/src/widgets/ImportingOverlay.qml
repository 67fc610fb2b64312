import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// Over the root view while the host program's files are copied in; only
// its cancel button closes it from the user's side: done("cancel").
KovraDialog {
    id: overlay

    objectName: "importingOverlay"
    closePolicy: Popup.NoAutoClose
    dim: true
    accessibleName: Ui.strings ? Ui.strings.snackImportingFiles : ""
    defaultButton: cancel

    contentItem: RowLayout {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        spacing: 16

        BusyIndicator {
            running: true
        }

        PlainText {
            Layout.fillWidth: true
            content: Ui.strings ? Ui.strings.snackImportingFiles : ""
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtonBox {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: Item {}

        KovraButton {
            id: cancel

            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: overlay.done("cancel")
        }
    }
}
