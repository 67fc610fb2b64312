pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Kovra

// The transfers of the whole program, one card each: oldest at the top,
// newest at the bottom, 8 apart, as tall as the cards up to a ceiling and
// scrolling inside beyond it, kept at its newest card. Nothing shows while
// there is no transfer. Whoever places it sets its width and bottom edge,
// and the room above that edge (so it never climbs over the app bar); it
// grows upwards from there.
//
// Every card is made, not only those in sight (the tray holds a handful):
// Tab reaches each card's buttons in order, and the one it reaches scrolls
// into sight.
Item {
    id: root

    property TransferTrayModel model: Ui.transferTray
    property real room: Theme.trayMaxHeight
    readonly property alias count: cards.count

    objectName: "transferTray"
    visible: cards.count > 0
    implicitHeight: Math.max(0, Math.min(column.implicitHeight, Theme.trayMaxHeight, room))

    Flickable {
        id: list

        // Scrolled away by the user: stays there until a new card comes.
        property bool followsEnd: true
        readonly property Item focusItem: Window.activeFocusItem

        function showEnd() {
            contentY = Math.max(0, contentHeight - height);
        }
        // The focused control in sight, when it is on a card of this tray.
        function showFocused() {
            let item = focusItem;
            while (item && item !== column)
                item = item.parent;
            if (!item)
                return;
            const top = focusItem.mapToItem(column, 0, 0).y;
            const bottom = top + focusItem.height;
            if (top < contentY)
                contentY = top;
            else if (bottom > contentY + height)
                contentY = bottom - height;
            followsEnd = atYEnd;
        }

        objectName: "transferTrayList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        interactive: contentHeight > height
        clip: interactive
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: list.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        onContentHeightChanged: {
            if (followsEnd)
                showEnd();
        }
        onHeightChanged: {
            if (followsEnd)
                showEnd();
        }
        onMovementEnded: followsEnd = atYEnd
        onFocusItemChanged: showFocused()

        Column {
            id: column

            width: list.width
            spacing: Theme.spacingS

            Repeater {
                id: cards

                model: root.model

                delegate: TransferCard {
                    width: column.width
                    tray: root.model
                }

                onItemAdded: list.followsEnd = true
            }
        }
    }
}
