import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// The views' button. Space, Return and Enter click it while it has focus; a
// screen reader reads its text and its press action clicks it; keyboard
// focus shows as a ring.
Button {
    id: control

    Accessible.name: control.text

    // For focus the keyboard gave (Tab, a dialog opening), not for a click.
    FocusRing {
        target: control
        shown: control.visualFocus
        leftInset: control.leftInset
        topInset: control.topInset
        rightInset: control.rightInset
        bottomInset: control.bottomInset
        // Not the foreground: a button box writes its buttons in the accent.
        ringColor: control.Material.theme === Material.Dark ? control.Material.primaryTextColor
                                                             : control.Material.accentColor
    }

    ButtonActivation {
        button: control
    }
}
