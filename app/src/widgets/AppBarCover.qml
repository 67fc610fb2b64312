pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Window
import Kovra

// The picture behind the app bar: our network band, drifting slowly to the
// side (one pixel each half second, only while the window is on screen) or
// still under reduce motion. Each step is a frame of the whole window, which
// the software renderer of a machine without a GPU draws on the CPU: a step
// each tenth of a second kept an idle window at about 1 % of a core. The band's edges meet, so copies
// side by side move as one; each is drawn once at the bar's size.
Item {
    id: cover

    readonly property bool moving: Ui.frame !== null && !Ui.frame.reduceMotion && Ui.frame.windowExposed
    readonly property real ratio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    // The band is eight times as wide as it is high.
    readonly property int tileWidth: Math.max(1, height * 8)
    property int offset: 0

    objectName: "appBarCover"
    clip: true
    visible: Math.round(width * ratio) > 0

    Row {
        x: -cover.offset
        height: cover.height

        Repeater {
            model: Math.ceil(cover.width / cover.tileWidth) + 1

            Image {
                width: cover.tileWidth
                height: cover.height
                source: "qrc:/assets/wide-network.svg"
                sourceSize.width: Math.round(cover.tileWidth * cover.ratio)
                sourceSize.height: Math.round(cover.height * cover.ratio)
                fillMode: Image.Stretch
                smooth: true
            }
        }
    }

    Timer {
        objectName: "coverDrift"
        interval: 500
        repeat: true
        running: cover.moving && cover.visible
        onTriggered: cover.offset = (cover.offset + 1) % cover.tileWidth
    }
}
