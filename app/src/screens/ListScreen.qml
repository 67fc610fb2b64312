pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// "/devices": this device, the favourites and the devices nearby, arranged
// for local sending or, once this device is registered, for the cloud.
KovraScaffold {
    id: page

    // None only where a view is shown without the program's controllers:
    // the page then stays loading.
    property ListScreenController controller: null
    readonly property int bodyState: controller ? controller.body : 0
    // Taken on each change rather than bound: the list is made anew on every read.
    property var fabList: []

    onControllerChanged: page.fabList = page.controller ? page.controller.fabs : []

    Connections {
        target: page.controller

        function onFabsChanged() {
            page.fabList = page.controller.fabs;
        }
    }

    section: KovraMenuSection.Devices
    title: Ui.strings ? Ui.strings.navDevices : ""
    services: page.controller ? page.controller.services as AppServices : null
    onEndDrawerChanged: open => {
        if (page.controller)
            page.controller.setDrawerOpen(open);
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

            // Made only once the services are there: a list over no models
            // would only be hidden, with its popups still taking hover.
            Loader {
                id: listLoader

                anchors.fill: parent
                active: page.bodyState === 1
                onActiveChanged: {
                    if (active)
                        setSource(Qt.resolvedUrl("DeviceListView.qml"), {
                            "devices": page.controller.deviceList,
                            "thisDevice": page.controller.thisDevice
                        });
                }
                onLoaded: {
                    listLoader.item.devices = Qt.binding(() => page.controller ? page.controller.deviceList : null);
                    listLoader.item.thisDevice = Qt.binding(() => page.controller ? page.controller.thisDevice : null);
                }
            }

            Connections {
                target: listLoader.item
                ignoreUnknownSignals: true

                function onTileActivated(kind: string, deviceId: string) {
                    page.controller.activateTile(kind, deviceId);
                }
                function onFilesDropped(kind: string, deviceId: string, urls: var) {
                    page.controller.dropOnTile(kind, deviceId, urls);
                }
                function onStarPressed(kind: string, deviceId: string) {
                    page.controller.pressStar(kind, deviceId);
                }
                function onClearSelection() {
                    page.controller.clearPendingFiles();
                }
                function onRefreshRequested() {
                    page.controller.refreshAll();
                }
            }

            Item {
                objectName: "devicesLoading"
                anchors.fill: parent
                visible: page.bodyState === 0

                ColumnLayout {
                    anchors.centerIn: parent
                    width: parent.width - 48
                    spacing: 0

                    BusyIndicator {
                        Layout.alignment: Qt.AlignHCenter
                        running: parent.visible
                    }

                    Item {
                        Layout.preferredHeight: 20
                    }

                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: Ui.strings ? Ui.strings.loadingLookingForDevices : ""
                    }

                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: Ui.strings ? Ui.strings.loadingPullToRefresh : ""
                    }
                }
            }

            PlainText {
                objectName: "devicesBootError"
                anchors.fill: parent
                anchors.margins: 24
                visible: page.bodyState === 2
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                color: Theme.colors.error
                content: Ui.strings && page.controller ? Ui.strings.errorFailedToStart(page.controller.bootError) : ""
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
        onActivated: page.controller.refreshAll()
    }
}
