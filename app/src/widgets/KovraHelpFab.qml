import QtQuick
import QtQuick.Controls
import Kovra

// The round help button among a screen's floating buttons; pressing it
// emits clicked.
AbstractButton {
    id: fab

    objectName: "helpFab"
    implicitWidth: Theme.fabSize
    implicitHeight: Theme.fabSize
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: Ui.strings ? Ui.strings.actionHelp : ""
    ToolTip.visible: hovered
    ToolTip.text: Ui.strings ? Ui.strings.actionHelp : ""
    ToolTip.delay: 600

    background: Rectangle {
        radius: width / 2
        color: fab.down ? Qt.darker(Theme.brandBlue, 1.3) : (fab.hovered ? Qt.lighter(Theme.brandBlue, 1.25) : Theme.brandBlue)

        DrawnShadow {
            radius: parent.radius
        }
    }

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: "help"
            color: Theme.onBrand
        }
    }

    FocusRing {
        target: fab
        shown: fab.visualFocus
        radius: height / 2
    }

    ButtonActivation {
        button: fab
    }
}
