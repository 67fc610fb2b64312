pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// "/" and "/home": this device, the devices files can go to, the pending
// invitations and the stored groups, on one page that always scrolls;
// pulling it down past its top refreshes.
KovraScaffold {
    id: page

    // Read with care: the controller goes with its route, before the page
    // has slid out.
    required property HomeScreenController controller
    // Taken on each change rather than bound: the list is made anew on every read.
    property var fabList: controller?.fabs ?? []

    Connections {
        target: page.controller

        function onPendingChanged() {
            page.fabList = page.controller?.fabs;
        }
        function onServicesChanged() {
            page.fabList = page.controller?.fabs;
        }
    }

    // A group as Home lists it: a press opens it, or sends the pending files
    // to it; files dropped from outside go to it.
    component HomeGroupTile: AbstractButton {
        id: groupTile

        required property string groupId
        required property string name
        required property string initials
        required property string policy
        required property string countText
        readonly property bool hoveringWithFiles: groupDrop.containsDrag
        // As on a device tile: out of sight it keeps its place and focus, drawing nothing.
        property bool drawn: true

        objectName: "homeGroupTile:" + groupTile.groupId
        leftInset: Theme.spacingXs
        rightInset: Theme.spacingXs
        padding: Theme.spacingL
        topPadding: 14
        bottomPadding: 14
        Accessible.role: Accessible.Button
        Accessible.name: groupTile.name + ", " + groupTile.countText

        background: Rectangle {
            visible: groupTile.drawn
            radius: Theme.cornerS
            color: groupTile.hoveringWithFiles ? Theme.colors.primaryContainer
                 : groupTile.down || groupTile.hovered
                   ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity)
                   : "transparent"

            Behavior on color {
                ColorAnimation { duration: Theme.dropHighlightMs }
            }
        }

        contentItem: RowLayout {
            visible: groupTile.drawn
            spacing: Theme.spacingL

            GroupAvatar {
                initials: groupTile.initials
                color: Theme.groupAvatar
                textColor: "white"
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingXs / 2

                PlainText {
                    objectName: "homeGroupName:" + groupTile.groupId
                    Layout.fillWidth: true
                    content: groupTile.name
                    font.pixelSize: Theme.fontTitleMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                RowLayout {
                    spacing: 6

                    GroupSendPolicyPill {
                        policy: groupTile.policy
                    }
                    Label {
                        Layout.fillWidth: true
                        text: groupTile.countText
                        textFormat: Text.PlainText
                        color: Theme.colors.onSurfaceVariant
                        elide: Text.ElideRight
                    }
                }
            }

            Icon {
                name: (page.controller?.pendingCount ?? 0) > 0 ? "send" : "chevron_right"
                // Points the way the page reads.
                mirrored: Ui.rightToLeft
                color: Theme.colors.onSurfaceVariant
            }
        }

        DropArea {
            id: groupDrop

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
                page.controller?.dropOnGroup(groupTile.groupId, drop.urls);
            }
        }

        HoverHandler {
            enabled: groupTile.hoveringWithFiles
            cursorShape: Qt.DragCopyCursor
        }

        FocusRing {
            target: groupTile
            shown: groupTile.visualFocus
            leftInset: groupTile.leftInset + Theme.focusRingWidth
            rightInset: groupTile.rightInset + Theme.focusRingWidth
            topInset: Theme.focusRingWidth
            bottomInset: Theme.focusRingWidth
            radius: Theme.cornerS
        }

        ButtonActivation {
            button: groupTile
        }

        onClicked: page.controller?.activateGroup(groupTile.groupId)
        onActiveFocusChanged: if (activeFocus) list.showItem(groupTile)
    }

    section: KovraMenuSection.Home
    title: Ui.strings ? Ui.strings.navHome : ""
    services: (page.controller?.services ?? null) as AppServices
    onEndDrawerChanged: open => page.controller?.setDrawerOpen(open)

    body: Item {
        objectName: "homeBody"
        // A window of no size shows nothing.
        visible: width > 0 && height > 0

        ImportingBanner {
            id: importing

            visible: page.controller?.importing ?? false
            width: parent.width
            z: 1
        }

        Rectangle {
            id: banner

            objectName: "homeBanner"
            anchors.top: importing.visible ? importing.bottom : parent.top
            // The pull handle rests above it, on the page's own colour.
            anchors.topMargin: Theme.pullHandleHeight + 2 * Theme.spacingS
            width: parent.width
            height: visible ? bannerRow.implicitHeight + 2 * Theme.spacingS : 0
            visible: (page.controller?.pendingCount ?? 0) > 0
            color: Theme.colors.primaryContainer
            border.width: 1
            border.color: Theme.colors.outlineVariant

            RowLayout {
                id: bannerRow

                anchors.fill: parent
                anchors.leftMargin: Theme.spacingL
                anchors.rightMargin: Theme.spacingS
                spacing: Theme.spacingS

                PlainText {
                    objectName: "homeBannerText"
                    Layout.fillWidth: true
                    content: page.controller?.bannerText ?? ""
                    color: Theme.colors.onPrimaryContainer
                    wrapMode: Text.Wrap
                }
                TrayIconButton {
                    objectName: "homeClearSelection"
                    iconName: "close"
                    iconSize: Theme.iconSize
                    iconColor: Theme.colors.onPrimaryContainer
                    tip: Ui.strings ? Ui.strings.actionCancel : ""
                    onClicked: page.controller?.clearPendingFiles()
                }
            }
        }

        ListView {
            id: list

            // The header's height the list last showed it at.
            property real shownTopMargin: 0

            // A row out of sight is not drawn: under the software renderer
            // every frame (the app bar's drift) walks every drawn item.
            // Only the device rows near sight exist at all; the groups are
            // few and stay.
            function inSight(top: real, rowHeight: real): bool {
                return top + rowHeight > contentY && top < contentY + height;
            }

            function showTop() {
                contentY = originY - topMargin;
            }

            // Brings an item that took the focus into sight, clear of the
            // floating buttons over the list's bottom.
            function showItem(item: Item) {
                const top = item.mapToItem(contentItem, 0, 0).y;
                const shown = height - Theme.homeBottomSpace;
                if (top < contentY)
                    contentY = top;
                else if (top + item.height > contentY + shown)
                    contentY = Math.min(top + item.height - shown,
                                        Math.max(originY - topMargin, originY + contentHeight + bottomMargin - height));
            }

            // The tile of row `at` (or its star), made when it is out of
            // sight, with the keyboard focus: Tab goes by the rows, not by
            // the order in which tiles were made as they came into sight.
            function focusTile(at: int, onStar: bool) {
                if (at < 0 || at >= count)
                    return;
                positionViewAtIndex(at, ListView.Contain);
                const tile = itemAtIndex(at) as DeviceTile;
                if (!tile)
                    return;
                if (onStar && tile.star)
                    tile.star.forceActiveFocus(Qt.BacktabFocusReason);
                else
                    tile.forceActiveFocus(Qt.TabFocusReason);
            }

            objectName: "homeList"
            anchors.top: banner.visible ? banner.bottom : (importing.visible ? importing.bottom : parent.top)
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            model: page.controller?.deviceList ?? null
            // No current row: the list keeps the current row's tile made
            // out of sight, and makes the first row current when its model
            // comes with rows.
            currentIndex: -1
            onCurrentIndexChanged: if (currentIndex >= 0) currentIndex = -1
            clip: true
            spacing: Theme.spacingS
            // Scrolls and pulls also when it is shorter than the window.
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.DragOverBounds
            keyNavigationEnabled: false
            ScrollBar.vertical: ScrollBar {}

            onDragEnded: {
                if (-verticalOvershoot >= Theme.pullRefreshDistance)
                    page.controller?.refresh();
            }

            // The list's own header and footer are components, which Qt 6.4
            // cannot make from a file whose components are bound to it: these
            // two sit in the room the margins keep above and below the rows.
            topMargin: header.height
            bottomMargin: footer.height
            // A list at its top stays there as the header grows or shrinks.
            onTopMarginChanged: {
                if (contentY <= originY - shownTopMargin + 1)
                    contentY = originY - topMargin;
                shownTopMargin = topMargin;
            }

            Binding {
                target: page.controller?.deviceList ?? null
                property: "strings"
                value: Ui.strings
                when: (page.controller?.deviceList ?? null) !== null
            }

            // Made before the rows, so Tab meets it first.
            Column {
                id: header

                parent: list.contentItem
                y: list.originY - height
                width: list.width
                spacing: Theme.spacingS
                topPadding: Theme.spacingS
                bottomPadding: list.count > 0 ? Theme.spacingS : 0

                SectionHeader {
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    visible: page.controller?.servicesLoaded ?? false
                    icon: "computer"
                    title: Ui.strings ? Ui.strings.sectionThisDevice : ""
                }

                ThisDeviceTile {
                    width: parent.width
                    visible: (page.controller?.thisDevice ?? null) !== null
                    model: page.controller?.thisDevice ?? null
                    onActiveFocusChanged: if (activeFocus) list.showTop()
                    Keys.onTabPressed: event => {
                        if (list.count > 0)
                            list.focusTile(0, false);
                        else
                            event.accepted = false;
                    }
                }

                SectionHeader {
                    objectName: "homeDevicesHeader"
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    visible: list.count > 0
                    icon: "devices"
                    title: Ui.strings ? Ui.strings.navDevices : ""
                }
            }

            // Beside the rows rather than among them, so that Tab meets it after them.
            Column {
                id: footer

                // Where the rows end, in the list's content.
                readonly property real contentTop: list.originY + list.contentHeight

                parent: list
                y: footer.contentTop - list.contentY
                width: list.width
                spacing: Theme.spacingS
                topPadding: Theme.spacingS

                InlineAd {
                    placement: AdPlacement.Home
                }

                SectionHeader {
                    objectName: "homeInvitesHeader"
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    visible: invites.count > 0
                    icon: "mail"
                    title: Ui.strings ? Ui.strings.sectionInvitations : ""
                }

                Repeater {
                    id: invites

                    model: page.controller?.inviteList ?? null

                    delegate: GroupInviteTile {
                        required property string messageId
                        required groupName

                        width: footer.width
                        inviteId: messageId
                        onAcceptRequested: page.controller?.acceptInvite(messageId)
                        onDeclineRequested: page.controller?.declineInvite(messageId)
                    }
                }

                SectionHeader {
                    id: groupsHeader

                    objectName: "homeGroupsHeader"
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    visible: groups.count > 0
                    icon: "groups"
                    title: Ui.strings ? Ui.strings.navGroups : ""
                    addName: Ui.strings ? Ui.strings.dialogNewGroupTitle : ""
                    onAddPressed: page.controller?.newGroup()

                    Connections {
                        target: groupsHeader.addButton

                        function onActiveFocusChanged() {
                            if (groupsHeader.addButton.activeFocus)
                                list.showItem(groupsHeader);
                        }
                    }
                }

                Repeater {
                    id: groups

                    model: page.controller?.groupList ?? null

                    delegate: HomeGroupTile {
                        width: footer.width
                        drawn: list.inSight(footer.contentTop + y, height)
                    }
                }

                // The floating buttons cover this much of the list's bottom.
                Item {
                    width: 1
                    height: Theme.homeBottomSpace
                }
            }

            delegate: DeviceTile {
                id: tile

                required property int index
                required kind
                required deviceId
                required name
                required platformIcon
                required local
                required pillText
                required subtitle
                required starred
                required starTooltip
                required accessibleName

                width: list.width
                drawn: list.inSight(y, height)
                selectionActive: (page.controller?.pendingCount ?? 0) > 0
                onClicked: page.controller?.activateTile(kind, deviceId)
                onStarPressed: page.controller?.pressStar(kind, deviceId)
                onFilesDropped: urls => page.controller?.dropOnTile(kind, deviceId, urls)
                onStepRequested: step => list.focusTile(index + step, false)
                onTabRequested: backward => {
                    if (backward && index > 0) {
                        list.focusTile(index - 1, true);
                        return;
                    }
                    if (!backward && index + 1 < list.count) {
                        list.focusTile(index + 1, false);
                        return;
                    }
                    // Past the first or the last row: on to what the page holds around the rows.
                    const from = backward ? tile : (tile.star ? tile.star : tile);
                    const next = from.nextItemInFocusChain(!backward);
                    if (next)
                        next.forceActiveFocus(backward ? Qt.BacktabFocusReason : Qt.TabFocusReason);
                }
                onActiveFocusChanged: if (activeFocus) list.showItem(tile)

                // The star's focus brings its row into sight too.
                Connections {
                    target: tile.star

                    function onActiveFocusChanged() {
                        if (tile.star.activeFocus)
                            list.showItem(tile);
                    }
                }
            }
        }

        // Comes down with a pull past the top; a release once it is whole refreshes.
        Icon {
            readonly property real pulled: Math.max(0, -list.verticalOvershoot)

            objectName: "homePullIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            y: list.y + Math.min(pulled, Theme.pullRefreshDistance) / 2 - height / 2
            visible: pulled > 0
            name: "refresh"
            size: Theme.pullIndicatorSize
            color: Theme.colors.primary
            opacity: Math.min(1, pulled / Theme.pullRefreshDistance)
            rotation: 360 * Math.min(1, pulled / Theme.pullRefreshDistance)
        }

        // Across from the floating buttons, over the list. Part of the body,
        // not of the overlays: Tab reaches it after the list, as it reads.
        KovraHelpFab {
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            anchors.leftMargin: Theme.spacingL
            anchors.bottomMargin: Theme.helpFabBottomInset
            visible: page.controller?.servicesLoaded ?? false
            onClicked: page.controller?.showCloudHelpDialog()
        }
    }

    floatingActionButton: Row {
        id: fabRow

        readonly property real room: page.width - 32

        objectName: "homeFabs"
        spacing: 10
        // Scaled down as a whole when the buttons do not fit the window.
        scale: implicitWidth > room && implicitWidth > 0 ? room / implicitWidth : 1
        transformOrigin: Ui.rightToLeft ? Item.BottomLeft : Item.BottomRight

        Repeater {
            model: page.fabList

            SendFab {
                required property var modelData

                objectName: "fab:" + modelData.id
                text: modelData.label
                iconName: modelData.icon
                pressable: modelData.pressable
                onClicked: page.controller?.pressFab(modelData.id)
            }
        }
    }

    overlays: RefreshPullPanel {
        runner: page.controller?.pullRunner ?? null
        visible: !(page.controller?.pullPanelHidden ?? true)
        // The handle refreshes what the top of the list shows.
        onActiveFocusChanged: if (activeFocus) list.showTop()
    }
}
