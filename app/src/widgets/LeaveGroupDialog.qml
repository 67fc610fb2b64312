import QtQuick
import Kovra

// Leaving a group, with an optional reason.
GroupReasonDialog {
    property string groupName: ""

    objectName: "leaveGroupDialog"
    title: Ui.strings ? Ui.strings.dialogLeaveGroupTitle : ""
    body: Ui.strings ? Ui.strings.dialogLeaveGroupBody(groupName) : ""
    confirmText: Ui.strings ? Ui.strings.actionLeave : ""
}
