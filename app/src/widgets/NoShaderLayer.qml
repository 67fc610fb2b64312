import QtQuick

// Qt Quick's software renderer draws no shader effects, and Material draws
// every elevated item (its shadow and the item itself) through one. There the
// item's layer is switched off, so it is drawn plainly, without its shadow;
// the GPU renderer keeps the style's own binding.
Binding {
    required property Item layered

    target: layered ? layered.layer : null
    property: "enabled"
    value: false
    when: layered !== null && layered.GraphicsInfo.api === GraphicsInfo.Software
}
