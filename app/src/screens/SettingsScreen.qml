pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// "/settings": this device's name and favourite link once the services are
// there, then the interface language and the four switches.
KovraScaffold {
    id: page

    // None only where a view is shown without the program's controllers:
    // the page then shows the frame alone.
    property SettingsScreenController controller: null
    readonly property bool withDevice: controller !== null && controller.servicesLoaded

    section: KovraMenuSection.Settings
    title: Ui.strings ? Ui.strings.navSettings : ""
    services: page.controller ? page.controller.services as AppServices : null
    hideMenu: true
    hasOnBack: true
    onBack: {
        if (page.controller)
            page.controller.goBack();
        else if (!Ui.navigator.pop())
            Ui.navigator.replaceNamed("/home");
    }

    component SectionHeader: PlainText {
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacingL
        Layout.rightMargin: Theme.spacingL
        topPadding: 22
        bottomPadding: Theme.spacingXs + 2
        font.pixelSize: 18
        font.bold: true
        color: Theme.colors.primary
        Accessible.role: Accessible.Heading
        Accessible.name: content
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.colors.outlineVariant
    }

    // A round icon button with its tooltip as its accessible name.
    component RowButton: TrayIconButton {
        iconSize: Theme.iconSize
        iconColor: enabled ? Theme.colors.onSurfaceVariant : Theme.colors.outline
        padding: Theme.spacingS
    }

    body: Flickable {
        id: flick

        // Keeps the focused item in sight as Tab walks the list.
        function reveal(item: Item) {
            const at = item.mapToItem(column, 0, 0);
            if (at.y < contentY)
                contentY = Math.max(0, at.y - Theme.spacingS);
            else if (at.y + item.height > contentY + height)
                contentY = Math.min(Math.max(0, contentHeight - height), at.y + item.height - height + Theme.spacingS);
        }

        objectName: "settingsList"
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        Connections {
            target: flick.Window.window

            function onActiveFocusItemChanged() {
                const item = flick.Window.window.activeFocusItem;
                for (let up = item; up; up = up.parent) {
                    if (up === column) {
                        flick.reveal(item);
                        return;
                    }
                }
            }
        }

        ColumnLayout {
            id: column

            width: flick.width
            spacing: 0

            // This device, once the services are there.
            ColumnLayout {
                Layout.fillWidth: true
                visible: page.withDevice
                spacing: 0

                SectionHeader {
                    objectName: "settingsSectionThisDevice"
                    content: Ui.strings ? Ui.strings.settingsSectionThisDevice : ""
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spacingL
                    Layout.rightMargin: Theme.spacingL
                    Layout.topMargin: Theme.spacingS
                    spacing: Theme.spacingL

                    Rectangle {
                        objectName: "settingsAvatar"
                        implicitWidth: Theme.avatarSize
                        implicitHeight: Theme.avatarSize
                        radius: width / 2
                        color: Theme.colors.primaryContainer

                        Icon {
                            objectName: "settingsPlatform"
                            anchors.centerIn: parent
                            name: page.controller ? page.controller.platformIcon : ""
                            color: Theme.colors.onPrimaryContainer
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0

                        TextField {
                            id: nameField

                            objectName: "settingsNameField"
                            Layout.fillWidth: true
                            text: page.controller ? page.controller.nameText : ""
                            enabled: page.controller !== null && !page.controller.savingName
                            selectByMouse: true
                            topPadding: Theme.spacingS
                            bottomPadding: Theme.spacingS
                            leftPadding: Theme.spacingS
                            rightPadding: Theme.spacingS
                            font.pixelSize: Theme.fontTitleMedium
                            // The side of the UI language, also right after a switch
                            // (the mirrored alignment is not looked at again then).
                            LayoutMirroring.enabled: false
                            horizontalAlignment: Ui.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            EnterKey.type: Qt.EnterKeyDone
                            Accessible.name: Ui.strings ? Ui.strings.settingsDeviceNameField : ""
                            onTextEdited: if (page.controller) page.controller.nameText = text
                            onAccepted: if (page.controller) page.controller.submitName()

                            background: Rectangle {
                                radius: Theme.cornerM
                                color: nameField.hovered ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity) : "transparent"
                            }

                            FocusRing {
                                target: nameField
                                shown: nameField.activeFocus
                            }
                        }

                        PlainText {
                            objectName: "settingsAddress"
                            Layout.fillWidth: true
                            leftPadding: Theme.spacingS
                            rightPadding: Theme.spacingS
                            content: page.controller ? page.controller.address : ""
                            font.pixelSize: 12
                            color: Theme.colors.onSurfaceVariant
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }

                    BusyIndicator {
                        objectName: "settingsSaving"
                        visible: page.controller !== null && page.controller.nameDirty && page.controller.savingName
                        running: visible
                        implicitWidth: 24
                        implicitHeight: 24
                        padding: 0
                    }

                    RowButton {
                        objectName: "settingsSaveName"
                        visible: page.controller !== null && page.controller.nameDirty && !page.controller.savingName
                        iconName: "check"
                        tip: Ui.strings ? Ui.strings.actionSave : ""
                        onClicked: page.controller.saveName()
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spacingL
                    Layout.rightMargin: Theme.spacingS
                    Layout.topMargin: Theme.spacingS
                    spacing: Theme.spacingXs

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0

                        Label {
                            Layout.fillWidth: true
                            text: Ui.strings ? Ui.strings.fieldKovraId : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            horizontalAlignment: Text.AlignLeft
                        }

                        // Selectable for copying by hand, never a Tab stop.
                        TextEdit {
                            objectName: "settingsDeviceId"
                            Layout.fillWidth: true
                            text: page.controller ? page.controller.deviceId : ""
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            activeFocusOnTab: false
                            activeFocusOnPress: false
                            wrapMode: TextEdit.WrapAnywhere
                            font.pixelSize: 13
                            color: Theme.colors.onSurfaceVariant
                            selectionColor: Theme.colors.primaryContainer
                            selectedTextColor: Theme.colors.onPrimaryContainer
                            // The side of the UI language, also right after a switch
                            // (the mirrored alignment is not looked at again then).
                            LayoutMirroring.enabled: false
                            horizontalAlignment: Ui.rightToLeft ? Text.AlignRight : Text.AlignLeft
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }

                    Item {
                        implicitWidth: copyButton.implicitWidth
                        implicitHeight: copyButton.implicitHeight

                        RowButton {
                            id: copyButton

                            objectName: "settingsCopyLink"
                            anchors.fill: parent
                            enabled: page.controller !== null && !page.controller.linkBusy
                            iconName: page.controller && page.controller.linkBusy ? "" : "content_copy"
                            tip: Ui.strings ? Ui.strings.tooltipCopyFavoriteLink : ""
                            onClicked: page.controller.copyFavoriteLink()
                        }

                        BusyIndicator {
                            anchors.centerIn: parent
                            visible: page.controller !== null && page.controller.linkBusy
                            running: visible
                            implicitWidth: 16
                            implicitHeight: 16
                            padding: 0
                        }
                    }

                    RowButton {
                        objectName: "settingsShowQr"
                        enabled: page.controller !== null && !page.controller.linkBusy
                        iconName: "qr_code"
                        tip: Ui.strings ? Ui.strings.tooltipShowFavoriteQr : ""
                        onClicked: page.controller.showFavoriteQrCode()
                    }

                    RowButton {
                        objectName: "settingsShareEmail"
                        enabled: page.controller !== null && !page.controller.linkBusy
                        iconName: "mail"
                        tip: Ui.strings ? Ui.strings.tooltipShareFavoriteByEmail : ""
                        onClicked: page.controller.shareByEmail()
                    }
                }

                PlainText {
                    objectName: "settingsLinkError"
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spacingL
                    Layout.rightMargin: Theme.spacingL
                    visible: content !== ""
                    content: page.controller ? page.controller.linkError : ""
                    color: Theme.colors.error
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }

                InlineAd {
                    placement: AdPlacement.Settings
                    services: page.services
                }

                Divider {
                    Layout.topMargin: Theme.spacingS
                }
            }

            Divider {}

            SectionHeader {
                objectName: "settingsSectionApp"
                content: Ui.strings ? Ui.strings.settingsSectionApp : ""
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingL
                Layout.rightMargin: Theme.spacingL
                Layout.topMargin: Theme.spacingS
                spacing: Theme.spacingL

                Icon {
                    name: "language"
                    color: Theme.colors.onSurfaceVariant
                }

                Label {
                    Layout.fillWidth: true
                    text: Ui.strings ? Ui.strings.settingsLanguage : ""
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.fontTitleMedium
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                }

                ComboBox {
                    id: language

                    objectName: "settingsLanguage"
                    implicitContentWidthPolicy: ComboBox.WidestText
                    model: page.controller ? page.controller.languageLabels : []
                    currentIndex: page.controller?.languageIndex ?? -1
                    Accessible.name: Ui.strings ? Ui.strings.settingsLanguage : ""
                    Accessible.description: language.displayText
                    onActivated: index => {
                        if (page.controller)
                            page.controller.chooseLanguage(index);
                    }
                    // Return opens the list as Space does; in the list it chooses.
                    Keys.onPressed: event => {
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !language.popup.visible) {
                            language.popup.open();
                            event.accepted = true;
                        }
                    }

                    // Drawn here: the style's raised box goes through a shader.
                    background: Rectangle {
                        implicitHeight: 40
                        radius: Theme.cornerS
                        color: language.hovered || language.pressed ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity) : "transparent"
                    }

                    // A plain list on the surface colour: the style's raised
                    // one is drawn through a shader as well.
                    popup: Popup {
                        y: language.height
                        width: Math.max(language.width, 200)
                        implicitHeight: Math.min(contentItem.implicitHeight, page.height - Theme.appBarHeight)
                        padding: 0

                        contentItem: ListView {
                            clip: true
                            implicitHeight: contentHeight
                            model: language.popup.visible ? language.delegateModel : null
                            currentIndex: language.highlightedIndex
                            ScrollIndicator.vertical: ScrollIndicator {}
                        }

                        background: Rectangle {
                            color: Theme.colors.surfaceContainer
                            radius: Theme.cornerS
                            border.width: 1
                            border.color: Theme.colors.outlineVariant
                        }
                    }

                    FocusRing {
                        target: language
                        shown: language.visualFocus
                    }
                }
            }

            SwitchRow {
                Layout.fillWidth: true
                objectName: "settingsAutoAccept"
                Layout.topMargin: Theme.spacingS
                text: Ui.strings ? Ui.strings.settingsAutoAcceptAllTransfers : ""
                checked: page.controller?.autoAcceptAllTransfers ?? false
                onToggled: if (page.controller) page.controller.setAutoAcceptAllTransfers(checked)
            }

            SwitchRow {
                Layout.fillWidth: true
                objectName: "settingsAlwaysUseCloud"
                text: Ui.strings ? Ui.strings.settingsAlwaysUseCloud : ""
                subtitle: Ui.strings ? Ui.strings.settingsAlwaysUseCloudSubtitle : ""
                checked: page.controller?.alwaysUseCloud ?? false
                onToggled: if (page.controller) page.controller.setAlwaysUseCloud(checked)
            }

            SwitchRow {
                Layout.fillWidth: true
                objectName: "settingsSystemTray"
                text: Ui.strings ? Ui.strings.settingsSystemTrayTitle : ""
                subtitle: Ui.strings ? Ui.strings.settingsSystemTraySubtitle : ""
                checked: page.controller?.minimizeToTray ?? false
                onToggled: if (page.controller) page.controller.setMinimizeToTray(checked)
            }

            SwitchRow {
                Layout.fillWidth: true
                objectName: "settingsReduceMotion"
                text: Ui.strings ? Ui.strings.settingsReduceMotion : ""
                checked: page.controller?.reduceMotion ?? false
                onToggled: if (page.controller) page.controller.setReduceMotion(checked)
            }

            Item {
                implicitHeight: 24
            }
        }
    }
}
