import QtQuick
import QtQuick.Controls
import Kovra

// A round avatar with a name's initials, or an icon in their place.
Rectangle {
    id: avatar

    property string initials: ""
    property string iconName: ""
    property color textColor: Theme.colors.onPrimaryContainer

    implicitWidth: Theme.avatarSize
    implicitHeight: Theme.avatarSize
    radius: width / 2
    color: Theme.colors.primaryContainer
    Accessible.ignored: true

    // Initials come from a peer's name: plain text.
    PlainText {
        anchors.centerIn: parent
        visible: avatar.iconName === ""
        content: avatar.initials
        color: avatar.textColor
        font.pixelSize: Theme.fontTitleMedium
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
    }

    Icon {
        anchors.centerIn: parent
        visible: avatar.iconName !== ""
        name: avatar.iconName
        color: avatar.textColor
    }
}
