import QtQuick
import Kovra

// Removing a member from a group, with an optional reason.
GroupReasonDialog {
    property string memberName: ""

    objectName: "removeDeviceDialog"
    title: Ui.strings ? Ui.strings.dialogRemoveDeviceTitle : ""
    body: Ui.strings ? Ui.strings.dialogRemoveDeviceBody(memberName) : ""
    confirmText: Ui.strings ? Ui.strings.actionRemove : ""
}
