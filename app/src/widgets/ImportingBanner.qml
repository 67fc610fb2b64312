import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// While files are imported: a full-width band in the primary container
// colour, a thin primary line above and below, the text and a running bar.
Rectangle {
    id: banner

    objectName: "importingBanner"
    implicitHeight: content.implicitHeight + 2 * Theme.spacingM
    color: Theme.colors.primaryContainer
    Accessible.role: Accessible.StatusBar
    Accessible.name: message.text

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Theme.colors.primary
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.colors.primary
    }

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.leftMargin: Theme.spacingL
        anchors.rightMargin: Theme.spacingL
        anchors.topMargin: Theme.spacingM
        anchors.bottomMargin: Theme.spacingM
        spacing: Theme.spacingS

        Label {
            id: message

            objectName: "importingText"
            Layout.fillWidth: true
            text: Ui.strings ? Ui.strings.snackImportingFiles : ""
            color: Theme.colors.onPrimaryContainer
            wrapMode: Text.Wrap
        }

        ProgressBar {
            objectName: "importingProgress"
            Layout.fillWidth: true
            indeterminate: true
        }
    }
}
