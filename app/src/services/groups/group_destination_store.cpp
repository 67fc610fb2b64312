#include "services/groups/group_destination_store.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "services/device/preferences.h"
#include "utilities/base64url.h"
#include "utilities/json_text.h"
#include "utilities/logging.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

std::optional<QString> nonEmpty(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? text : std::nullopt;
}

// Each device's first member in the fallback group, found in one pass rather
// than searched for once per checkpoint member.
QHash<QString, const GroupMember*> firstMemberByDevice(const std::optional<GroupDestination>& fallbackGroup) {
    QHash<QString, const GroupMember*> first;
    if (!fallbackGroup) {
        return first;
    }
    first.reserve(fallbackGroup->members.size());
    for (const GroupMember& m : fallbackGroup->members) {
        if (m.deviceId && !first.contains(*m.deviceId)) {
            first.insert(*m.deviceId, &m);
        }
    }
    return first;
}

// Why load would refuse the group as save writes it, if it would; the
// reader itself gives the reason.
std::optional<QString> readBackFailure(const GroupDestination& g) {
    if (g.readsBack()) {
        return std::nullopt;
    }
    try {
        GroupDestination::checkReadable(g.toJson());
    } catch (const KovraException& e) {
        return e.message();
    }
    return std::nullopt;
}

}  // namespace

GroupDestinationStore::GroupDestinationStore(IdFactory idFactory, NowMs clock,
                                             platform::PreferencesStore* preferences)
    : _idFactory(idFactory ? std::move(idFactory) : [] { return QStringLiteral("group-") + randomToken(); }),
      _clock(clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); }),
      _preferencesOverride(preferences) {}

platform::PreferencesStore& GroupDestinationStore::_preferences() const {
    return _preferencesOverride ? *_preferencesOverride : preferences();
}

QCoro::Task<QList<GroupDestination>> GroupDestinationStore::load() {
    xPrint(QStringLiteral("GroupDestinationStore: load"));
    const std::optional<QString> text = _preferences().getString(QLatin1String(kGroupDestinationsKey));
    if (!text || text->trimmed().isEmpty()) {
        co_return {};
    }
    StoredGroupDestinations stored =
        co_await safeCompute(&readStoredGroupDestinations, *text, QStringLiteral("parseGroupDestinations"));
    for (const QString& reason : std::as_const(stored.unreadable)) {
        xPrint(QStringLiteral("GroupDestinationStore: load: skipped unreadable group ") + reason);
    }
    std::stable_sort(stored.groups.begin(), stored.groups.end(),
                     [](const GroupDestination& a, const GroupDestination& b) {
                         return a.name.toLower() < b.name.toLower();
                     });
    co_return std::move(stored.groups);
}

void GroupDestinationStore::save(const QList<GroupDestination>& groups) {
    xPrint(QStringLiteral("GroupDestinationStore: save: groups=%1").arg(groups.size()));
    // Written as text straight away: the same bytes as the list's tree would
    // give, without building one around each group's stored checkpoint.
    CompactJsonWriter list;
    list.beginArray();
    for (const GroupDestination& g : groups) {
        // Stored text that load would refuse is kept out, so a group built
        // from bad input cannot take the others down with it.
        if (const std::optional<QString> failure = readBackFailure(g)) {
            xPrint(QStringLiteral("GroupDestinationStore: save: skipped unreadable group %1: %2")
                       .arg(g.id, *failure));
            continue;
        }
        g.writeJson(list);
    }
    list.endArray();
    _preferences().setString(QLatin1String(kGroupDestinationsKey), QString::fromStdString(list.text()));
}

GroupDestination GroupDestinationStore::newEqualGroup(QString name, std::optional<GroupMember> owner,
                                                      GroupSendPolicy sendPolicy) {
    xPrint(QStringLiteral("GroupDestinationStore: newEqualGroup: name=%1 owner=%2 sendPolicy=%3")
               .arg(name, owner ? owner->name : QStringLiteral("null"), groupSendPolicyWireName(sendPolicy)));
    std::optional<QList<GroupMember>> members;
    if (owner) {
        members = QList<GroupMember>{std::move(*owner)};
    }
    return GroupDestination::equalGroup(_clock(), _idFactory(), std::move(name), sendPolicy,
                                        std::move(members));
}

