import QtQuick
import Kovra

// Keyboard focus as a plain border round the visible shape of an item (its
// box less the insets given): the style's own sign is a faint ripple, and a
// border is drawn by every renderer, the software one included.
Rectangle {
    id: ring

    required property Item target
    // A control shows focus the keyboard gave (Tab, a dialog opening), not a
    // click's: bind its visualFocus.
    property bool shown: target.activeFocus
    property color ringColor: Theme.colors.primary
    property real leftInset: 0
    property real topInset: 0
    property real rightInset: 0
    property real bottomInset: 0

    parent: target
    anchors.fill: parent
    anchors.leftMargin: ring.leftInset - Theme.focusRingWidth
    anchors.topMargin: ring.topInset - Theme.focusRingWidth
    anchors.rightMargin: ring.rightInset - Theme.focusRingWidth
    anchors.bottomMargin: ring.bottomInset - Theme.focusRingWidth
    radius: Theme.cornerS
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: ring.ringColor
    visible: ring.shown
    Accessible.ignored: true
}
