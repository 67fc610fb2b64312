import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// Another version of the program on the maker's site: the mark, the
// version, and Later or Download. done("download"); Later, Escape and a
// press outside answer nothing. Later has the focus, as the offer comes
// unasked and Download ends the program.
KovraDialog {
    id: dialog

    // As the manifest writes it.
    property string version: ""

    objectName: "updateDialog"
    padding: Theme.spacingXl
    accessibleName: Ui.strings ? Ui.strings.updateAvailableTitle : ""
    defaultButton: later

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingL
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        KovraLogo {
            objectName: "updateLogo"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Theme.updateLogo
            Layout.preferredHeight: Theme.updateLogo
            radius: Theme.cornerS
        }

        Label {
            objectName: "updateTitle"
            Layout.fillWidth: true
            text: dialog.accessibleName
            font.pixelSize: Theme.fontHeadlineSmall
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }

        PlainText {
            objectName: "updateBody"
            Layout.fillWidth: true
            content: Ui.strings ? Ui.strings.updateAvailableBody(dialog.version) : ""
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingS

            KovraButton {
                id: later

                objectName: "laterButton"
                text: Ui.strings ? Ui.strings.actionLater : ""
                flat: true
                onClicked: dialog.close()
            }

            KovraButton {
                objectName: "downloadButton"
                text: Ui.strings ? Ui.strings.actionDownload : ""
                flat: true
                onClicked: dialog.done("download")
            }
        }
    }
}
