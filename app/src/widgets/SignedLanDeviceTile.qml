import QtQuick
import Kovra

// A device found on the local network, in local mode.
DeviceTile {
    kind: "lanDevice"
}
