import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// How the program chooses between the local network and the cloud. Only
// Got it (or Escape) closes it; a press outside does not.
KovraDialog {
    id: dialog

    objectName: "cloudHelpDialog"
    padding: Theme.spacingXl
    closePolicy: Popup.CloseOnEscape
    accessibleName: Ui.strings ? Ui.strings.dialogCloudHelpTitle : ""
    defaultButton: gotIt

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingL
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "cloud"
            color: Theme.colors.secondary
        }

        Label {
            objectName: "cloudHelpTitle"
            Layout.fillWidth: true
            text: dialog.accessibleName
            font.pixelSize: Theme.fontHeadlineSmall
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingS

            // Each begins with spaces of its own, as an indent.
            PlainText {
                objectName: "cloudHelpParagraph1"
                Layout.fillWidth: true
                content: Ui.strings ? Ui.strings.helpBodyParagraph1 : ""
                wrapMode: Text.Wrap
            }

            PlainText {
                objectName: "cloudHelpParagraph2"
                Layout.fillWidth: true
                content: Ui.strings ? Ui.strings.helpBodyParagraph2 : ""
                wrapMode: Text.Wrap
            }
        }

        FilledButton {
            id: gotIt

            objectName: "gotItButton"
            Layout.alignment: Qt.AlignRight
            text: Ui.strings ? Ui.strings.actionGotIt : ""
            onClicked: dialog.close()
        }
    }
}
