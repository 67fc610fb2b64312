import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// A round icon button of a bar, named by its label (the tooltip and what a
// screen reader says). Enter and Return press it, as Space and a screen
// reader's press do.
ToolButton {
    id: button

    property string iconName: ""
    property string label: ""
    property bool mirrorIcon: false

    focusPolicy: Qt.StrongFocus
    Accessible.name: label
    ToolTip.visible: hovered && label !== ""
    ToolTip.text: label
    ToolTip.delay: 600
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    // Qt leaves a screen reader's press to the item: it does what a click does.
    Accessible.onPressAction: button.clicked()

    contentItem: Item {
        implicitWidth: Theme.iconSize
        implicitHeight: Theme.iconSize

        Icon {
            anchors.centerIn: parent
            name: button.iconName
            mirrored: button.mirrorIcon
            color: button.Material.foreground
        }
    }

    FocusRing {
        target: button
        shown: button.visualFocus
        ringColor: button.Material.foreground
        radius: height / 2
    }
}
