pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The devices body: while files wait for a target a banner naming them,
// this device, then one tile per device row (or the empty state), with
// room below for the floating buttons. Only the tiles in sight exist. It
// always scrolls, and pulling it down past its top asks for a refresh.
// Presses, drops and stars go out as signals by the row's kind and device
// id; whoever places the list acts on them.
Item {
    id: root

    // Read with care: the models may go before the view.
    required property DeviceListModel devices
    required property ThisDeviceTileModel thisDevice
    readonly property alias list: list

    signal tileActivated(string kind, string deviceId)
    signal filesDropped(string kind, string deviceId, var urls)
    signal starPressed(string kind, string deviceId)
    signal clearSelection()
    signal refreshRequested()
    signal thisDeviceReturned()

    objectName: "deviceList"

    Binding {
        target: root.devices
        property: "strings"
        value: Ui.strings
        when: root.devices !== null
    }

    Connections {
        target: root.thisDevice

        function onReturned() {
            root.thisDeviceReturned();
        }
    }

    ListView {
        id: list

        // The header's height the list last showed it at.
        property real shownTopMargin: 0

        // The tile at `at` (or its star), made when it is out of sight,
        // with the keyboard focus. Tab goes by the rows, not by the order
        // in which tiles were made as they came into sight.
        function focusTile(at: int, onStar: bool) {
            if (at < 0 || at >= count)
                return;
            positionViewAtIndex(at, ListView.Contain);
            const tile = itemAtIndex(at) as DeviceTile;
            if (!tile)
                return;
            if (onStar && tile.star)
                tile.star.forceActiveFocus(Qt.TabFocusReason);
            else
                tile.forceActiveFocus(Qt.TabFocusReason);
        }
        function tabFrom(at: int, backward: bool) {
            if (backward && at > 0)
                focusTile(at - 1, true);
            else if (backward)
                thisDeviceTile.forceActiveFocus(Qt.BacktabFocusReason);
            else if (at + 1 < count)
                focusTile(at + 1, false);
            else
                leave(itemAtIndex(at));
        }
        // Past the last row: on to whatever follows the list.
        function leave(from: Item) {
            let next = from;
            for (let step = 0; step < 1000 && next; ++step) {
                next = next.nextItemInFocusChain(true);
                if (next === from)
                    return;
                let inside = false;
                for (let up = next; up && !inside; up = up.parent)
                    inside = up === root;
                if (!inside) {
                    next.forceActiveFocus(Qt.TabFocusReason);
                    return;
                }
            }
        }

        objectName: "deviceListView"
        anchors.fill: parent
        model: root.devices
        clip: true
        // Scrolls and pulls also when it is shorter than the window.
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        keyNavigationEnabled: false
        ScrollBar.vertical: ScrollBar {}

        onDragEnded: {
            if (-verticalOvershoot >= Theme.pullRefreshDistance)
                root.refreshRequested();
        }

        // The list's own header and footer are components, which Qt 6.4
        // cannot make from a file whose components are bound to it: these
        // two sit in the room the margins keep above and below the rows.
        topMargin: header.height
        bottomMargin: footer.height
        // A list at its top stays there as the header grows (the banner
        // coming) or shrinks.
        onTopMarginChanged: {
            if (contentY <= originY - shownTopMargin + 1)
                contentY = originY - topMargin;
            shownTopMargin = topMargin;
        }

        // Made before the rows, so Tab meets them first.
        FocusScope {
            id: header

            parent: list.contentItem
            y: list.originY - height
            width: list.width
            height: headerColumn.implicitHeight
            // Tab into the banner or this device shows the top of the list.
            onActiveFocusChanged: {
                if (activeFocus)
                    list.positionViewAtBeginning();
            }

            Column {
                id: headerColumn

                width: parent.width
                spacing: Theme.spacingS
                topPadding: Theme.spacingS

                Rectangle {
                    objectName: "deviceListBanner"
                    width: parent.width
                    implicitHeight: bannerRow.implicitHeight + 2 * Theme.spacingS
                    visible: root.devices !== null && root.devices.selectionActive
                    color: Theme.colors.primaryContainer

                    RowLayout {
                        id: bannerRow

                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacingL
                        anchors.rightMargin: Theme.spacingS
                        spacing: Theme.spacingS

                        PlainText {
                            objectName: "deviceListBannerText"
                            Layout.fillWidth: true
                            content: root.devices ? root.devices.bannerText : ""
                            color: Theme.colors.onPrimaryContainer
                            wrapMode: Text.Wrap
                        }
                        TrayIconButton {
                            objectName: "deviceListClearSelection"
                            iconName: "close"
                            iconSize: Theme.iconSize
                            iconColor: Theme.colors.onPrimaryContainer
                            tip: Ui.strings ? Ui.strings.tooltipClearSelection : ""
                            onClicked: root.clearSelection()
                        }
                    }
                }

                SectionHeader {
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    icon: "computer"
                    title: Ui.strings ? Ui.strings.sectionThisDevice : ""
                }

                ThisDeviceTile {
                    id: thisDeviceTile

                    width: parent.width
                    model: root.thisDevice
                    Keys.onTabPressed: event => {
                        if (list.count > 0)
                            list.focusTile(0, false);
                        else
                            event.accepted = false;
                    }
                }

                SectionHeader {
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    icon: "devices"
                    title: Ui.strings ? Ui.strings.navDevices : ""
                }
            }
        }

        Column {
            id: footer

            parent: list.contentItem
            y: list.originY + list.contentHeight
            width: list.width

            ColumnLayout {
                objectName: "deviceListEmpty"
                width: parent.width
                visible: list.count === 0
                spacing: Theme.spacingS

                Item {
                    implicitHeight: Theme.spacingXl
                }
                Icon {
                    objectName: "deviceListEmptyIcon"
                    Layout.alignment: Qt.AlignHCenter
                    name: root.devices ? root.devices.emptyIcon : ""
                    size: Theme.emptyIconSize
                    color: Theme.colors.onSurfaceVariant
                    opacity: Theme.emptyIconOpacity
                }
                Label {
                    objectName: "deviceListEmptyTitle"
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spacingXl
                    Layout.rightMargin: Theme.spacingXl
                    horizontalAlignment: Text.AlignHCenter
                    text: root.devices ? root.devices.emptyTitle : ""
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontTitleMedium
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "deviceListEmptyHint"
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spacingXl
                    Layout.rightMargin: Theme.spacingXl
                    horizontalAlignment: Text.AlignHCenter
                    text: root.devices ? root.devices.emptyHint : ""
                    textFormat: Text.PlainText
                    color: Theme.colors.onSurfaceVariant
                    wrapMode: Text.Wrap
                }
            }

            InlineAd {
                placement: AdPlacement.Devices
            }

            // The floating buttons cover this much of the list's bottom.
            Item {
                width: 1
                height: Theme.listBottomSpace
            }
        }

        delegate: DeviceTile {
            required property int index
            required kind
            required deviceId
            required name
            required platformIcon
            required local
            required pillText
            required subtitle
            required impostor
            required starred
            required starTooltip
            required accessibleName

            width: list.width
            selectionActive: root.devices !== null && root.devices.selectionActive
            onClicked: root.tileActivated(kind, deviceId)
            onStarPressed: root.starPressed(kind, deviceId)
            onFilesDropped: urls => root.filesDropped(kind, deviceId, urls)
            onStepRequested: step => list.focusTile(index + step, false)
            onTabRequested: backward => list.tabFrom(index, backward)
            onActiveFocusChanged: {
                if (activeFocus)
                    list.positionViewAtIndex(index, ListView.Contain);
            }
        }
    }

    // Comes down with a pull past the top; a release once it is whole refreshes.
    Icon {
        readonly property real pulled: Math.max(0, -list.verticalOvershoot)

        objectName: "deviceListPullIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.min(pulled, Theme.pullRefreshDistance) / 2 - height / 2
        visible: pulled > 0
        name: "refresh"
        size: Theme.pullIndicatorSize
        color: Theme.colors.primary
        opacity: Math.min(1, pulled / Theme.pullRefreshDistance)
        rotation: 360 * Math.min(1, pulled / Theme.pullRefreshDistance)
    }
}
