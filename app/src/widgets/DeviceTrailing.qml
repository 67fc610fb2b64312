import QtQuick
import Kovra

// The end of a device tile: the star, then what a press or a drop would do
// (an add and a file while files are dragged over the tile, a send sign
// while files wait for a target, nothing otherwise).
Row {
    id: trailing

    property string deviceId: ""
    // Whose star it is, for a screen reader.
    property string deviceName: ""
    property bool hovering: false
    property bool selectionActive: false
    property bool starred: false
    property string starTooltip: ""
    readonly property alias star: starButton

    signal starPressed()
    signal stepRequested(int step)
    signal tabbedPast()

    spacing: Theme.spacingXs

    TrayIconButton {
        id: starButton

        objectName: "deviceStar:" + trailing.deviceId
        anchors.verticalCenter: parent.verticalCenter
        iconName: trailing.starred ? "star" : "star_border"
        iconSize: Theme.iconSize
        iconColor: trailing.starred ? Theme.brandAmber : Theme.colors.onSurfaceVariant
        tip: trailing.starTooltip
        subject: trailing.deviceName
        onClicked: trailing.starPressed()
        Keys.onUpPressed: trailing.stepRequested(-1)
        Keys.onDownPressed: trailing.stepRequested(1)
        Keys.onTabPressed: trailing.tabbedPast()
    }

    Row {
        objectName: "deviceIndicator:" + trailing.deviceId
        anchors.verticalCenter: parent.verticalCenter
        visible: trailing.hovering || trailing.selectionActive

        Icon {
            name: "add"
            visible: trailing.hovering
            color: Theme.colors.primary
        }
        Icon {
            name: trailing.hovering ? "upload_file" : "send"
            // The send arrow points the way the text reads.
            mirrored: !trailing.hovering && Ui.rightToLeft
            color: Theme.colors.primary
        }
    }
}
