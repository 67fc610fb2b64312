import QtQuick
import Kovra

// Where an ad would sit in a list. No ad is requested or loaded on this
// platform, so the slot takes no space and shows nothing.
Item {
    property int placement: AdPlacement.Home
    property QtObject services: null

    objectName: "inlineAd"
    implicitWidth: 0
    implicitHeight: 0
    width: 0
    height: 0
    visible: false
}
