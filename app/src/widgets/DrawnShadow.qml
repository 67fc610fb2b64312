import QtQuick
import Kovra

// A soft shadow under its parent, a rounded item, drawn as shapes: the
// software renderer draws no shader effects.
Item {
    id: shadow

    property real radius: 0
    property int depth: 3

    anchors.fill: parent
    anchors.topMargin: depth
    anchors.bottomMargin: -depth
    // Behind the parent's own drawing.
    z: -1

    Rectangle {
        anchors.fill: parent
        anchors.margins: -2
        radius: shadow.radius + 2
        color: Theme.colors.shadow
        opacity: 0.05
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: -1
        radius: shadow.radius + 1
        color: Theme.colors.shadow
        opacity: 0.08
    }

    Rectangle {
        anchors.fill: parent
        radius: shadow.radius
        color: Theme.colors.shadow
        opacity: 0.12
    }
}
