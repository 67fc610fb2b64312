import QtQuick
import Kovra

// One icon of the icon fonts by its name (see Icons), square, in the
// colour of the text around it unless told otherwise. It only decorates:
// whatever it sits on carries the accessible name.
Text {
    id: icon

    property string name: ""
    property int size: Theme.iconSize
    // Arrows point the other way in right-to-left languages.
    property bool mirrored: false

    width: size
    height: size
    text: Icons.glyph(name)
    textFormat: Text.PlainText
    font.family: Icons.family(name)
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    // Glyph boxes of icon fonts are taller than their glyphs.
    lineHeightMode: Text.FixedHeight
    lineHeight: size
    Accessible.ignored: true
    transform: Scale {
        origin.x: icon.width / 2
        xScale: icon.mirrored ? -1 : 1
    }
}
