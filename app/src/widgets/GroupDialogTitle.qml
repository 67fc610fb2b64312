import QtQuick
import QtQuick.Controls
import Kovra

// A dialog's title that may hold a group's name, so it is never read as
// markup; laid out as the style lays out its own.
Item {
    id: header

    property string content: ""

    implicitHeight: label.implicitHeight + 24 + Theme.spacingS

    PlainText {
        id: label

        objectName: "dialogTitle"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        content: header.content
        font.pixelSize: Theme.fontTitle
        elide: Text.ElideRight
        maximumLineCount: 1
    }
}
