import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// "Everyone can send": on for a group where every member sends, off where
// only owners do. The label starts the line and the switch ends it.
Switch {
    id: control

    text: Ui.strings ? Ui.strings.fieldEveryoneCanSend : ""
    Accessible.name: control.text
    padding: Theme.spacingS

    indicator: SwitchTrack {
        button: control
    }

    contentItem: Label {
        leftPadding: control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.mirrored ? 0 : control.indicator.width + control.spacing
        text: control.text
        font: control.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignLeft
    }

    FocusRing {
        target: control
        shown: control.visualFocus
        ringColor: control.Material.theme === Material.Dark ? control.Material.primaryTextColor
                                                             : control.Material.accentColor
    }

    ButtonActivation {
        button: control
    }
}
