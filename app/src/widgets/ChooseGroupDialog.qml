pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kovra

// The group to send to. A group whose other members cannot receive yet is
// shown but cannot be chosen. Choosing answers through the model; Cancel,
// Escape and a press outside answer nothing.
KovraDialog {
    id: dialog

    required property ChooseGroupModel form

    objectName: "chooseGroupDialog"
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    title: Ui.strings ? Ui.strings.dialogSendToGroupTitle : ""
    header: GroupDialogTitle {
        content: dialog.title
    }
    defaultButton: cancelButton

    Item {
        anchors.fill: parent
        implicitHeight: Math.min(480, column.implicitHeight)

        Flickable {
            id: list

            objectName: "groupList"
            anchors.fill: parent
            contentHeight: column.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            LayoutMirroring.enabled: Ui.rightToLeft
            LayoutMirroring.childrenInherit: true
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: column

                width: list.width

                Repeater {
                    model: dialog.form

                    delegate: ItemDelegate {
                        id: row

                        required property int index
                        required property string groupId
                        required property string name
                        required property string initials
                        required property int recipients
                        required property bool reachable
                        readonly property string subtitle: Ui.strings
                        ? (row.recipients > 0 ? Ui.strings.recipientCount(row.recipients) : Ui.strings.groupNoOtherDevicesReady)
                        : ""

                        objectName: "group:" + row.groupId
                        focusPolicy: Qt.StrongFocus
                        width: column.width
                        enabled: row.reachable
                        opacity: row.reachable ? 1 : 0.45
                        text: row.name
                        Accessible.name: row.name
                        Accessible.description: row.subtitle
                        onClicked: dialog.form.choose(row.index)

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

                                Label {
                                    objectName: "groupSubtitle:" + row.groupId
                                    Layout.fillWidth: true
                                    text: row.subtitle
                                    color: Theme.colors.onSurfaceVariant
                                    font.pixelSize: Theme.fontSmall
                                    elide: Text.ElideRight
                                    horizontalAlignment: Text.AlignLeft
                                }
                            }

                            Icon {
                                name: "chevron_right"
                                mirrored: Ui.rightToLeft
                                color: Theme.colors.onSurfaceVariant
                            }
                        }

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
            id: cancelButton

            objectName: "cancelButton"
            text: Ui.strings ? Ui.strings.actionCancel : ""
            flat: true
            onClicked: dialog.form.cancel()
        }
    }

    Connections {
        function onFinished(result) {
            dialog.done(result);
        }

        target: dialog.form
    }
}
