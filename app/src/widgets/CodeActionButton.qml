import QtQuick
import QtQuick.Controls
import Kovra

// A compact text button of a tray card's code row: a small icon and a
// small label, which a screen reader hears with the card's transfer.
Button {
    id: control

    property string iconName: ""
    // The transfer it acts on.
    property string subject: ""

    flat: true
    padding: Theme.spacingXs
    leftPadding: Theme.spacingS
    rightPadding: Theme.spacingS
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.name: subject !== "" ? text + ", " + subject : text
    // Qt leaves a screen reader's press to the item: it does what a click does.
    Accessible.onPressAction: control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Row {
        spacing: Theme.spacingXs

        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: control.iconName
            size: Theme.iconSizeSmall
            color: Theme.colors.primary
        }

        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font.pixelSize: Theme.fontSmall
            color: Theme.colors.primary
        }
    }

    background: Rectangle {
        radius: Theme.cornerS
        color: control.down ? Theme.colors.surfaceContainerHighest
                            : (control.hovered ? Theme.colors.surfaceContainerHigh : "transparent")
        border.width: control.visualFocus ? Theme.focusRingWidth : 0
        border.color: Theme.colors.primary
    }
}
