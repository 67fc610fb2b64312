import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// An invitation to join a group: the group's name, Decline and Accept.
// Whoever places the tile decides what each does.
Pane {
    id: tile

    property string inviteId: ""
    property string groupName: ""

    signal acceptRequested()
    signal declineRequested()

    objectName: "groupInviteTile:" + tile.inviteId
    padding: Theme.spacingL
    topPadding: Theme.spacingS
    bottomPadding: Theme.spacingS
    background: null
    LayoutMirroring.enabled: Ui.rightToLeft
    LayoutMirroring.childrenInherit: true

    contentItem: RowLayout {
        spacing: Theme.spacingM

        GroupAvatar {
            iconName: "mail"
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            PlainText {
                objectName: "inviteGroupName"
                Layout.fillWidth: true
                content: tile.groupName
                font.pixelSize: Theme.fontTitleMedium
                elide: Text.ElideRight
                maximumLineCount: 1
            }

            Label {
                Layout.fillWidth: true
                text: Ui.strings ? Ui.strings.inviteSubtitle : ""
                color: Theme.colors.onSurfaceVariant
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
        }

        KovraButton {
            objectName: "declineInviteButton"
            text: Ui.strings ? Ui.strings.actionDecline : ""
            flat: true
            onClicked: tile.declineRequested()
        }

        FilledButton {
            objectName: "acceptInviteButton"
            text: Ui.strings ? Ui.strings.actionAccept : ""
            onClicked: tile.acceptRequested()
        }
    }
}
