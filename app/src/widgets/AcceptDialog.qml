import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// Whether to take an incoming transfer: who sends what, Decline or Accept.
// The model decides what each answer does; it also withdraws the question
// when nobody waits for the answer any more.
KovraDialog {
    id: dialog

    // Read with care: the model may go before the dialog's deferred deletion.
    required property AcceptDialogModel model

    width: Math.min(parent ? parent.width - 32 : 368, 368)
    accessibleName: Ui.strings ? Ui.strings.acceptIncomingRequest : ""
    // A stranger can open it while the user types elsewhere: a stray Return
    // declines, accepting takes a deliberate move.
    defaultButton: decline
    closePolicy: Popup.CloseOnEscape
    padding: 24

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        Label {
            objectName: "acceptTitle"
            Layout.preferredWidth: 320
            Layout.maximumWidth: dialog.availableWidth
            Layout.alignment: Qt.AlignHCenter
            text: Ui.strings ? Ui.strings.acceptIncomingRequest : ""
            font.pixelSize: 24
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 14
            elide: Text.ElideRight
            maximumLineCount: 1
            horizontalAlignment: Text.AlignHCenter
        }

        PlainText {
            objectName: "acceptSender"
            Layout.preferredWidth: 320
            Layout.maximumWidth: dialog.availableWidth
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            content: dialog.model ? dialog.model.senderName : ""
            font.bold: true
            font.pixelSize: 16
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 11
            elide: Text.ElideRight
            maximumLineCount: 1
            horizontalAlignment: Text.AlignHCenter
        }

        Label {
            Layout.preferredWidth: 320
            Layout.maximumWidth: dialog.availableWidth
            Layout.alignment: Qt.AlignHCenter
            text: Ui.strings ? Ui.strings.acceptWantsToSend : ""
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        PlainText {
            objectName: "acceptSummary"
            Layout.preferredWidth: 320
            Layout.maximumWidth: dialog.availableWidth
            Layout.alignment: Qt.AlignHCenter
            content: dialog.model ? dialog.model.summary(Ui.strings) : ""
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            maximumLineCount: 2
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 11
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }

        GridLayout {
            id: buttons

            objectName: "acceptButtons"
            visible: !(dialog.model && dialog.model.accepting)
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            columnSpacing: 8
            rowSpacing: 8
            // Side by side when both fit, else stacked.
            columns: decline.implicitWidth + accept.implicitWidth + 8 <= dialog.availableWidth ? 2 : 1

            KovraButton {
                id: decline

                objectName: "declineButton"
                Layout.alignment: Qt.AlignHCenter
                text: Ui.strings ? Ui.strings.actionDecline : ""
                flat: true
                onClicked: dialog.model.decline()
            }

            FilledButton {
                id: accept

                objectName: "acceptButton"
                Layout.alignment: Qt.AlignHCenter
                text: Ui.strings ? Ui.strings.actionAccept : ""
                onClicked: dialog.model.accept()
            }
        }

        BusyIndicator {
            objectName: "acceptSpinner"
            visible: dialog.model !== null && dialog.model.accepting
            running: visible
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        function onWithdrawn() {
            dialog.done(false);
        }

        target: dialog.model
    }
}
