pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// The main menu from the end side (the left in right-to-left languages):
// the header, the screens' items with the current one marked, a divider and
// About. Choosing closes the menu first; the arrow keys move through the
// items, Home and End go to the ends.
Drawer {
    id: drawer

    required property int section
    property AppServices services: null
    // The item chosen while the menu closes. Replacing the page under a menu
    // that is still sliding out would leave the sheet in the overlay without a
    // window, so the route changes only once it is shut.
    property int chosenIndex: -1

    objectName: "mainMenu"
    // Tab moves among the menu's items while it is open.
    focus: true
    edge: Ui.rightToLeft ? Qt.LeftEdge : Qt.RightEdge
    width: Math.min(Theme.menuWidth, parent ? parent.width * 0.85 : Theme.menuWidth)
    height: parent ? parent.height : 0
    padding: 0

    // The menu's items in order, for the arrow keys and Home and End.
    function entries(): list<Item> {
        const found = [];
        for (let i = 0; i < column.children.length; ++i) {
            const child = column.children[i];
            if (child.visible && child.objectName.startsWith("menuItem:"))
                found.push(child);
        }
        return found;
    }
    // Moves the focus `step` items on (none focused: from before the first
    // or after the last), or to the first or last when `toEnd` is set.
    function moveFocus(step: int, toEnd: bool) {
        const items = drawer.entries();
        if (items.length === 0)
            return;
        let at = -1;
        for (let i = 0; i < items.length; ++i) {
            if (items[i].activeFocus)
                at = i;
        }
        let next;
        if (toEnd)
            next = step < 0 ? 0 : items.length - 1;
        else if (at < 0)
            next = step < 0 ? items.length - 1 : 0;
        else
            next = Math.max(0, Math.min(items.length - 1, at + step));
        const item = items[next];
        item.forceActiveFocus(Qt.TabFocusReason);
        // Keep it in sight in a short window.
        const top = item.mapToItem(column, 0, 0).y;
        if (top < flick.contentY)
            flick.contentY = top;
        else if (top + item.height > flick.contentY + flick.height)
            flick.contentY = top + item.height - flick.height;
    }

    onAboutToShow: chosenIndex = -1
    onClosed: {
        const index = chosenIndex;
        chosenIndex = -1;
        if (index >= 0)
            menuModel.choose(index);
    }

    background: Rectangle {
        color: Theme.colors.surfaceContainerLow

        // The sheet's shadow on the body it covers.
        Rectangle {
            width: Theme.spacingS
            height: parent.height
            x: drawer.edge === Qt.RightEdge ? -width : parent.width
            visible: drawer.position > 0
            gradient: Gradient {
                orientation: Gradient.Horizontal

                GradientStop {
                    position: 0
                    color: drawer.edge === Qt.RightEdge ? "transparent" : Qt.rgba(0, 0, 0, 0.18)
                }

                GradientStop {
                    position: 1
                    color: drawer.edge === Qt.RightEdge ? Qt.rgba(0, 0, 0, 0.18) : "transparent"
                }
            }
        }
    }

    Flickable {
        id: flick

        anchors.fill: parent
        // Holds the keys while the menu is open, so the arrows reach it
        // before any item has the focus.
        focus: true
        Keys.onUpPressed: drawer.moveFocus(-1, false)
        Keys.onDownPressed: drawer.moveFocus(1, false)
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
                drawer.moveFocus(event.key === Qt.Key_Home ? -1 : 1, true);
                event.accepted = true;
            }
        }
        // The overlay sits outside the root item and does not inherit its
        // mirroring.
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column

            width: parent.width
            spacing: 0

            MainMenuHeader {
                Layout.fillWidth: true
                services: drawer.services
            }

            Repeater {
                model: MenuModel {
                    id: menuModel

                    section: drawer.section
                    strings: Ui.strings
                    navigator: Ui.navigator
                }

                // The roles through `model`: an item delegate has its own icon.
                delegate: MainMenuItem {
                    id: entry

                    required property int index
                    required property var model

                    Layout.fillWidth: true
                    objectName: "menuItem:" + entry.model.route
                    iconName: entry.model.icon
                    text: entry.model.label
                    highlighted: entry.model.selected
                    onClicked: {
                        drawer.chosenIndex = entry.index;
                        drawer.close();
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                Layout.bottomMargin: Theme.spacingS
                implicitHeight: 1
                color: Theme.colors.outlineVariant
            }

            MainMenuItem {
                objectName: "menuItem:about"
                Layout.fillWidth: true
                iconName: "info"
                text: Ui.strings ? Ui.strings.navAbout : ""
                onClicked: {
                    drawer.close();
                    Ui.frame.showAbout();
                }
            }
        }
    }
}
