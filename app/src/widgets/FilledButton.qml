import QtQuick
import QtQuick.Controls

// The views' filled button: Material draws its fill through a shader layer,
// which the software renderer would leave out.
Button {
    id: control

    highlighted: true

    NoShaderLayer {
        layered: control.background
    }
}
