import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// The transfer code of a send by code, large enough to read out and
// selectable, with its Copy, Share and QR buttons. Each button answers its
// name ("copy", "share", "qr") and whoever opened the dialog does the rest;
// the close button, Escape and a press outside answer nothing.
KovraDialog {
    id: dialog

    property string code: ""

    // An icon button named by its tooltip: the name a screen reader reads.
    component ActionButton: KovraButton {
        id: action

        property string iconName: ""
        property int iconSize: Theme.iconSize

        flat: true
        ToolTip.text: action.text
        ToolTip.visible: action.hovered && action.text !== ""
        ToolTip.delay: 500

        contentItem: Item {
            implicitWidth: action.iconSize
            implicitHeight: action.iconSize

            Icon {
                anchors.centerIn: parent
                name: action.iconName
                size: action.iconSize
                color: action.Material.accentColor
            }
        }
    }

    title: Ui.strings ? Ui.strings.dialogTransferCodeTitle : ""
    defaultButton: copyButton

    header: Item {
        implicitHeight: titleRow.implicitHeight + Theme.spacingL

        RowLayout {
            id: titleRow

            LayoutMirroring.enabled: Ui.rightToLeft
            LayoutMirroring.childrenInherit: true
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: Theme.spacingM
            anchors.leftMargin: Theme.spacingL
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingS

            Label {
                objectName: "codeDialogTitle"
                Layout.fillWidth: true
                text: dialog.title
                font.pixelSize: Theme.fontTitle
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }

            ActionButton {
                objectName: "closeButton"
                iconName: "close"
                iconSize: Theme.iconSizeSmall
                text: Ui.strings ? Ui.strings.actionClose : ""
                onClicked: dialog.done(undefined)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingM
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        // The code comes from the cloud: plain text, and selectable for
        // whoever would rather copy part of it.
        TextEdit {
            objectName: "codeText"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            horizontalAlignment: TextEdit.AlignHCenter
            wrapMode: TextEdit.WrapAnywhere
            text: dialog.code
            font.pixelSize: Theme.fontHeadline
            font.bold: true
            font.letterSpacing: 2
            color: dialog.palette.text
        }

        Label {
            objectName: "codeHint"
            Layout.fillWidth: true
            text: Ui.strings ? Ui.strings.shareCodeWithReceiver : ""
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingM

            ActionButton {
                id: copyButton

                objectName: "copyButton"
                iconName: "content_copy"
                text: Ui.strings ? Ui.strings.actionCopy : ""
                onClicked: dialog.done("copy")
            }

            ActionButton {
                objectName: "shareButton"
                iconName: "share"
                text: Ui.strings ? Ui.strings.actionShare : ""
                onClicked: dialog.done("share")
            }

            ActionButton {
                objectName: "qrButton"
                iconName: "qr_code"
                text: Ui.strings ? Ui.strings.tooltipShowCodeQr : ""
                onClicked: dialog.done("qr")
            }
        }
    }
}
