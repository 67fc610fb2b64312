import QtQuick
import QtQuick.Controls

// The base of the program's dialogs: modal and centred over the root view.
// A dialog answers through done(result); closed any other way it answers
// nothing. The overlay sits outside the root item and does not inherit its
// mirroring, and a popup cannot carry it: each dialog mirrors its own
// content and buttons with Ui.rightToLeft.
Dialog {
    id: dialog

    signal done(var result)

    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // Held by a property: a popup's children go to its content item, which
    // each dialog replaces.
    readonly property NoShaderLayer cardLayer: NoShaderLayer {
        layered: dialog.background
    }
}
