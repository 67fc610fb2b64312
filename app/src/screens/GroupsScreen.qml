pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// "/groups" and "/groups/detail": the stored groups and the pending
// invitations, or one group with its members. Pulling a body down past its
// top refreshes from the cloud.
KovraScaffold {
    id: page

    // None only where a view is shown without the program's controllers:
    // the page then stays loading.
    property GroupsScreenController controller: null
    readonly property int bodyState: controller ? controller.body : 0
    // Taken on each change rather than bound: the lists are made anew on every read.
    property var fabList: []
    property var chipList: []
    property var detailMap: ({})

    function takeLists() {
        page.fabList = page.controller ? page.controller.fabs : [];
        page.chipList = page.controller ? page.controller.chips : [];
        page.detailMap = page.controller ? page.controller.detail : ({});
    }

    onControllerChanged: takeLists()

    // The first control inside `body` takes the keyboard focus, so a person
    // who opened a group with the keyboard goes on in its panel.
    function focusFirstIn(body: Flickable) {
        const first = body.contentItem.nextItemInFocusChain(true);
        for (let up = first; up; up = up.parent) {
            if (up === body) {
                first.forceActiveFocus(Qt.TabFocusReason);
                return;
            }
        }
    }

    Connections {
        target: page.controller

        function onFabsChanged() {
            page.fabList = page.controller.fabs;
        }
        function onDetailChanged() {
            page.chipList = page.controller.chips;
            page.detailMap = page.controller.detail;
        }
    }

    section: KovraMenuSection.Groups
    title: Ui.strings ? Ui.strings.navGroups : ""
    services: page.controller ? page.controller.services as AppServices : null
    hideMenu: page.controller !== null && page.controller.backOffered
    hasOnBack: page.controller !== null && page.controller.backOffered
    onBack: if (page.controller) page.controller.back()
    onEndDrawerChanged: open => {
        if (page.controller)
            page.controller.setDrawerOpen(open);
    }

    component SectionHeader: RowLayout {
        property string icon: ""
        property string title: ""

        spacing: Theme.spacingS

        Icon {
            visible: parent.icon !== ""
            name: parent.icon
            size: Theme.sectionIconSize
            color: Theme.colors.primary
        }
        Label {
            Layout.fillWidth: true
            text: parent.title
            textFormat: Text.PlainText
            color: Theme.colors.primary
            font.bold: true
            elide: Text.ElideRight
        }
    }

    // A flat button with an icon before its text, both in one colour.
    component IconTextButton: KovraButton {
        id: iconButton

        property string iconName: ""
        property color tint: Theme.colors.primary
        property bool iconAfter: false
        // Dims the content only: the focus ring stays whole.
        property real contentOpacity: 1

        flat: true
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        contentItem: RowLayout {
            spacing: Theme.spacingXs
            layoutDirection: iconButton.iconAfter ? Qt.RightToLeft : Qt.LeftToRight
            LayoutMirroring.enabled: false
            opacity: iconButton.contentOpacity

            Icon {
                name: iconButton.iconName
                size: Theme.iconSizeSmall
                color: iconButton.tint
            }
            Label {
                text: iconButton.text
                textFormat: Text.PlainText
                color: iconButton.tint
                font: iconButton.font
            }
        }
    }

    component Divider: Rectangle {
        implicitHeight: 1
        color: Theme.colors.outlineVariant
    }

    // A body that always scrolls, so a pull refreshes however short it is.
    component PullBody: Flickable {
        id: flick

        default property alias content: column.data
        readonly property alias column: column

        // Keeps the focused item in sight as Tab walks the body.
        function reveal(item: Item) {
            const at = item.mapToItem(column, 0, 0);
            if (at.y < contentY)
                contentY = Math.max(0, at.y - Theme.spacingS);
            else if (at.y + item.height > contentY + height)
                contentY = Math.min(Math.max(0, contentHeight - height), at.y + item.height - height + Theme.spacingS);
        }

        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        ScrollBar.vertical: ScrollBar {}
        onDragEnded: {
            if (-verticalOvershoot >= Theme.pullRefreshDistance && page.controller)
                page.controller.refresh();
        }

        Column {
            id: column

            width: flick.width
            spacing: 0
        }

        Icon {
            readonly property real pulled: Math.max(0, -flick.verticalOvershoot)

            parent: flick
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

    // A group of the list: its initials, name, policy and size; a press,
    // Enter or Space opens it.
    component GroupTile: AbstractButton {
        id: tile

        required property string groupId
        required property string name
        required property string initials
        required property string policy
        required property string countText

        objectName: "groupTile:" + tile.groupId
        width: parent ? parent.width : 0
        leftInset: Theme.spacingXs
        rightInset: Theme.spacingXs
        padding: Theme.spacingL
        topPadding: Theme.spacingS
        bottomPadding: Theme.spacingS
        Accessible.name: tile.name + ", " + tile.countText
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        onActiveFocusChanged: if (activeFocus) listBody.reveal(tile)
        onClicked: {
            const byKeyboard = tile.activeFocus;
            page.controller.openGroup(tile.groupId);
            if (byKeyboard)
                Qt.callLater(page.focusFirstIn, detailBody);
        }

        background: Rectangle {
            radius: Theme.cornerM
            color: tile.down || tile.hovered
                   ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity)
                   : "transparent"
        }

        contentItem: RowLayout {
            spacing: Theme.spacingL

            GroupAvatar {
                initials: tile.initials
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingXs / 2

                PlainText {
                    objectName: "groupName:" + tile.groupId
                    Layout.fillWidth: true
                    content: tile.name
                    font.pixelSize: Theme.fontTitleMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS

                    GroupSendPolicyPill {
                        policy: tile.policy
                    }
                    Label {
                        objectName: "groupCount:" + tile.groupId
                        Layout.fillWidth: true
                        text: tile.countText
                        textFormat: Text.PlainText
                        color: Theme.colors.onSurfaceVariant
                        elide: Text.ElideRight
                    }
                }
            }

            Icon {
                name: "chevron_right"
                mirrored: Ui.rightToLeft
                color: Theme.colors.onSurfaceVariant
            }
        }

        FocusRing {
            target: tile
            shown: tile.visualFocus
            leftInset: tile.leftInset + Theme.focusRingWidth
            topInset: Theme.focusRingWidth
            rightInset: tile.rightInset + Theme.focusRingWidth
            bottomInset: Theme.focusRingWidth
            radius: Theme.cornerM
        }

        ButtonActivation {
            button: tile
        }
    }

    // One member of the open group: the role's colour behind the initials,
    // name and subtitle, and, where the device may manage it, a menu.
    component MemberRow: Item {
        id: row

        required property string memberId
        required property string name
        required property string initials
        required property string subtitle
        required property string trailing
        required property bool owner
        required property real rowOpacity
        required property var actions

        objectName: "memberRow:" + row.memberId
        width: parent ? parent.width : 0
        implicitHeight: memberLine.implicitHeight + 2 * Theme.spacingS
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        RowLayout {
            id: memberLine

            anchors.fill: parent
            anchors.leftMargin: Theme.spacingL
            anchors.rightMargin: Theme.spacingL
            anchors.topMargin: Theme.spacingS
            anchors.bottomMargin: Theme.spacingS
            spacing: Theme.spacingL

            GroupAvatar {
                objectName: "memberAvatar:" + row.memberId
                // A device without a published prekey cannot receive group sends yet.
                opacity: row.rowOpacity
                initials: row.initials
                color: row.owner ? "#336699" : "#003366"
                textColor: "white"
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingXs / 2
                opacity: row.rowOpacity

                PlainText {
                    objectName: "memberName:" + row.memberId
                    Layout.fillWidth: true
                    content: row.name
                    font.pixelSize: Theme.fontTitleMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                PlainText {
                    objectName: "memberSubtitle:" + row.memberId
                    Layout.fillWidth: true
                    content: row.subtitle
                    color: Theme.colors.onSurfaceVariant
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }

            Label {
                objectName: "memberTrailing:" + row.memberId
                visible: row.actions.length === 0
                opacity: row.rowOpacity
                text: row.trailing
                textFormat: Text.PlainText
                color: Theme.colors.onSurfaceVariant
            }

            IconTextButton {
                id: menuButton

                objectName: "memberMenuButton:" + row.memberId
                visible: row.actions.length > 0
                text: row.trailing
                iconName: "more_vert"
                iconAfter: !Ui.rightToLeft
                tint: Theme.colors.onSurfaceVariant
                contentOpacity: row.rowOpacity
                Accessible.name: (Ui.strings ? Ui.strings.memberDeviceActions : "") + ", " + row.name
                ToolTip.visible: hovered
                ToolTip.text: Ui.strings ? Ui.strings.memberDeviceActions : ""
                onActiveFocusChanged: if (activeFocus) detailBody.reveal(row)
                onClicked: memberMenu.open()

                Menu {
                    id: memberMenu

                    objectName: "memberMenu:" + row.memberId
                    y: menuButton.height

                    NoShaderLayer {
                        layered: memberMenu.background
                    }

                    Repeater {
                        model: row.actions

                        MenuItem {
                            required property var modelData

                            objectName: "memberAction:" + modelData.id
                            text: modelData.label
                            // The menu moves by the arrows itself; Home and End go to the ends.
                            Keys.onPressed: event => {
                                if (event.key !== Qt.Key_Home && event.key !== Qt.Key_End)
                                    return;
                                const end = event.key === Qt.Key_Home ? 0 : memberMenu.count - 1;
                                memberMenu.currentIndex = end;
                                memberMenu.itemAt(end).forceActiveFocus(Qt.TabFocusReason);
                                event.accepted = true;
                            }
                            // A role change rebuilds these items at once; run
                            // inside this signal, it would take this item away
                            // before the menu could close for it.
                            onTriggered: {
                                const controller = page.controller;
                                const memberId = row.memberId;
                                const action = modelData.id;
                                memberMenu.close();
                                Qt.callLater(() => controller.memberAction(memberId, action));
                            }
                        }
                    }
                }
            }
        }
    }

    body: Item {
        ImportingBanner {
            id: importing

            visible: page.controller !== null && page.controller.importing
            width: parent.width
            z: 1
        }

        Item {
            anchors.fill: parent
            anchors.topMargin: importing.visible ? importing.height : 0

            BusyIndicator {
                objectName: "groupsLoading"
                anchors.centerIn: parent
                visible: page.bodyState === 0
                running: visible
            }

            PullBody {
                objectName: "groupsFailed"
                anchors.fill: parent
                visible: page.bodyState === 1

                Item {
                    width: 1
                    height: Theme.spacingXl
                }
                PlainText {
                    objectName: "groupsLoadError"
                    x: Theme.spacingXl
                    width: parent.width - 2 * Theme.spacingXl
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.colors.error
                    content: Ui.strings && page.controller ? Ui.strings.errorFailedToStart(page.controller.loadError) : ""
                }
            }

            PullBody {
                objectName: "groupsEmpty"
                anchors.fill: parent
                visible: page.bodyState === 2

                Item {
                    width: 1
                    height: Theme.spacingXl * 2
                }
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "groups"
                    size: 72
                    color: Theme.colors.onSurfaceVariant
                    opacity: 0.5
                }
                Item {
                    width: 1
                    height: Theme.spacingL
                }
                Label {
                    objectName: "groupsEmptyTitle"
                    x: Theme.spacingXl
                    width: parent.width - 2 * Theme.spacingXl
                    horizontalAlignment: Text.AlignHCenter
                    text: Ui.strings ? Ui.strings.groupEmptyTitle : ""
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontTitleMedium
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Item {
                    width: 1
                    height: Theme.spacingS
                }
                Label {
                    objectName: "groupsEmptyBody"
                    x: Theme.spacingXl
                    width: parent.width - 2 * Theme.spacingXl
                    horizontalAlignment: Text.AlignHCenter
                    text: Ui.strings ? Ui.strings.groupEmptyBody : ""
                    textFormat: Text.PlainText
                    color: Theme.colors.onSurfaceVariant
                    wrapMode: Text.Wrap
                }
            }

            PullBody {
                id: listBody

                objectName: "groupsList"
                anchors.fill: parent
                visible: page.bodyState === 3

                Column {
                    width: parent.width
                    visible: page.controller !== null && page.controller.inviteList.count > 0

                    SectionHeader {
                        x: Theme.spacingL
                        width: parent.width - 2 * Theme.spacingL
                        height: implicitHeight + Theme.spacingL
                        title: Ui.strings ? Ui.strings.sectionInvitations : ""
                    }
                    Repeater {
                        model: page.controller ? page.controller.inviteList : null

                        Column {
                            id: inviteItem

                            required property string messageId
                            required property string groupName

                            width: parent.width

                            GroupInviteTile {
                                width: parent.width
                                inviteId: inviteItem.messageId
                                groupName: inviteItem.groupName
                                onAcceptRequested: page.controller.acceptInvite(inviteItem.messageId)
                                onDeclineRequested: page.controller.declineInvite(inviteItem.messageId)
                            }
                            Divider {
                                width: parent.width
                            }
                        }
                    }
                }

                Column {
                    width: parent.width
                    visible: page.controller !== null && page.controller.groupList.count > 0

                    SectionHeader {
                        x: Theme.spacingL
                        width: parent.width - 2 * Theme.spacingL
                        height: implicitHeight + Theme.spacingL
                        icon: "groups"
                        title: Ui.strings ? Ui.strings.navGroups : ""
                    }
                    Repeater {
                        model: page.controller ? page.controller.groupList : null

                        GroupTile {}
                    }
                }

                InlineAd {
                    placement: AdPlacement.Groups
                    services: page.services
                }

                Item {
                    width: 1
                    height: Theme.listBottomSpace
                }
            }

            PullBody {
                id: detailBody

                objectName: "groupDetail"
                anchors.fill: parent
                visible: page.bodyState === 4

                Pane {
                    width: parent.width
                    padding: Theme.spacingL
                    background: null
                    LayoutMirroring.enabled: Ui.rightToLeft
                    LayoutMirroring.childrenInherit: true

                    contentItem: ColumnLayout {
                        spacing: Theme.spacingM

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spacingM

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0

                                PlainText {
                                    objectName: "detailName"
                                    Layout.fillWidth: true
                                    content: page.detailMap.name ?? ""
                                    font.pixelSize: Theme.fontTitleLarge
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Label {
                                    objectName: "detailCount"
                                    Layout.fillWidth: true
                                    text: page.detailMap.countText ?? ""
                                    textFormat: Text.PlainText
                                    color: Theme.colors.onSurfaceVariant
                                }
                            }

                            ColumnLayout {
                                objectName: "checkpointBadge"
                                Layout.alignment: Qt.AlignTop
                                spacing: 0

                                Label {
                                    objectName: "checkpointNone"
                                    Layout.alignment: Qt.AlignRight
                                    visible: page.detailMap.noCheckpoint === true
                                    text: Ui.strings ? Ui.strings.groupCheckpointNone : ""
                                    textFormat: Text.PlainText
                                    color: Theme.colors.onSurfaceVariant
                                    font.pixelSize: Theme.fontSmall
                                }
                                Label {
                                    objectName: "checkpointEpoch"
                                    Layout.alignment: Qt.AlignRight
                                    visible: text !== ""
                                    text: page.detailMap.epochText ?? ""
                                    textFormat: Text.PlainText
                                    color: Theme.colors.primary
                                    font.pixelSize: Theme.fontSmall
                                    font.bold: true
                                }
                                Label {
                                    objectName: "checkpointHash"
                                    Layout.alignment: Qt.AlignRight
                                    visible: text !== ""
                                    text: page.detailMap.hashPrefix ?? ""
                                    textFormat: Text.PlainText
                                    color: Theme.colors.onSurfaceVariant
                                    font.pixelSize: Theme.fontSmall
                                    font.family: "monospace"
                                }
                            }
                        }

                        Flow {
                            Layout.fillWidth: true
                            spacing: Theme.spacingS
                            visible: page.chipList.length > 0

                            Repeater {
                                model: page.chipList

                                IconTextButton {
                                    required property var modelData

                                    objectName: "detailChip:" + modelData.id
                                    text: modelData.label
                                    iconName: modelData.icon
                                    tint: modelData.danger ? Theme.colors.error : Theme.colors.primary
                                    onActiveFocusChanged: if (activeFocus) detailBody.reveal(this)
                                    onClicked: page.controller.pressChip(modelData.id)
                                }
                            }
                        }
                    }
                }

                Divider {
                    width: parent.width
                }
                SectionHeader {
                    x: Theme.spacingL
                    width: parent.width - 2 * Theme.spacingL
                    height: implicitHeight + Theme.spacingL
                    title: Ui.strings ? Ui.strings.sectionDevices : ""
                }
                Repeater {
                    model: page.controller ? page.controller.memberList : null

                    MemberRow {}
                }
                Item {
                    width: 1
                    height: 100
                }
            }
        }
    }

    floatingActionButton: Row {
        id: fabRow

        readonly property real room: page.width - 32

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
                onClicked: if (pressable && page.controller) page.controller.pressFab(modelData.id)
            }
        }
    }

    overlays: RefreshPullPanel {
        runner: page.controller ? page.controller.pullRunner : null
        visible: page.controller !== null && !page.controller.pullPanelHidden
    }

    Shortcut {
        sequences: ["F5"]
        autoRepeat: true
        context: Qt.WindowShortcut
        enabled: page.controller !== null && page.StackView.status === StackView.Active
        onActivated: page.controller.refresh()
    }
}
