import QtQuick
import Kovra

// The views' filled button: Material draws its fill through a shader layer,
// which the software renderer would leave out.
KovraButton {
    id: control

    highlighted: true

    NoShaderLayer {
        layered: control.background
    }
}
