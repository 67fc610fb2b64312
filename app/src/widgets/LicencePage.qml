import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The licences of what the program is made with, each package once: its
// name, and its text when chosen. A page of its own with no route name; its
// back arrow returns to the screen below.
KovraScaffold {
    id: page

    required property LicencePageModel controller

    objectName: "licencePage"
    title: Ui.strings ? Ui.strings.aboutLicenses : ""
    hideMenu: true
    hasOnBack: true
    onBack: Ui.navigator.pop()

    body: ListView {
        id: list

        objectName: "licenceList"
        clip: true
        model: page.controller
        keyNavigationEnabled: true
        reuseItems: false

        header: ColumnLayout {
            id: head

            // Set from the page: a list's header sees nothing outside it.
            property string versionText: ""

            width: ListView.view ? ListView.view.width : 0
            spacing: Theme.spacingS

            KovraLogo {
                objectName: "licenceLogo"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: Theme.spacingXl
                Layout.preferredWidth: Theme.licenceLogo
                Layout.preferredHeight: Theme.licenceLogo
            }

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: Ui.strings ? Ui.strings.appTitle : ""
                font.pixelSize: Theme.fontHeadline
                font.bold: true
            }

            Label {
                objectName: "licenceVersion"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: Theme.spacingL
                text: head.versionText
            }
        }

        Binding {
            target: list.headerItem
            property: "versionText"
            value: Ui.strings ? Ui.strings.aboutVersion(page.controller.version) : ""
            when: list.headerItem !== null
        }

        delegate: Column {
            id: entry

            required property int index
            required property string packageName
            required property string debianPackages
            required property string text
            property bool expanded: false

            width: ListView.view ? ListView.view.width : 0

            ItemDelegate {
                id: row

                objectName: "licence:" + entry.packageName
                width: parent.width
                focusPolicy: Qt.StrongFocus
                text: entry.packageName
                Accessible.name: entry.packageName
                onClicked: entry.expanded = !entry.expanded

                contentItem: RowLayout {
                    spacing: Theme.spacingM

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0

                        Label {
                            Layout.fillWidth: true
                            text: entry.packageName
                            horizontalAlignment: Text.AlignLeft
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                        }

                        Label {
                            Layout.fillWidth: true
                            text: entry.debianPackages
                            horizontalAlignment: Text.AlignLeft
                            font.pixelSize: Theme.fontSmall
                            color: Theme.colors.onSurfaceVariant
                            elide: Text.ElideRight
                        }
                    }

                    Icon {
                        name: entry.expanded ? "expand_less" : "expand_more"
                        color: Theme.colors.onSurfaceVariant
                    }
                }

                // Inside the row: the list clips what reaches past its sides.
                FocusRing {
                    target: row
                    shown: row.visualFocus
                    leftInset: Theme.focusRingWidth
                    topInset: Theme.focusRingWidth
                    rightInset: Theme.focusRingWidth
                    bottomInset: Theme.focusRingWidth
                }

                ButtonActivation {
                    button: row
                }
            }

            TextEdit {
                objectName: "licenceText:" + entry.packageName
                visible: entry.expanded
                width: parent.width
                leftPadding: Theme.spacingL
                rightPadding: Theme.spacingL
                bottomPadding: Theme.spacingL
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.family: "monospace"
                font.pixelSize: Theme.fontSmall
                color: Theme.colors.onSurface
                // Some texts are long: laid out only when shown.
                text: entry.expanded ? entry.text : ""
            }
        }
    }
}
