pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQml.Models
import Kovra

// The frame every screen is drawn in, and the root of every route's page:
// the brand-blue app bar over the network band, the main menu from the end
// side, the screen's body with its overlays over it, the transfer tray and
// the screen's floating button.
Page {
    id: scaffold

    // Set by the navigator.
    property string route: ""

    property int section: KovraMenuSection.Home
    // `title` is the page's own.
    property Item body: null
    property alias floatingActionButton: fabSlot.data
    property alias overlays: overlayLayer.data
    property alias actions: actionRow.data
    property bool hideMenu: false
    // With it the bar shows a back arrow and every back request is handed to
    // onBack instead of leaving the route.
    property bool hasOnBack: false
    property AppServices services: null
    readonly property MainMenuDrawer menu: drawer.object as MainMenuDrawer
    readonly property bool menuOpen: menu !== null && menu.opened

    signal back
    signal endDrawerChanged(bool open)

    function requestBack() {
        switch (Ui.frame.backAction(hasOnBack)) {
        case BackAction.RunOnBack:
            scaffold.back();
            break;
        case BackAction.Pop:
            Ui.navigator.pop();
            break;
        }
    }

    function openMenu() {
        if (scaffold.menu)
            scaffold.menu.open();
    }

    objectName: "page:" + route
    padding: 0
    focus: true
    // Keys reach the shown screen; a dialog that opened while the page came
    // in keeps them. The root view turns Back into requestBack().
    StackView.onActivated: {
        if (!(Ui.dialogs?.hasOpenDialogs() ?? false))
            scaffold.forceActiveFocus();
    }

    header: Rectangle {
        implicitHeight: Theme.appBarHeight
        color: Theme.brandBlue
        Material.foreground: Theme.onBrand
        Material.theme: Material.Dark

        AppBarCover {
            anchors.fill: parent
        }

        Rectangle {
            anchors.fill: parent
            color: Theme.brandBlue
            opacity: Theme.coverShade
        }

        RowLayout {
            anchors.fill: parent
            spacing: 0

            AppBarLeading {
                Layout.preferredWidth: Theme.appBarSideWidth
                Layout.fillHeight: true
                withBack: scaffold.hasOnBack
                onBackClicked: scaffold.requestBack()
            }

            Label {
                objectName: "frameTitle"
                Layout.fillWidth: true
                text: scaffold.title
                color: Theme.onBrand
                font.bold: true
                font.pixelSize: Theme.fontTitle
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                maximumLineCount: 1
            }

            Item {
                Layout.preferredWidth: Theme.appBarSideWidth
                Layout.fillHeight: true

                RowLayout {
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingXs
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 0

                    Row {
                        id: actionRow
                    }

                    BarButton {
                        id: menuButton

                        objectName: "menuButton"
                        visible: !scaffold.hideMenu
                        iconName: "menu"
                        label: Ui.strings ? Ui.strings.actionMenu : ""
                        onClicked: scaffold.openMenu()
                    }
                }
            }
        }
    }

    Item {
        id: bodyArea

        anchors.fill: parent

        // Before the body in the Tab order (the pull panel heads the page),
        // drawn over it.
        Item {
            id: overlayLayer

            anchors.fill: parent
        }

        Item {
            id: bodyHolder

            anchors.fill: parent
            z: -1
        }

        // Over the overlays, 116 above the bottom edge (and above a snack
        // bar, as the floating buttons below it are) and 12 in from each
        // side; it hides itself while the tray holds no job.
        TransferTray {
            id: transferTray

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: Theme.traySideInset
            anchors.rightMargin: Theme.traySideInset
            anchors.bottomMargin: Theme.trayBottomOffset + (Ui.snackBars ? Ui.snackBars.coveredHeight : 0)
            // The body's height, so it never climbs over the app bar.
            room: parent.height - anchors.bottomMargin
        }

        Item {
            id: fabSlot

            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: Theme.spacingL
            // Above a snack bar, which the root view draws over every page.
            anchors.bottomMargin: Theme.spacingL + (Ui.snackBars ? Ui.snackBars.coveredHeight : 0)
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    Binding {
        target: scaffold.body
        property: "parent"
        value: bodyHolder
        when: scaffold.body !== null
    }

    Binding {
        target: scaffold.body
        property: "width"
        value: bodyHolder.width
        when: scaffold.body !== null
    }

    Binding {
        target: scaffold.body
        property: "height"
        value: bodyHolder.height
        when: scaffold.body !== null
    }

    // Without the menu there is no drawer at all.
    Instantiator {
        id: drawer

        model: 1
        active: !scaffold.hideMenu
        delegate: MainMenuDrawer {
            parent: scaffold.Overlay.overlay
            section: scaffold.section
            services: scaffold.services
            // A page under the current one keeps its menu shut.
            interactive: scaffold.StackView.status === StackView.Active
            onOpened: scaffold.endDrawerChanged(true)
            onClosed: {
                // The keys go on from where the menu was opened.
                menuButton.forceActiveFocus(Qt.OtherFocusReason);
                scaffold.endDrawerChanged(false);
            }
        }
    }
}
