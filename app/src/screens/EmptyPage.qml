import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Kovra

// A screen that is not built yet: the frame's bar and nothing more.
Page {
    id: page

    property string route: ""
    property QtObject controller: null

    objectName: "page:" + route

    header: ToolBar {
        Material.foreground: "white"

        // A plain fill: Material's own bar draws through a shader effect,
        // which the software renderer leaves out (white text on nothing).
        background: Rectangle {
            implicitHeight: 56
            color: Ui.seedColor
        }

        Label {
            objectName: "frameTitle"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignLeft
            text: Ui.strings ? Ui.strings.appTitle : ""
            font.pixelSize: Math.round(20 * Ui.textScale)
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
    }
}
