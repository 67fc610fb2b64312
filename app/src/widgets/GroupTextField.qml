import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// A one-line field of the group dialogs, its keyboard focus shown as a ring.
TextField {
    id: field

    selectByMouse: true

    FocusRing {
        target: field
        shown: field.activeFocus
        leftInset: field.leftInset
        topInset: field.topInset
        rightInset: field.rightInset
        bottomInset: field.bottomInset
        ringColor: field.Material.theme === Material.Dark ? field.Material.primaryTextColor
                                                           : field.Material.accentColor
    }
}
