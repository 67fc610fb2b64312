import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// The start of the app bar: the logo and the program's name, both opening
// About, or with a back arrow the arrow and a smaller logo.
Item {
    id: leading

    property bool withBack: false

    signal backClicked

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingXs
        spacing: 0

        BarButton {
            objectName: "backButton"
            visible: leading.withBack
            iconName: "arrow_back"
            mirrorIcon: Ui.rightToLeft
            label: Ui.strings ? Ui.strings.actionBack : ""
            onClicked: leading.backClicked()
        }

        AbstractButton {
            id: about

            objectName: "aboutButton"
            Layout.fillWidth: !leading.withBack
            Layout.maximumWidth: leading.width - (leading.withBack ? Theme.appBarLogo + Theme.spacingS : 0)
            Layout.alignment: Qt.AlignVCenter
            padding: Theme.spacingXs
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: Ui.strings ? Ui.strings.navAbout : ""
            Keys.onReturnPressed: about.clicked()
            Keys.onEnterPressed: about.clicked()
            Accessible.onPressAction: about.clicked()
            onClicked: Ui.frame.showAbout()

            contentItem: RowLayout {
                spacing: Theme.spacingS

                KovraLogo {
                    objectName: "appBarLogo"
                    readonly property int side: leading.withBack ? Theme.appBarLogoWithBack : Theme.appBarLogo

                    Layout.preferredWidth: side
                    Layout.preferredHeight: side
                }

                Label {
                    objectName: "appBarAppTitle"
                    visible: !leading.withBack
                    Layout.fillWidth: true
                    text: Ui.strings ? Ui.strings.appTitle : ""
                    horizontalAlignment: Text.AlignLeft
                    color: Theme.onBrand
                    font.bold: true
                    font.italic: true
                    font.pixelSize: Theme.fontTitleMedium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }

            FocusRing {
                target: about
                shown: about.visualFocus
                ringColor: Theme.onBrand
            }
        }
    }
}
