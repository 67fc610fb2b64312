import QtQuick
import Kovra

// A cloud favourite, joined with its twin on the local network when it is there.
DeviceTile {
    kind: "favorite"
}
