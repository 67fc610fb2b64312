#include "models/group_destination.h"

#include <QRegularExpression>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "utilities/errors.h"
#include "utilities/json_text.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

// The stored form of a member and of a group, listed once for the tree and
// for the text, so the two cannot drift apart.
template <typename Out>
void memberFields(const GroupMember& m, Out& out) {
    out.text("id", m.id);
    out.text("name", m.name);
    out.text("role", groupMemberRoleWireName(m.role));
    out.integer("deviceCount", m.deviceCount);
    // Left out when empty, so what is written can be read back.
    out.optionalText("deviceId", m.deviceId);
    out.optionalText("platform", m.platform);
    out.optionalText("identity", m.identity);
    out.optionalText("inviteStatus", m.inviteStatus);
}

template <typename Out>
void groupFields(const GroupDestination& g, Out& out) {
    out.text("id", g.id);
    out.text("name", g.name);
    out.text("type", groupDestinationTypeWireName(g.type));
    out.integer("createdAt", g.createdAt);
    out.records("members", g.members, [](const GroupMember& m, Out& o) { memberFields(m, o); });
    out.text("sendPolicy", groupSendPolicyWireName(g.sendPolicy));
    if (g.checkpoint) {
        out.stored("checkpoint", *g.checkpoint);
    }
}

GroupDestination readGroupItem(const Json& item) {
    return GroupDestination::fromJson(requireObjectItem(item, "groups[]", JsonFailure::typed()));
}

Json parseGroupList(const QString& text) {
    Json list = parseJson(text.toUtf8());
    if (!list.is_array()) {
        throw FormatException(QStringLiteral("Group destinations JSON was not a list"));
    }
    return list;
}

}  // namespace

QString groupDestinationTypeWireName(GroupDestinationType) {
    return QLatin1String(kGroupTypeEqualGroup);
}

QString groupMemberRoleWireName(GroupMemberRole role) {
    return QLatin1String(role == GroupMemberRole::owner ? "owner" : "member");
}

GroupDestinationType groupDestinationTypeFromWireName(const QString& text) {
    if (text == QLatin1String(kGroupTypeEqualGroup)) {
        return GroupDestinationType::equalGroup;
    }
    throw FormatException(QStringLiteral("Unknown group destination type: ") + text);
}

GroupMemberRole groupMemberRoleFromWireName(const QString& text) {
    if (text == QLatin1String("owner")) {
        return GroupMemberRole::owner;
    }
    if (text == QLatin1String("member")) {
        return GroupMemberRole::member;
    }
    throw FormatException(QStringLiteral("Unknown group member role: ") + text);
}

GroupSendPolicy groupSendPolicyFromWireName(const QString& text) {
    if (text == QLatin1String(kGroupSendPolicyOpen)) {
        return GroupSendPolicy::open;
    }
    if (text == QLatin1String(kGroupSendPolicyBroadcast)) {
        return GroupSendPolicy::broadcast;
    }
    throw FormatException(QStringLiteral("Unknown group send policy: ") + text);
}

QString groupDestinationTypeLogText(GroupDestinationType) {
    return QStringLiteral("GroupDestinationType.equalGroup");
}

QString groupMemberRoleLogText(GroupMemberRole role) {
    return QStringLiteral("GroupMemberRole.") + groupMemberRoleWireName(role);
}

QString groupSendPolicyLogText(GroupSendPolicy policy) {
    return QStringLiteral("GroupSendPolicy.") + groupSendPolicyWireName(policy);
}

Json GroupMember::toJson() const {
    Json j = jsonObject(8);
    JsonTreeFields out{j};
    memberFields(*this, out);
    return j;
}

GroupMember GroupMember::fromJson(const Json& map) {
    GroupMember m;
    m.id = requireNonEmptyString(map, "id");
    m.name = requireNonEmptyString(map, "name");
    m.role = groupMemberRoleFromWireName(requireNonEmptyString(map, "role"));
    m.deviceCount = requireInt(map, "deviceCount");
    m.deviceId = optionalNonEmptyString(map, "deviceId");
    m.platform = optionalNonEmptyString(map, "platform");
    m.identity = optionalNonEmptyString(map, "identity");
    m.inviteStatus = optionalNonEmptyString(map, "inviteStatus");
    return m;
}

GroupMember syntheticGroupOwner(qint64 deviceCount) {
    GroupMember owner;
    owner.id = QLatin1String(kLocalOwnerMemberId);
    owner.name = QLatin1String(kThisDeviceName);
    owner.role = GroupMemberRole::owner;
    owner.deviceCount = deviceCount;
    return owner;
}

Json GroupDestination::toJson() const {
    Json j = jsonObject(7);
    JsonTreeFields out{j};
    groupFields(*this, out);
    return j;
}

void GroupDestination::writeJson(CompactJsonWriter& w) const {
    w.beginObject();
    JsonTextFields out{w};
    groupFields(*this, out);
    w.endObject();
}

bool GroupDestination::readsBack() const {
    // Every optional text is left out when empty and the enums are written
    // by their wire names, so only an empty required text fails the reader.
    const auto readable = [](const GroupMember& m) { return !m.id.isEmpty() && !m.name.isEmpty(); };
    return !id.isEmpty() && !name.isEmpty() && std::all_of(members.begin(), members.end(), readable);
}

