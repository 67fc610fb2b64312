import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// One entry of the main menu: its icon and label; the current screen's is
// highlighted. Enter and Return choose it, as Space does.
ItemDelegate {
    id: item

    property string iconName: ""

    focusPolicy: Qt.StrongFocus
    implicitHeight: Theme.menuItemHeight
    leftPadding: Theme.spacingL
    rightPadding: Theme.spacingL
    Accessible.name: text
    Keys.onReturnPressed: item.clicked()
    Keys.onEnterPressed: item.clicked()

    background: Rectangle {
        color: item.highlighted ? Theme.colors.secondaryContainer : (item.hovered ? Theme.colors.surfaceContainerHigh : "transparent")
        radius: height / 2
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingM
        anchors.rightMargin: Theme.spacingM
        anchors.topMargin: Theme.spacingXs / 2
        anchors.bottomMargin: Theme.spacingXs / 2
    }

    contentItem: RowLayout {
        spacing: Theme.spacingM

        Icon {
            Layout.leftMargin: Theme.spacingS
            name: item.iconName
            color: item.highlighted ? Theme.colors.onSecondaryContainer : Theme.colors.onSurfaceVariant
        }

        Label {
            Layout.fillWidth: true
            text: item.text
            horizontalAlignment: Text.AlignLeft
            color: item.highlighted ? Theme.colors.onSecondaryContainer : Theme.colors.onSurface
            font.weight: item.highlighted ? Font.DemiBold : Font.Normal
            elide: Text.ElideRight
        }
    }

    FocusRing {
        target: item
        shown: item.visualFocus
        anchors.leftMargin: Theme.spacingM - Theme.focusRingWidth
        anchors.rightMargin: Theme.spacingM - Theme.focusRingWidth
        radius: height / 2
    }
}
