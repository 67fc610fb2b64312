import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Kovra

// The track and handle of a switch, drawn here rather than by the style,
// whose shadowed handle the software renderer leaves out. It sits at the
// end of its button's line.
Rectangle {
    id: track

    required property T.AbstractButton button
    readonly property bool handleAtEnd: button.checked !== button.mirrored

    implicitWidth: 44
    implicitHeight: 24
    x: button.mirrored ? button.leftPadding : button.width - width - button.rightPadding
    y: button.topPadding + (button.availableHeight - height) / 2
    radius: height / 2
    color: button.checked ? Theme.colors.primary : Theme.colors.surfaceContainerHighest
    border.width: 2
    border.color: button.checked ? Theme.colors.primary : Theme.colors.outline

    Rectangle {
        readonly property real size: track.button.checked ? 16 : 12

        width: size
        height: size
        radius: size / 2
        anchors.verticalCenter: parent.verticalCenter
        x: track.handleAtEnd ? parent.width - width - (parent.height - height) / 2 : (parent.height - height) / 2
        color: track.button.checked ? Theme.colors.onPrimary : Theme.colors.outline

        Behavior on x {
            NumberAnimation { duration: 120 }
        }
    }
}