namespace {

GroupDestination readWithoutCheckpoint(const Json& map) {
    GroupDestination g;
    if (const Json* list = jsonMember(map, "members"); list && !list->is_null()) {
        if (!list->is_array()) {
            throw FormatException(QStringLiteral("Group members are invalid"));
        }
        for (const Json& item : *list) {
            g.members.append(
                GroupMember::fromJson(requireObjectItem(item, "members[]", JsonFailure::typed())));
        }
    }
    g.id = requireNonEmptyString(map, "id");
    g.name = requireNonEmptyString(map, "name");
    g.type = groupDestinationTypeFromWireName(requireString(map, "type"));
    g.createdAt = requireInt(map, "createdAt");
    if (g.members.isEmpty()) {
        g.members.append(syntheticGroupOwner(optionalInt(map, "deviceCount").value_or(1)));
    }
    // Lenient on purpose: a policy this build does not know opens the group
    // rather than hiding it.
    const Json* policy = jsonMember(map, "sendPolicy");
    g.sendPolicy =
        policy && policy->is_string() && jsonText(*policy) == QLatin1String(kGroupSendPolicyBroadcast)
            ? GroupSendPolicy::broadcast
            : GroupSendPolicy::open;
    return g;
}

}  // namespace

GroupDestination GroupDestination::fromJson(const Json& map) {
    GroupDestination g = readWithoutCheckpoint(map);
    if (const Json* checkpoint = jsonMember(map, "checkpoint"); checkpoint && checkpoint->is_object()) {
        g.checkpoint = *checkpoint;
    }
    return g;
}

void GroupDestination::checkReadable(const Json& map) {
    (void)readWithoutCheckpoint(map);
}

GroupDestination GroupDestination::equalGroup(qint64 createdAt, QString id, QString name,
                                              GroupSendPolicy sendPolicy,
                                              std::optional<QList<GroupMember>> members) {
    GroupDestination g;
    g.id = std::move(id);
    g.name = std::move(name);
    g.createdAt = createdAt;
    g.members = members ? std::move(*members) : QList<GroupMember>{syntheticGroupOwner()};
    g.sendPolicy = sendPolicy;
    return g;
}

GroupDestination GroupDestination::copyWith(std::optional<StoredCheckpoint> newCheckpoint,
                                            std::optional<QList<GroupMember>> newMembers,
                                            std::optional<QString> newName,
                                            std::optional<GroupSendPolicy> newSendPolicy) const {
    GroupDestination g = *this;
    if (newCheckpoint) {
        g.checkpoint = std::move(newCheckpoint);
    }
    if (newMembers) {
        g.members = std::move(*newMembers);
    }
    if (newName) {
        g.name = std::move(*newName);
    }
    if (newSendPolicy) {
        g.sendPolicy = *newSendPolicy;
    }
    return g;
}

QList<GroupDestination> parseGroupDestinations(const QString& text) {
    QList<GroupDestination> groups;
    for (const Json& item : parseGroupList(text)) {
        groups.append(readGroupItem(item));
    }
    return groups;
}

QCoro::Task<QList<GroupDestination>> decodeGroupDestinationsInBackground(QString text) {
    co_return co_await safeCompute(&parseGroupDestinations, std::move(text),
                                   QStringLiteral("parseGroupDestinations"));
}

StoredGroupDestinations readStoredGroupDestinations(const QString& text) {
    StoredGroupDestinations stored;
    qsizetype index = 0;
    for (const Json& item : parseGroupList(text)) {
        try {
            stored.groups.append(readGroupItem(item));
        } catch (const KovraException& e) {
            stored.unreadable.append(QString::number(index) + QStringLiteral(": ") + e.message());
        }
        ++index;
    }
    return stored;
}

GroupOwnerIdentity groupOwnerIdentity(QString deviceId, QString name, QString identityPublicKey) {
    return GroupOwnerIdentity{std::move(deviceId), std::move(name), QString::fromUtf8(build::kPlatform),
                              std::move(identityPublicKey)};
}

bool isKovraId(const QString& name) {
    static const QRegularExpression idLike(QStringLiteral("^[A-Za-z0-9_\\-]+$"));
    return name.size() >= 12 && idLike.match(name).hasMatch();
}

QString safeDisplayName(const QString& name) {
    return isKovraId(name) ? QStringLiteral("Unknown device \u2022 ") + name : name;
}

bool isSyntheticOwner(const GroupMember& member) {
    return member.role == GroupMemberRole::owner && (!member.deviceId || member.deviceId->isEmpty());
}

bool isLocalOwnerById(const GroupDestination& group, const QString& deviceId) {
    for (const GroupMember& member : group.members) {
        if (member.deviceId == deviceId) {
            return member.role == GroupMemberRole::owner;
        }
    }
    return std::any_of(group.members.cbegin(), group.members.cend(), isSyntheticOwner);
}

std::optional<GroupMember> localMemberById(const GroupDestination& group, const GroupOwnerIdentity& identity) {
    for (const GroupMember& member : group.members) {
        if (member.deviceId == identity.deviceId) {
            return member;
        }
    }
    const auto present = [](const std::optional<QString>& text) { return text && !text->isEmpty(); };
    for (const GroupMember& member : group.members) {
        if (isSyntheticOwner(member)) {
            GroupMember self = member;
            self.name = identity.name;
            self.deviceId = identity.deviceId;
            self.platform = present(member.platform) ? *member.platform : identity.platform;
            self.identity = present(member.identity) ? *member.identity : identity.identityPublicKey;
            return self;
        }
    }
    return std::nullopt;
}

}  // namespace kovra
