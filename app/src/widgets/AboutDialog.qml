import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// About the program: the logo, its name and version, who made it, and the
// way to the licences. A press outside or Escape closes it.
KovraDialog {
    id: dialog

    property string version: ""

    objectName: "aboutDialog"
    padding: Theme.spacingXl
    accessibleName: Ui.strings ? Ui.strings.appTitle : ""
    defaultButton: licences

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingS
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        KovraLogo {
            objectName: "aboutLogo"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Theme.aboutLogo
            Layout.preferredHeight: Theme.aboutLogo
        }

        Label {
            objectName: "aboutTitle"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spacingS
            text: dialog.accessibleName
            font.pixelSize: Theme.fontHeadline
            font.bold: true
        }

        Label {
            objectName: "aboutVersion"
            Layout.alignment: Qt.AlignHCenter
            text: Ui.strings ? Ui.strings.aboutVersion(dialog.version) : ""
        }

        Label {
            objectName: "aboutMadeWithLove"
            Layout.fillWidth: true
            text: Ui.strings ? Ui.strings.aboutMadeWithLove : ""
            font.pixelSize: Theme.fontSmall
            color: Theme.colors.onSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spacingS

            KovraButton {
                id: licences

                objectName: "licensesButton"
                text: Ui.strings ? Ui.strings.aboutLicenses : ""
                flat: true
                font.capitalization: Font.MixedCase
                onClicked: dialog.done("licenses")
            }
        }
    }
}
