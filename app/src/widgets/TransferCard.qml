pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// One transfer of the tray: who with, the file or phase, the bar, counts,
// sizes and speed, how long it took once finished, the failure, and its
// buttons. Everything it shows comes from its row; every press goes back to
// the tray model by row. Its items are named "<item>:<job id>".
Item {
    id: card

    required property TransferTrayModel tray
    required property int index
    required property string jobId
    required property string title
    required property string direction
    required property string transport
    required property var progress
    required property string shareCode
    required property string progressText
    required property string durationText
    required property string throughputText
    required property var buttons
    required property bool barIndeterminate
    required property real barValue
    required property bool barAnimated

    readonly property bool receiving: direction === "receive"
    readonly property var strings: Ui.strings
    // What the card is about, as its buttons name it to a screen reader.
    readonly property string subject: !strings ? "" : (receiving ? strings.trayReceivingFrom(title)
                                                                 : strings.traySendingTo(title))

    // A text in the fixed English units, marked left to right, so its
    // numbers keep their order inside a right-to-left line. Shown only when
    // there is something to say.
    component FixedText: Label {
        property string content: ""

        visible: content !== ""
        text: "\u200E" + content
        textFormat: Text.PlainText
        font.pixelSize: Theme.fontSmall
    }
    // First-strong isolate around the text. Made from their code points: the
    // cache compiler would write the marks into C++ source as they are.
    function isolated(text: string): string {
        return String.fromCharCode(0x2068) + text + String.fromCharCode(0x2069);
    }
    function phaseWord(phase: int): string {
        if (!strings)
            return "";
        return [strings.trayStatusWaiting, strings.trayStatusConnecting, strings.trayStatusTransferring,
                strings.trayStatusComplete, strings.trayStatusFailed, strings.trayStatusCancelled][phase] ?? "";
    }
    function actionTip(action: string): string {
        if (!strings)
            return "";
        if (action === "cancel")
            return strings.trayCancelTransfer;
        return action === "retry" ? strings.trayRetryTransfer : strings.trayDismissTransfer;
    }
    function press(action: string) {
        if (action === "cancel")
            tray.cancel(index);
        else if (action === "retry")
            tray.retry(index);
        else
            tray.dismiss(index);
    }

    objectName: "trayCard:" + jobId
    implicitHeight: column.implicitHeight + 2 * Theme.spacingM

    // A raised card without a shader: its shadow is a shape of its own.
    Rectangle {
        anchors.fill: surface
        anchors.topMargin: Theme.shadowOffset
        anchors.bottomMargin: -Theme.shadowOffset
        radius: surface.radius
        color: Theme.colors.shadow
        opacity: 0.18
    }

    Rectangle {
        id: surface

        anchors.fill: parent
        radius: Theme.cornerM
        color: Theme.colors.surfaceContainerLow
        border.width: 1
        border.color: Theme.colors.outlineVariant
    }

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: Theme.spacingM
        spacing: Theme.spacingXs

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingS

            // Which way and how: the cloud's up or down arrow; on the local
            // network the tethering sign, in an outlined ring for a send and
            // on a filled disc for a receive (the icon font has one form of
            // it only).
            Item {
                id: jobIcon

                readonly property bool local: card.transport === "lan"
                readonly property string iconName: local ? "wifi_tethering"
                                                         : (card.receiving ? "cloud_download" : "cloud_upload")
                readonly property string look: !local ? "plain" : (card.receiving ? "filled" : "outlined")

                objectName: "trayIcon:" + card.jobId
                implicitWidth: Theme.iconSize
                implicitHeight: Theme.iconSize

                Rectangle {
                    visible: jobIcon.look !== "plain"
                    anchors.fill: parent
                    radius: width / 2
                    color: jobIcon.look === "filled" ? Theme.transferAccent : "transparent"
                    border.width: jobIcon.look === "outlined" ? Theme.iconOutlineWidth : 0
                    border.color: Theme.transferAccent
                }

                Icon {
                    anchors.centerIn: parent
                    name: jobIcon.iconName
                    size: jobIcon.local ? Theme.iconSizeSmall : Theme.iconSize
                    color: jobIcon.look === "filled" ? Theme.onBrand : Theme.transferAccent
                }
            }

            PlainText {
                objectName: "trayTitle:" + card.jobId
                Layout.fillWidth: true
                // The peer's name in its own direction, whatever the words
                // around it: "ABCD-****" stays one piece in Arabic.
                content: !card.strings ? "" : (card.receiving ? card.strings.trayReceivingFrom(card.isolated(card.title))
                                                              : card.strings.traySendingTo(card.isolated(card.title)))
                font.pixelSize: Theme.fontTitleMedium
                font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: Theme.fontShrunk
                maximumLineCount: 1
                elide: Text.ElideRight
            }

            Repeater {
                model: card.buttons

                delegate: TrayIconButton {
                    id: button

                    required property var modelData
                    readonly property string kind: modelData.action

                    objectName: "tray" + kind.charAt(0).toUpperCase() + kind.slice(1) + ":" + card.jobId
                    iconName: modelData.icon
                    iconSize: modelData.look === "plain" ? Theme.iconSizeSmall : Theme.iconSizeLarge
                    iconColor: modelData.look === "failed" ? Theme.colors.error
                               : (modelData.look === "success" ? Theme.success : Theme.colors.onSurfaceVariant)
                    tip: card.actionTip(kind)
                    subject: card.subject
                    onClicked: card.press(button.kind)
                }
            }
        }

        PlainText {
            objectName: "traySummary:" + card.jobId
            Layout.fillWidth: true
            content: card.progress.currentFileName !== "" ? card.progress.currentFileName
                                                          : card.phaseWord(card.progress.phaseIndex)
            font.pixelSize: Theme.fontSmall
            color: Theme.colors.onSurfaceVariant
            maximumLineCount: 1
            elide: Text.ElideRight
        }

        Item {
            id: bar

            objectName: "trayProgress:" + card.jobId
            property real value: card.barValue

            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingXs
            Layout.bottomMargin: Theme.spacingXs
            implicitHeight: Theme.progressBarHeight
            clip: true
            Accessible.role: Accessible.ProgressBar
            Accessible.name: card.progressText

            Behavior on value {
                enabled: card.barAnimated

                NumberAnimation {
                    duration: 250
                    easing.type: Easing.OutCubic
                }
            }

            Rectangle {
                anchors.fill: parent
                radius: height / 2
                color: Theme.transferTrack
            }

            Rectangle {
                visible: !card.barIndeterminate
                anchors.left: parent.left
                height: parent.height
                width: parent.width * bar.value
                radius: height / 2
                color: Theme.transferAccent
            }

            // Something runs, nobody knows how far: a stretch that sweeps
            // across in the reading direction.
            Rectangle {
                id: sweep

                visible: card.barIndeterminate
                height: parent.height
                width: parent.width * 0.4
                radius: height / 2
                color: Theme.transferAccent

                NumberAnimation on x {
                    running: sweep.visible
                    loops: Animation.Infinite
                    duration: 1200
                    from: Ui.rightToLeft ? bar.width : -sweep.width
                    to: Ui.rightToLeft ? -sweep.width : bar.width
                }
            }
        }

        RowLayout {
            visible: card.progressText !== "" || card.durationText !== "" || card.throughputText !== ""
            Layout.fillWidth: true
            spacing: Theme.spacingS

            FixedText {
                objectName: "trayProgressText:" + card.jobId
                content: card.progressText
            }

            Icon {
                visible: card.durationText !== ""
                name: "timer"
                size: Theme.iconSizeSmall
                color: Theme.colors.onSurfaceVariant
            }

            FixedText {
                objectName: "trayDuration:" + card.jobId
                content: card.durationText
            }

            FixedText {
                objectName: "trayThroughput:" + card.jobId
                Layout.leftMargin: card.durationText !== "" ? Theme.trayStatusGap - Theme.spacingS : 0
                content: card.throughputText
            }

            Item {
                Layout.fillWidth: true
            }
        }

        PlainText {
            id: failure

            objectName: "trayFailure:" + card.jobId
            visible: failure.content !== ""
            Layout.fillWidth: true
            content: card.progress.failureMessage
            color: Theme.colors.error
            font.pixelSize: Theme.fontSmall
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }

        Row {
            visible: card.shareCode !== ""
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingS

            CodeActionButton {
                objectName: "trayCopy:" + card.jobId
                iconName: "content_copy"
                text: card.strings ? card.strings.actionCopy : ""
                subject: card.subject
                onClicked: card.tray.copyCode(card.index)
            }

            CodeActionButton {
                objectName: "trayShare:" + card.jobId
                iconName: "share"
                text: card.strings ? card.strings.actionShare : ""
                subject: card.subject
                onClicked: card.tray.shareCode(card.index)
            }

            CodeActionButton {
                objectName: "trayQr:" + card.jobId
                iconName: "qr_code"
                text: card.strings ? card.strings.trayQr : ""
                subject: card.subject
                onClicked: card.tray.showCodeQr(card.index)
            }
        }
    }
}
