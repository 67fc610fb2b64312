import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// A text as a QR code on a white box, with a label under it.
KovraDialog {
    id: dialog

    property string heading: ""
    property string label: ""
    property string data: ""
    // From the window the dialog shows in, as the views measure everything.
    readonly property int codeSize: parent ? QrDialogMetrics.codeSize(Math.min(parent.width, parent.height), parent.width) : 300

    title: heading !== "" ? heading : (Ui.strings ? Ui.strings.qrDefaultTitle : "")
    width: Math.min(parent ? parent.width - 16 : codeSize + 88, codeSize + 40 + leftPadding + rightPadding)
    defaultButton: closeButton

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: dialog.codeSize + 16
            implicitHeight: dialog.codeSize + 16
            color: "white"
            radius: 8

            QrCodeItem {
                objectName: "qrCode"
                x: 8
                y: 8
                width: dialog.codeSize
                height: dialog.codeSize
                text: dialog.data
                Accessible.role: Accessible.Graphic
                Accessible.name: "qr code"
            }
        }

        PlainText {
            objectName: "qrLabel"
            Layout.fillWidth: true
            content: dialog.label
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 24
            font.bold: true
            font.letterSpacing: 2
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtonBox {
        background: Item {}

        FilledButton {
            id: closeButton

            objectName: "closeButton"
            text: Ui.strings ? Ui.strings.actionClose : ""
            onClicked: dialog.done(undefined)
        }
    }
}
