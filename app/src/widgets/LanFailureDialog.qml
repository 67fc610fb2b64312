import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// A local send that did not go through: try the local network again, or
// send through the cloud instead. done("retry") or done("cloud"); Cancel,
// Escape and a press outside answer nothing.
KovraDialog {
    id: dialog

    // "deviceNotReady" (the receiver refused the connection) or
    // "localTransferFailed".
    property string kind: "localTransferFailed"
    property string deviceName: ""
    readonly property bool notReady: dialog.kind === "deviceNotReady"

    objectName: "lanFailureDialog"
    title: Ui.strings ? (dialog.notReady ? Ui.strings.dialogDeviceNotReadyTitle
                                         : Ui.strings.dialogLocalTransferFailedTitle) : ""
    defaultButton: cloud

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacingL
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        PlainText {
            objectName: "lanFailureBody"
            Layout.fillWidth: true
            content: Ui.strings ? (dialog.notReady ? Ui.strings.dialogDeviceNotReadyBody(dialog.deviceName)
                                                   : Ui.strings.dialogLocalTransferFailedBody(dialog.deviceName)) : ""
            wrapMode: Text.Wrap
        }

        GridLayout {
            objectName: "lanFailureButtons"
            Layout.alignment: Qt.AlignRight
            columnSpacing: Theme.spacingS
            rowSpacing: Theme.spacingXs
            // In a row when all three fit, else one above the other.
            columns: cancel.implicitWidth + retry.implicitWidth + cloud.implicitWidth + 2 * columnSpacing
                     <= dialog.availableWidth ? 3 : 1

            KovraButton {
                id: cancel

                objectName: "cancelButton"
                Layout.alignment: Qt.AlignRight
                text: Ui.strings ? Ui.strings.actionCancel : ""
                flat: true
                onClicked: dialog.close()
            }

            KovraButton {
                id: retry

                objectName: "retryButton"
                Layout.alignment: Qt.AlignRight
                text: Ui.strings ? Ui.strings.actionRetry : ""
                flat: true
                onClicked: dialog.done("retry")
            }

            FilledButton {
                id: cloud

                objectName: "cloudButton"
                Layout.alignment: Qt.AlignRight
                text: Ui.strings ? Ui.strings.actionCloud : ""
                onClicked: dialog.done("cloud")

                // The cloud's blue as the fill alone: the accent stays the
                // brand's, which the focus ring needs to show on the card.
                Binding {
                    target: cloud.background
                    property: "color"
                    value: Theme.modeBlue
                    when: cloud.enabled
                }
            }
        }
    }
}
