import QtQuick
import QtQuick.Controls

// The base of the program's dialogs: modal and centred over the root view.
// A dialog answers through done(result); closed any other way it answers
// nothing. The overlay sits outside the root item and does not inherit its
// mirroring, and a popup cannot carry it: each dialog mirrors its own
// content and buttons with Ui.rightToLeft.
Dialog {
    id: dialog

    // The button that has focus when the dialog opens, so that Return
    // presses it; its focus ring shows from the start.
    property Item defaultButton: null
    // What a screen reader calls the dialog: its title, or the heading a
    // dialog without one draws itself.
    property string accessibleName: title

    signal done(var result)

    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // As it starts to show, not once it has faded in: a key pressed in
    // between already goes to the button, and focus moved meanwhile stays.
    onAboutToShow: {
        if (defaultButton)
            defaultButton.forceActiveFocus(Qt.TabFocusReason);
    }

    // Held by a property: a popup's children go to its content item, which
    // each dialog replaces.
    readonly property NoShaderLayer cardLayer: NoShaderLayer {
        layered: dialog.background
    }
    // A popup's accessible node is the item that holds its background and
    // content; the popup itself cannot carry Accessible.
    readonly property Binding nameBinding: Binding {
        target: dialog.background ? dialog.background.parent : null
        property: "Accessible.name"
        value: dialog.accessibleName
    }
}
