import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The body of a screen that is still to come: its icon, its heading and
// "Coming soon", centred.
Item {
    id: body

    property string icon: ""
    property string heading: ""

    objectName: "placeholderBody"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * Theme.spacingXl, implicitWidth)
        spacing: Theme.spacingM

        Icon {
            objectName: "placeholderIcon"
            Layout.alignment: Qt.AlignHCenter
            name: body.icon
            size: Theme.placeholderIconSize
            color: Theme.colors.primary
        }

        Label {
            objectName: "placeholderHeading"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: body.width - 2 * Theme.spacingXl
            text: body.heading
            font.pixelSize: Theme.fontTitle
            font.bold: true
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        Label {
            objectName: "placeholderComingSoon"
            Layout.alignment: Qt.AlignHCenter
            text: Ui.strings ? Ui.strings.comingSoon : ""
            color: Theme.colors.onSurfaceVariant
        }
    }
}
