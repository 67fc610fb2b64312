import QtQuick
import QtQuick.Controls
import Kovra

// A square floating button of a screen that sends: the icon above a short
// label, white on the brand's dark blue. One without a press action is only
// read, never focused.
AbstractButton {
    id: fab

    property string iconName: ""
    property bool pressable: true

    implicitWidth: 85
    implicitHeight: 85
    focusPolicy: pressable ? Qt.StrongFocus : Qt.NoFocus
    activeFocusOnTab: pressable
    Accessible.role: pressable ? Accessible.Button : Accessible.StaticText
    Accessible.name: fab.text.replace("\n", " ")

    background: Rectangle {
        radius: 16
        color: fab.pressable && fab.down ? Qt.darker(Theme.brandBlue, 1.3)
                                         : (fab.pressable && fab.hovered ? Qt.lighter(Theme.brandBlue, 1.25) : Theme.brandBlue)

        DrawnShadow {
            radius: parent.radius
        }
    }

    contentItem: Item {
        Column {
            anchors.centerIn: parent
            width: parent.width
            spacing: 4

            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: fab.iconName
                size: 28
                color: "white"
            }

            Label {
                width: fab.width - 8
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                text: fab.text
                color: "white"
                font.pixelSize: 12
                font.weight: Font.Medium
                wrapMode: Text.NoWrap
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
            }
        }
    }

    ButtonActivation {
        button: fab
    }

    FocusRing {
        target: fab
        shown: fab.visualFocus
        radius: 16
    }
}
