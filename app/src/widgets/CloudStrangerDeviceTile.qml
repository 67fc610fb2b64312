import QtQuick
import Kovra

// A device found on the local network that is no favourite, in cloud mode.
DeviceTile {
    kind: "nearby"
}
