pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// The main menu from the end side (the left in right-to-left languages):
// the header, the screens' items with the current one marked, a divider and
// About. Choosing closes the menu first.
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
        anchors.fill: parent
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