GroupMember GroupDestinationStore::newOwnerDevice(QString ownDeviceId, QString ownIdentityKey,
                                                  QString ownName) {
    const QString platform = QString::fromUtf8(build::kPlatform);
    xPrint(QStringLiteral("GroupDestinationStore: newOwnerDevice: name=%1 deviceId=%2 platform=%3")
               .arg(ownName, ownDeviceId, platform));
    GroupMember m;
    m.id = QLatin1String(kLocalOwnerMemberId);
    m.name = std::move(ownName);
    m.role = GroupMemberRole::owner;
    m.deviceCount = 1;
    m.deviceId = std::move(ownDeviceId);
    m.platform = platform;
    m.identity = std::move(ownIdentityKey);
    return m;
}

GroupMember GroupDestinationStore::newDeviceMember(QString deviceId, QString identityKey, QString name,
                                                   QString platform) {
    xPrint(QStringLiteral("GroupDestinationStore: newDeviceMember: name=%1 deviceId=%2 platform=%3")
               .arg(name, deviceId, platform));
    GroupMember m;
    m.id = QStringLiteral("mem_") + randomToken();
    m.name = std::move(name);
    m.role = GroupMemberRole::member;
    m.deviceCount = 1;
    m.deviceId = std::move(deviceId);
    m.platform = std::move(platform);
    m.identity = std::move(identityKey);
    return m;
}

GroupDestination GroupDestinationStore::groupFromCheckpoint(
    const GroupCheckpoint& checkpoint, const QString& ownDeviceId, const QString& ownName,
    const QString& groupName, const std::optional<GroupDestination>& fallbackGroup) {
    const QHash<QString, const GroupMember*> previous = firstMemberByDevice(fallbackGroup);
    QList<GroupMember> members;
    members.reserve(checkpoint.members.size());
    for (const GroupCheckpointMember& entry : checkpoint.members) {
        if (std::optional<GroupMember> m =
                _memberFromCheckpoint(entry, ownDeviceId, ownName, previous.value(entry.deviceId))) {
            members.append(std::move(*m));
        }
    }
    GroupDestination g;
    g.id = checkpoint.scopeId;
    g.name = groupName;
    g.createdAt = fallbackGroup ? fallbackGroup->createdAt : checkpoint.createdAt;
    g.members = std::move(members);
    g.sendPolicy = groupSendPolicyFromWireName(checkpoint.sendPolicy);
    g.checkpoint = StoredCheckpoint(checkpoint);
    return g;
}

std::optional<GroupMember> GroupDestinationStore::_memberFromCheckpoint(const GroupCheckpointMember& entry,
                                                                        const QString& ownDeviceId,
                                                                        const QString& ownName,
                                                                        const GroupMember* previous) const {
    // A local member needs both to be stored and addressed.
    if (entry.deviceId.isEmpty() || entry.identityKey.isEmpty()) {
        xPrint(
            QStringLiteral("GroupDestinationStore: groupFromCheckpoint: skipped member without %1: "
                           "deviceId=%2")
                .arg(entry.deviceId.isEmpty() ? QStringLiteral("device id") : QStringLiteral("identity key"),
                     entry.deviceId));
        return std::nullopt;
    }
    const bool self = entry.deviceId == ownDeviceId;
    const std::optional<QString> displayName = nonEmpty(entry.displayName);

    GroupMember m;
    if (previous) {
        m.id = previous->id;
    } else {
        m.id = self ? QString::fromLatin1(kLocalSelfMemberId) : QStringLiteral("mem_") + entry.deviceId;
    }
    if (self) {
        m.name =
            displayName ? *displayName : (ownName.isEmpty() ? QString::fromLatin1(kThisDeviceName) : ownName);
    } else if (displayName) {
        m.name = *displayName;
    } else {
        m.name = previous ? previous->name : entry.deviceId;
    }
    m.role = entry.isOwner() ? GroupMemberRole::owner : GroupMemberRole::member;
    m.deviceCount = previous ? previous->deviceCount : 1;
    m.deviceId = entry.deviceId;
    m.platform = nonEmpty(entry.platform);
    if (!m.platform && previous) {
        m.platform = nonEmpty(previous->platform);
    }
    m.identity = entry.identityKey;
    m.inviteStatus = previous ? previous->inviteStatus : std::nullopt;
    return m;
}

}  // namespace kovra
