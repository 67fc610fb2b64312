import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The menu's header on the brand blue: the logo and the program's name,
// and once the services are there this device's name and local address.
Rectangle {
    id: header

    property AppServices services: null

    objectName: "menuHeader"
    implicitHeight: 160
    color: Theme.brandBlue

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacingL
        spacing: Theme.spacingXs

        RowLayout {
            spacing: Theme.spacingM

            KovraLogo {
                Layout.preferredWidth: Theme.menuHeaderLogo
                Layout.preferredHeight: Theme.menuHeaderLogo
            }

            Label {
                Layout.fillWidth: true
                text: Ui.strings ? Ui.strings.appTitle : ""
                horizontalAlignment: Text.AlignLeft
                color: Theme.onBrand
                font.bold: true
                font.italic: true
                font.pixelSize: Theme.fontTitle
                elide: Text.ElideRight
            }
        }

        Item {
            Layout.fillHeight: true
        }

        PlainText {
            objectName: "menuDeviceName"
            visible: header.services !== null
            Layout.fillWidth: true
            content: header.services ? header.services.deviceName : ""
            color: Theme.onBrand
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            maximumLineCount: 1
        }

        PlainText {
            objectName: "menuDeviceAddress"
            visible: header.services !== null
            Layout.fillWidth: true
            content: header.services && Ui.frame ? Ui.frame.addressLine(header.services.localAddress, Ui.strings) : ""
            color: Theme.onBrandMuted
            font.pixelSize: Theme.fontSmall
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
}
