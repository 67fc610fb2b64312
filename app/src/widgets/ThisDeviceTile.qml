import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// This device at the top of a list: its platform, its name with a star, its
// address, and a way into Settings. Tap or Enter opens Settings. A plain
// button rather than a list delegate, which a screen reader could not press.
AbstractButton {
    id: tile

    // Read with care: the model may go before the view.
    required property ThisDeviceTileModel model
    readonly property string subtitle: model ? model.subtitle(model.address, Ui.strings) : ""

    objectName: "thisDeviceTile"
    padding: Theme.spacingL
    topPadding: Theme.spacingS
    bottomPadding: Theme.spacingS
    Accessible.name: tile.model ? tile.model.name : ""
    Accessible.description: tile.subtitle
    onClicked: {
        if (tile.model)
            tile.model.open();
    }

    background: Rectangle {
        color: tile.down || tile.hovered ? Qt.rgba(Theme.colors.onSurface.r, Theme.colors.onSurface.g, Theme.colors.onSurface.b, Theme.hoverOpacity) : "transparent"
    }

    contentItem: RowLayout {
        spacing: Theme.spacingL

        Rectangle {
            objectName: "thisDeviceAvatar"
            implicitWidth: Theme.avatarSize
            implicitHeight: Theme.avatarSize
            radius: width / 2
            color: Theme.colors.primaryContainer

            Icon {
                objectName: "thisDevicePlatform"
                anchors.centerIn: parent
                name: tile.model ? tile.model.platformIcon : ""
                color: Theme.colors.onPrimaryContainer
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            // The name as long as it is, cut only where the star would not fit.
            Row {
                Layout.fillWidth: true
                spacing: Theme.spacingXs

                PlainText {
                    objectName: "thisDeviceName"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - Theme.iconSizeSmall - parent.spacing)
                    content: tile.model ? tile.model.name : ""
                    font.pixelSize: Theme.fontTitleMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }

                Icon {
                    objectName: "thisDeviceStar"
                    anchors.verticalCenter: parent.verticalCenter
                    name: "star"
                    size: Theme.iconSizeSmall
                    color: Theme.brandAmber
                }
            }

            PlainText {
                objectName: "thisDeviceSubtitle"
                Layout.fillWidth: true
                content: tile.subtitle
                color: Theme.colors.onSurfaceVariant
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        Icon {
            name: "settings"
            color: Theme.colors.onSurfaceVariant
        }
    }

    FocusRing {
        target: tile
        shown: tile.visualFocus
        // Inside the tile, which spans the whole width of its list.
        leftInset: Theme.focusRingWidth
        topInset: Theme.focusRingWidth
        rightInset: Theme.focusRingWidth
        bottomInset: Theme.focusRingWidth
    }

    // Return and Enter, and a screen reader's press, click it as Space does.
    ButtonActivation {
        button: tile
    }
}
