#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

#include "models/group_checkpoint.h"
#include "models/group_destination.h"

namespace kovra {

class AppLocalizations;

// A name's initials for an avatar: the first user-perceived character of the
// trimmed name in upper case (a whole emoji or a letter with its marks), "?"
// for a blank name.
QString groupInitials(const QString& name);

// The right to manage (and delete) the group: only once this device is known.
bool canManageGroup(const GroupDestination& group, const std::optional<GroupOwnerIdentity>& identity);
bool canLeaveGroup(const GroupDestination& group, const std::optional<GroupOwnerIdentity>& identity);

// What the detail panel knows of this device when it draws the members.
struct MemberContext {
    std::optional<QString> ownDeviceId;  // none before the services load
    std::optional<QString> ownDeviceName;
    std::optional<QString> ownPlatform;
    QHash<QString, bool> prekeyAvailability;
    bool canManage = false;
};

enum class MemberAction { reinvite, makeOwner, makeMember, remove };

inline constexpr double kMemberWithoutPrekeyOpacity = 0.45;

bool isLocalMember(const GroupMember& member, const MemberContext& context);
bool hasPublishedPrekey(const GroupMember& member, const MemberContext& context);
bool canRemoveMember(const GroupMember& member, const MemberContext& context);
bool memberActionsOffered(const GroupMember& member, const MemberContext& context);
// This device first, then owners, then by lower-cased name.
QList<GroupMember> orderedMembers(const QList<GroupMember>& members, const MemberContext& context);
QString memberName(const GroupMember& member, const MemberContext& context, const AppLocalizations& strings);
QString memberSubtitle(const GroupMember& member, const MemberContext& context,
                       const AppLocalizations& strings);
QString memberTrailing(const GroupMember& member, const MemberContext& context,
                       const AppLocalizations& strings);
// The menu of a member row, in menu order; empty when no menu is offered.
QList<MemberAction> memberActions(const GroupMember& member, const MemberContext& context);
double memberOpacity(const GroupMember& member, const MemberContext& context);

// What the checkpoint badge shows of a stored checkpoint: "No checkpoint",
// else the epoch when one is known, and the hash prefix once the readable
// checkpoint's hash is computed.
struct GroupCheckpointBadge {
    bool stored = false;
    std::optional<qint64> epoch;
    std::optional<GroupCheckpoint> checkpoint;  // read; its hash is shown
};
GroupCheckpointBadge groupCheckpointBadge(const std::optional<StoredCheckpoint>& stored);
// The first eight characters of a checkpoint hash, all of a shorter one.
QString checkpointHashPrefix(const QString& hash);

}  // namespace kovra
