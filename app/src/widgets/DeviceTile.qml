import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// One device of a list: its platform, its name, the mode pill with a line
// beside it, the star, and what a press or a drop would do. Files dragged
// from outside drop onto it whether or not files wait for a target. A
// press, Enter or Space activates it; whoever places it decides what that
// does. Its items are named "<item>:<device id>".
AbstractButton {
    id: tile

    property string kind: ""
    property string deviceId: ""
    property string name: ""
    property string platformIcon: "devices"
    property bool local: true
    property string pillText: ""
    property string subtitle: ""
    // It claims a favourite's id with another key; the subtitle says so.
    property bool impostor: false
    property bool starred: false
    property string starTooltip: ""
    property string accessibleName: ""
    property bool selectionActive: false
    readonly property bool hoveringWithFiles: drop.containsDrag
    // The star button, once the tile is made.
    property Item star: null
    // False while whoever lists the tile has it out of sight: it keeps its
    // place and its focus but draws nothing.
    property bool drawn: true

    signal starPressed()
    signal filesDropped(var urls)
    // Up or Down: the tile before or after this one should take the focus.
    signal stepRequested(int step)
    // Tab past the star, or Shift+Tab before the tile: whoever lists the
    // tiles moves the focus on by their order.
    signal tabRequested(bool backward)

    objectName: "deviceTile:" + deviceId
    // The highlight under dragged files keeps clear of the list's edges.
    leftInset: Theme.spacingXs
    rightInset: Theme.spacingXs
    padding: Theme.spacingL
    topPadding: Theme.spacingS
    bottomPadding: Theme.spacingS
    Accessible.name: tile.accessibleName
    Keys.onUpPressed: tile.stepRequested(-1)
    Keys.onDownPressed: tile.stepRequested(1)
    Keys.onBacktabPressed: tile.tabRequested(true)

    background: Rectangle {
        readonly property color fill: tile.hoveringWithFiles
            ? Qt.rgba(Theme.colors.primaryContainer.r, Theme.colors.primaryContainer.g, Theme.colors.primaryContainer.b, Theme.dropFillOpacity)
            : tile.down || tile.hovered
              ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity)
              : Qt.rgba(Theme.colors.primaryContainer.r, Theme.colors.primaryContainer.g, Theme.colors.primaryContainer.b, 0)

        objectName: "deviceTileBackground:" + tile.deviceId
        visible: tile.drawn
        radius: Theme.cornerM
        color: fill
        border.width: 1
        border.color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                              tile.hoveringWithFiles ? Theme.dropBorderOpacity : 0)

        Behavior on color {
            ColorAnimation { duration: Theme.dropHighlightMs }
        }
        Behavior on border.color {
            ColorAnimation { duration: Theme.dropHighlightMs }
        }
    }

    contentItem: RowLayout {
        visible: tile.drawn
        spacing: Theme.spacingL

        Rectangle {
            implicitWidth: Theme.avatarSize
            implicitHeight: Theme.avatarSize
            radius: width / 2
            color: Theme.colors.primaryContainer

            Icon {
                objectName: "devicePlatform:" + tile.deviceId
                anchors.centerIn: parent
                name: tile.platformIcon
                color: Theme.colors.onPrimaryContainer
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingXs / 2

            PlainText {
                objectName: "deviceName:" + tile.deviceId
                Layout.fillWidth: true
                content: tile.name
                font.pixelSize: Theme.fontTitleMedium
                elide: Text.ElideRight
                maximumLineCount: 1
            }

            Label {
                objectName: "deviceDropHint:" + tile.deviceId
                Layout.fillWidth: true
                visible: tile.hoveringWithFiles
                text: Ui.strings ? Ui.strings.tileDropToSend : ""
                textFormat: Text.PlainText
                color: Theme.colors.primary
                elide: Text.ElideRight
            }

            RowLayout {
                Layout.fillWidth: true
                visible: !tile.hoveringWithFiles
                spacing: Theme.spacingS

                ModePill {
                    objectName: "devicePill:" + tile.deviceId
                    text: tile.pillText
                    tint: tile.local ? Theme.modeGreen : Theme.modeBlue
                }

                PlainText {
                    objectName: "deviceSubtitle:" + tile.deviceId
                    Layout.fillWidth: true
                    content: tile.subtitle
                    color: tile.impostor ? Theme.colors.error : Theme.colors.onSurfaceVariant
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }

        DeviceTrailing {
            deviceId: tile.deviceId
            deviceName: tile.name
            hovering: tile.hoveringWithFiles
            selectionActive: tile.selectionActive
            starred: tile.starred
            starTooltip: tile.starTooltip
            onStarPressed: tile.starPressed()
            onStepRequested: step => tile.stepRequested(step)
            onTabbedPast: tile.tabRequested(false)
            Component.onCompleted: tile.star = star
        }
    }

    DropArea {
        id: drop

        objectName: "deviceDrop:" + tile.deviceId
        anchors.fill: parent
        onEntered: drag => {
            if (drag.hasUrls)
                drag.accept(Qt.CopyAction);
            else
                drag.accepted = false;
        }
        onDropped: drop => {
            if (!drop.hasUrls)
                return;
            drop.accept(Qt.CopyAction);
            tile.filesDropped(drop.urls);
        }
    }

    // A copy sign while files hover; otherwise the tile's own cursor.
    HoverHandler {
        enabled: tile.hoveringWithFiles
        cursorShape: Qt.DragCopyCursor
    }

    FocusRing {
        target: tile
        shown: tile.visualFocus
        // Inside the tile's shape, which spans the whole width of its list.
        leftInset: tile.leftInset + Theme.focusRingWidth
        topInset: Theme.focusRingWidth
        rightInset: tile.rightInset + Theme.focusRingWidth
        bottomInset: Theme.focusRingWidth
        radius: Theme.cornerM
    }

    // Return and Enter, and a screen reader's press, click it as Space does.
    ButtonActivation {
        button: tile
    }
}
