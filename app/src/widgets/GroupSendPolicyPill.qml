import QtQuick
import Kovra

// Who may send to a group: everyone (green) or its owners (blue).
ModePill {
    // The policy's stored name, "open" or "broadcast".
    required property string policy

    readonly property bool ownersOnly: policy === "broadcast"

    objectName: "groupSendPolicyPill"
    tint: ownersOnly ? Theme.modeBlue : Theme.modeGreen
    text: !Ui.strings ? "" : ownersOnly ? Ui.strings.groupModeOwnerManaged : Ui.strings.groupModeEveryoneCanSend
}
