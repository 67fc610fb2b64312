#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>

#include "models/group_checkpoint.h"
#include "models/group_send_policy.h"
#include "utilities/json_parse.h"

namespace kovra {

class CompactJsonWriter;

// The kinds of group there are; only groups of equals exist so far.
enum class GroupDestinationType { equalGroup };
enum class GroupMemberRole { owner, member };

inline constexpr char kGroupDestinationsKey[] = "kovra_group_destinations";
inline constexpr char kGroupTypeEqualGroup[] = "equal_group";
inline constexpr char kLocalOwnerMemberId[] = "local_owner";
inline constexpr char kLocalSelfMemberId[] = "local_self";
inline constexpr char kThisDeviceName[] = "This device";

// Wire names, and strict readers that refuse any other text with
// FormatException "Unknown group ...: <text>".
QString groupDestinationTypeWireName(GroupDestinationType type);
QString groupMemberRoleWireName(GroupMemberRole role);
GroupDestinationType groupDestinationTypeFromWireName(const QString& text);
GroupMemberRole groupMemberRoleFromWireName(const QString& text);
GroupSendPolicy groupSendPolicyFromWireName(const QString& text);

// Log texts: "GroupSendPolicy.broadcast" and the like.
QString groupDestinationTypeLogText(GroupDestinationType type);
QString groupMemberRoleLogText(GroupMemberRole role);
QString groupSendPolicyLogText(GroupSendPolicy policy);

// One member of a local group. Optional texts are never empty once read;
// the writer leaves an empty one out, so what is written can be read back.
struct GroupMember {
    QString id;
    QString name;
    GroupMemberRole role = GroupMemberRole::member;
    qint64 deviceCount = 1;
    std::optional<QString> deviceId;
    std::optional<QString> platform;
    std::optional<QString> identity;  // base64url Ed25519
    std::optional<QString> inviteStatus;

    Json toJson() const;
    // Empty or missing required texts and empty optional ones raise
    // FormatException "Missing string: <key>".
    static GroupMember fromJson(const Json& map);

    bool operator==(const GroupMember&) const = default;
};

// One local group: a name, its members and, once it has been published, the
// signed checkpoint the members were taken from.
struct GroupDestination {
    QString id;  // the checkpoint's scopeId
    QString name;
    GroupDestinationType type = GroupDestinationType::equalGroup;
    qint64 createdAt = 0;  // ms since the epoch
    QList<GroupMember> members;
    GroupSendPolicy sendPolicy = GroupSendPolicy::open;
    std::optional<StoredCheckpoint> checkpoint;  // always an object when present

    qsizetype memberCount() const { return members.size(); }

    Json toJson() const;
    // The compact text of toJson, written without the tree.
    void writeJson(CompactJsonWriter& out) const;
    // Whether fromJson would take back what toJson writes, without writing
    // it: true exactly when checkReadable(toJson()) raises nothing.
    bool readsBack() const;
    // Members are read first; a group without any gets the one synthetic
    // owner. The send policy is read leniently, a checkpoint that is not an
    // object is dropped.
    static GroupDestination fromJson(const Json& map);
    // Raises what fromJson would, without copying the checkpoint, which
    // never makes a group unreadable.
    static void checkReadable(const Json& map);

    // Without members: the synthetic owner. Never a checkpoint.
    static GroupDestination equalGroup(qint64 createdAt, QString id, QString name, GroupSendPolicy sendPolicy,
                                       std::optional<QList<GroupMember>> members = std::nullopt);

    // Each value given replaces the old one; id, type and createdAt stay, and
    // a checkpoint can be replaced but not removed.
    GroupDestination copyWith(std::optional<StoredCheckpoint> checkpoint = std::nullopt,
                              std::optional<QList<GroupMember>> members = std::nullopt,
                              std::optional<QString> name = std::nullopt,
                              std::optional<GroupSendPolicy> sendPolicy = std::nullopt) const;

    bool operator==(const GroupDestination&) const = default;
};

// The synthetic owner of a group without members: this device.
GroupMember syntheticGroupOwner(qint64 deviceCount = 1);

// The stored list: a JSON array of group objects, read strictly. Anything but
// an array raises FormatException "Group destinations JSON was not a list".
QList<GroupDestination> parseGroupDestinations(const QString& text);
QCoro::Task<QList<GroupDestination>> decodeGroupDestinationsInBackground(QString text);

// The stored list read group by group: a group that breaks the rules is left
// out with its reason, so one bad entry cannot hide every other group. Text
// that is not an array still raises.
struct StoredGroupDestinations {
    QList<GroupDestination> groups;
    QList<QString> unreadable;  // "<index>: <reason>"
};
StoredGroupDestinations readStoredGroupDestinations(const QString& text);

// This device as the owner of groups it creates.
struct GroupOwnerIdentity {
    QString deviceId;
    QString name;
    QString platform;
    QString identityPublicKey;

    bool operator==(const GroupOwnerIdentity&) const = default;
};

// This build's platform as the owner's platform.
GroupOwnerIdentity groupOwnerIdentity(QString deviceId, QString name, QString identityPublicKey);

// An id-like name (12 or more of A-Z, a-z, 0-9, "_" and "-"), as a device id
// shows where no name is known.
bool isKovraId(const QString& name);
// An id-like name as "Unknown device • <name>", any other unchanged.
QString safeDisplayName(const QString& name);

// An owner without a device id: the synthetic owner of a group stored
// without members, which stands for this device.
bool isSyntheticOwner(const GroupMember& member);
// Whether that device is an owner of the group: the first member with its id
// decides; with no such member, a synthetic owner counts as that device.
bool isLocalOwnerById(const GroupDestination& group, const QString& deviceId);
// This device's member of the group: the first with its id, else the
// synthetic owner taken as this device, else none.
std::optional<GroupMember> localMemberById(const GroupDestination& group, const GroupOwnerIdentity& identity);

}  // namespace kovra
