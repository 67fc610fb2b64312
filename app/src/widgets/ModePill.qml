import QtQuick
import QtQuick.Controls
import Kovra

// A fully rounded pill of small bold text in one colour, filled with that
// colour faintly and bordered with it strongly: the send policy of a group,
// the local or cloud mode of a device.
Rectangle {
    id: pill

    property string text: ""
    property color tint: Theme.modeGreen

    implicitWidth: label.implicitWidth + 2 * Theme.spacingS
    implicitHeight: label.implicitHeight + Theme.spacingXs / 2
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, Theme.pillFillOpacity)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, Theme.pillBorderOpacity)

    Label {
        id: label

        objectName: "pillText"
        anchors.centerIn: parent
        text: pill.text
        color: pill.tint
        font.pixelSize: Theme.fontSmall
        font.bold: true
    }
}
