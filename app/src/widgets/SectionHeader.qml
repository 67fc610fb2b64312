import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The title over a section of a list: an icon and a bold title in the
// primary colour and, with `addName` set, a plus button at the row's end.
RowLayout {
    id: header

    property string icon: ""
    property string title: ""
    // The plus button's accessible name and tooltip; none: no button.
    property string addName: ""

    readonly property alias addButton: addButton

    signal addPressed()

    spacing: Theme.spacingS

    Icon {
        name: header.icon
        size: Theme.sectionIconSize
        color: Theme.colors.primary
    }
    Label {
        Layout.fillWidth: true
        text: header.title
        textFormat: Text.PlainText
        color: Theme.colors.primary
        font.bold: true
        elide: Text.ElideRight
    }
    TrayIconButton {
        id: addButton

        objectName: "sectionAdd"
        visible: header.addName !== ""
        iconName: "add"
        iconSize: Theme.iconSizeLarge
        iconColor: Theme.colors.primary
        tip: header.addName
        onClicked: header.addPressed()
    }
}
