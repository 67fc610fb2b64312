import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// Asks before a device from a favourite link becomes trusted: its name,
// platform and key fingerprint, and a warning when it takes the place of
// another favourite. done(true) for Add; Cancel, Escape and a press outside
// answer nothing.
KovraDialog {
    id: dialog

    property string deviceName: ""
    property string platformIcon: ""
    property string fingerprint: ""
    // The favourite this one replaces, or empty.
    property string replacedName: ""
    readonly property bool replacing: dialog.replacedName !== ""
    readonly property string prompt: Ui.strings ? Ui.strings.snackAddFavoritePrompt(dialog.deviceName) : ""

    objectName: "favoriteLinkDialog"
    accessibleName: dialog.prompt
    // Anything may open a link: trust takes a deliberate move, never a
    // Return meant for something else.
    defaultButton: cancel

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingL
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        PlainText {
            objectName: "favoriteLinkPrompt"
            Layout.fillWidth: true
            content: dialog.prompt
            wrapMode: Text.Wrap
            font.pixelSize: Theme.fontTitleMedium
        }

        RowLayout {
            objectName: "favoriteLinkDevice"
            Layout.fillWidth: true
            spacing: Theme.spacingM

            Icon {
                objectName: "favoriteLinkPlatform"
                name: dialog.platformIcon
                color: Theme.colors.primary
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingXs

                PlainText {
                    objectName: "favoriteLinkName"
                    Layout.fillWidth: true
                    content: dialog.deviceName
                    elide: Text.ElideRight
                }

                // Letters of the key's hash, to compare with what the other
                // device shows; read left to right in every language.
                Label {
                    objectName: "favoriteLinkFingerprint"
                    Layout.fillWidth: true
                    text: dialog.fingerprint
                    textFormat: Text.PlainText
                    LayoutMirroring.enabled: false
                    horizontalAlignment: Ui.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    font.family: "monospace"
                    font.pixelSize: Theme.fontSmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }

        PlainText {
            objectName: "favoriteLinkReplaces"
            Layout.fillWidth: true
            visible: dialog.replacing
            content: Ui.strings && dialog.replacing ? Ui.strings.favoriteLinkReplaces(dialog.replacedName) : ""
            wrapMode: Text.Wrap
            color: Theme.colors.error
        }
    }

    // The confirming answer last, where the reading direction ends.
    footer: DialogButtonBox {
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true
        background: Item {}

        KovraButton {
            id: cancel

            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.close()
        }

        KovraButton {
            id: add

            objectName: "addButton"
            text: Ui.strings ? Ui.strings.actionAdd : ""
            flat: true
            onClicked: dialog.done(true)
        }
    }
}
