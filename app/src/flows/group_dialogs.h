#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "models/group_destination.h"
#include "models/group_send_policy.h"

namespace kovra {

// One device that may be added to a group.
struct DeviceMemberCandidate {
    QString deviceId;
    QString name;
    QString platform;
    QString identityKey;  // base64url Ed25519 public key
    QString sourceLabel;  // "Current device", "Cloud favorite" or "LAN device"

    bool operator==(const DeviceMemberCandidate&) const = default;
};

struct NewGroupAnswer {
    QString name;  // trimmed, never empty
    GroupSendPolicy sendPolicy = GroupSendPolicy::open;
};

// The group dialogs a group flow opens and awaits. Each answers none when it
// was closed without one of its buttons (or went away with its screen),
// which every caller treats as Cancel. None of them changes stored data.
class GroupDialogs {
public:
    virtual ~GroupDialogs() = default;

    virtual QCoro::Task<std::optional<NewGroupAnswer>> askNewGroup() = 0;
    // The devices nearby, the favourites and this device, minus `excludedDeviceIds`.
    virtual QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> askAddMembers(
        QSet<QString> excludedDeviceIds) = 0;
    // The edited group; read-only unless `canManage`.
    virtual QCoro::Task<std::optional<GroupDestination>> askEditGroup(GroupDestination group, bool canManage) = 0;
    // The reason, possibly empty.
    virtual QCoro::Task<std::optional<QString>> askRemoveDevice(QString memberName) = 0;
    virtual QCoro::Task<std::optional<QString>> askLeaveGroup(QString groupName) = 0;
    // True: confirmed; false: Cancel.
    virtual QCoro::Task<std::optional<bool>> askDeleteGroup(QString groupName) = 0;
    // The typed text, untrimmed.
    virtual QCoro::Task<std::optional<QString>> askGroupMessage(QString groupName) = 0;
    // The group to send to; `prekeyAvailability` maps device id to whether it
    // has a usable prekey.
    virtual QCoro::Task<std::optional<GroupDestination>> askChooseGroup(QList<GroupDestination> groups,
                                                                        QString ownDeviceId,
                                                                        QHash<QString, bool> prekeyAvailability) = 0;
};

}  // namespace kovra
