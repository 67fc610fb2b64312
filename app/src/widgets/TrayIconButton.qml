import QtQuick
import QtQuick.Controls
import Kovra

// An icon button of a tray card or a tile. A screen reader hears its tooltip
// and then its subject (whose button it is, among many alike); Enter and
// Space press it, and a ring shows it has the keyboard's focus.
ToolButton {
    id: control

    property string iconName: ""
    property int iconSize: Theme.iconSizeSmall
    property color iconColor: Theme.colors.onSurfaceVariant
    property string tip: ""
    // The device or transfer it acts on; none: the tooltip says it all.
    property string subject: ""

    padding: Theme.spacingXs
    implicitWidth: iconSize + leftPadding + rightPadding
    implicitHeight: iconSize + topPadding + bottomPadding
    Accessible.name: subject !== "" ? tip + ", " + subject : tip
    ToolTip.text: tip
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500

    contentItem: Icon {
        name: control.iconName
        size: control.iconSize
        color: control.iconColor
    }

    background: Rectangle {
        radius: height / 2
        color: control.down ? Theme.colors.surfaceContainerHighest
                            : (control.hovered ? Theme.colors.surfaceContainerHigh : "transparent")
        border.width: control.visualFocus ? Theme.focusRingWidth : 0
        border.color: Theme.colors.primary
    }

    // Return and Enter, and a screen reader's press, click it as Space does.
    ButtonActivation {
        button: control
    }
}
