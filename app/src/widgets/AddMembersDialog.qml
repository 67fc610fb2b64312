pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kovra

// The devices that can join a group, to tick: this device, the favourites
// and the devices nearby. Only one with a published prekey can be ticked.
// Add answers through the model; Cancel, Escape and a press outside answer
// nothing.
KovraDialog {
    id: dialog

    required property AddMembersModel form

    objectName: "addMembersDialog"
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    title: Ui.strings ? Ui.strings.dialogAddDevicesTitle : ""
    defaultButton: searchButton

    Binding {
        target: dialog.form
        property: "strings"
        value: Ui.strings
    }

    header: Item {
        implicitHeight: titleRow.implicitHeight + 24

        RowLayout {
            id: titleRow

            LayoutMirroring.enabled: Ui.rightToLeft
            LayoutMirroring.childrenInherit: true
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: Theme.spacingM
            anchors.leftMargin: 24
            anchors.rightMargin: Theme.spacingS
            spacing: Theme.spacingS

            Label {
                Layout.fillWidth: true
                text: dialog.title
                font.pixelSize: Theme.fontTitle
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }

            KovraButton {
                id: searchButton

                objectName: "searchLanButton"
                flat: true
                text: Ui.strings ? Ui.strings.dialogSearchLan : ""
                ToolTip.text: searchButton.text
                ToolTip.visible: searchButton.hovered
                ToolTip.delay: 500
                onClicked: dialog.form.searchLan()

                contentItem: Item {
                    implicitWidth: Theme.iconSize
                    implicitHeight: Theme.iconSize

                    Icon {
                        anchors.centerIn: parent
                        name: "refresh"
                        color: searchButton.Material.accentColor
                    }
                }
            }
        }
    }

    Item {
        anchors.fill: parent
        implicitHeight: Math.min(520, (dialog.form ? dialog.form.count : 0) > 0 ? column.implicitHeight
        : empty.implicitHeight)
        LayoutMirroring.enabled: Ui.rightToLeft
        LayoutMirroring.childrenInherit: true

        Label {
            id: empty

            objectName: "noDevicesText"
            anchors.centerIn: parent
            width: parent.width
            visible: (dialog.form ? dialog.form.count : 0) === 0
            text: Ui.strings ? Ui.strings.dialogNoDevicesToAdd : ""
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        Flickable {
            id: list

            objectName: "candidateList"
            anchors.fill: parent
            visible: (dialog.form ? dialog.form.count : 0) > 0
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: column

                width: list.width

                Repeater {
                    model: dialog.form

                    delegate: CheckDelegate {
                        id: row

                        required property int index
                        required property string deviceId
                        required property string name
                        required property string initials
                        required property string subtitle
                        required property bool hasPrekey
                        required property bool selected

                        objectName: "candidate:" + row.deviceId
                    focusPolicy: Qt.StrongFocus
                        width: column.width
                        enabled: row.hasPrekey
                        opacity: row.hasPrekey ? 1 : 0.45
                        // The model keeps the selection; a click asks it.
                        checkable: false
                        checked: row.selected
                        text: row.name
                        Accessible.name: row.name
                        Accessible.description: row.subtitle
                        onClicked: dialog.form.toggle(row.index)

                        contentItem: RowLayout {
                            spacing: Theme.spacingM

                            GroupAvatar {
                                initials: row.initials
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0

                                PlainText {
                                    Layout.fillWidth: true
                                    content: row.name
                                    font.pixelSize: Theme.fontTitleMedium
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }

                                PlainText {
                                    Layout.fillWidth: true
                                    content: row.subtitle
                                    color: Theme.colors.onSurfaceVariant
                                    font.pixelSize: Theme.fontSmall
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                            }

                            // Room for the box the style draws at the row's end.
                            Item {
                                implicitWidth: row.indicator ? row.indicator.width : 0
                            }
                        }

                        // The divider between neighbours.
                        Rectangle {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 1
                            visible: row.index < (dialog.form ? dialog.form.count : 0) - 1
                            color: Theme.colors.outlineVariant
                        }

                        FocusRing {
                            target: row
                            shown: row.visualFocus
                            // Inside the row: the list clips whatever lies outside it.
                            leftInset: Theme.focusRingWidth
                            topInset: Theme.focusRingWidth
                            rightInset: Theme.focusRingWidth
                            bottomInset: Theme.focusRingWidth
                        }

                        ButtonActivation {
                            button: row
                        }
                    }
                }
            }
        }
    }

    footer: GroupDialogButtons {
        KovraButton {
            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.form.cancel()
        }

        FilledButton {
            objectName: "addButton"
            text: Ui.strings ? Ui.strings.actionAdd : ""
            enabled: dialog.form ? dialog.form.hasSelection : false
            onClicked: dialog.form.add()
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.form
    }
}
