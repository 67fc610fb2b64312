#include "flows/group_sync.h"

#include <QPointer>
#include <QtDebug>
#include <algorithm>

#include "program/app_services.h"
#include "services/cloud/cloud_api_service.h"
#include "services/device/identity_service.h"
#include "services/groups/group_destination_store.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// Acknowledgement failures are of no use in the shared log: they go to the
// developer's console only.
void debugConsole(const QString& line) {
    qInfo().noquote() << line;
}

std::optional<GroupCheckpoint> readCheckpoint(const std::optional<StoredCheckpoint>& stored) {
    if (!stored) {
        return std::nullopt;
    }
    return stored->read();
}

GroupMember withInviteStatus(GroupMember member, const QString& status, const QString& name) {
    member.inviteStatus = status;
    if (!name.isEmpty()) {
        member.name = name;
    }
    return member;
}

void logAuthenticityCheck(const GroupCheckpoint& checkpoint) {
    xPrint(QStringLiteral("GroupsScreen: _isAuthenticCheckpoint: scopeId=") + checkpoint.scopeId);
}

// The stored checkpoint already read, so a refresh reads it only once.
QCoro::Task<bool> isAuthenticAgainst(GroupCheckpoint checkpoint, std::optional<GroupCheckpoint> held) {
    logAuthenticityCheck(checkpoint);
    co_return co_await isAuthenticCheckpoint(std::move(checkpoint), std::move(held));
}

GroupCheckpointAnswer answerOf(const std::optional<GroupCheckpoint>& checkpoint) {
    GroupCheckpointAnswer answer;
    answer.kind = checkpoint ? GroupCheckpointAnswer::Kind::checkpoint : GroupCheckpointAnswer::Kind::none;
    answer.checkpoint = checkpoint;
    return answer;
}

GroupCheckpointAnswer failedAnswer(const std::exception& error) {
    GroupCheckpointAnswer answer;
    const auto* refused = dynamic_cast<const CloudApiException*>(&error);
    answer.kind = refused && refused->statusCode() == 403 ? GroupCheckpointAnswer::Kind::forbidden
                                                          : GroupCheckpointAnswer::Kind::failed;
    answer.error = errorText(error);
    return answer;
}

}  // namespace

QCoro::Task<GroupRefreshAction> refreshOutcome(GroupDestination group, GroupCheckpointAnswer answer) {
    switch (answer.kind) {
        case GroupCheckpointAnswer::Kind::forbidden:
            co_return GroupRefreshAction::drop;
        case GroupCheckpointAnswer::Kind::failed:
            co_return GroupRefreshAction::keep;
        case GroupCheckpointAnswer::Kind::none: {
            const bool published =
                group.checkpoint.has_value() || group.id.startsWith(QLatin1String(kPublishedGroupIdPrefix));
            co_return published ? GroupRefreshAction::drop : GroupRefreshAction::keep;
        }
        case GroupCheckpointAnswer::Kind::checkpoint:
            break;
    }
    if (!answer.checkpoint) {
        co_return GroupRefreshAction::keep;
    }
    const GroupCheckpoint& cloud = *answer.checkpoint;
    // The replacement takes the checkpoint's scope id as its own: another
    // group's checkpoint would turn this group into that one.
    if (cloud.scopeId != group.id) {
        co_return GroupRefreshAction::keep;
    }
    std::optional<GroupCheckpoint> stored;
    try {
        stored = readCheckpoint(group.checkpoint);
    } catch (const std::exception&) {
        logAuthenticityCheck(cloud);
        co_return GroupRefreshAction::keep;  // proves nothing, see isAuthenticCheckpoint
    }
    if (!co_await isAuthenticAgainst(cloud, stored)) {
        co_return GroupRefreshAction::keep;
    }
    co_return !stored || stored->epoch < cloud.epoch ? GroupRefreshAction::replace : GroupRefreshAction::keep;
}

QSet<QString> GroupRefreshOutcome::removedIds() const {
    QSet<QString> ids;
    for (const GroupRefreshChange& change : changes) {
        if (!change.after) {
            ids.insert(change.before.id);
        }
    }
    return ids;
}

AppliedGroups applyRefresh(const QList<GroupDestination>& current, const GroupRefreshOutcome& outcome) {
    AppliedGroups result{current, false};
    for (const GroupRefreshChange& change : outcome.changes) {
        QList<GroupDestination>& groups = result.groups;
        if (change.after) {
            const auto it = std::find(groups.begin(), groups.end(), change.before);
            if (it != groups.end()) {
                *it = *change.after;
                result.changed = true;
            }
            continue;
        }
        const qsizetype removed = groups.removeIf([&](const GroupDestination& g) {
            return g.id == change.before.id && g.checkpoint == change.before.checkpoint;
        });
        result.changed = result.changed || removed > 0;
    }
    return result;
}

AppliedGroups applyDeclines(const QList<GroupDestination>& groups, const QList<GroupInviteDecline>& notices) {
    AppliedGroups result{groups, false};
    for (const GroupInviteDecline& notice : notices) {
        const auto it = std::find_if(result.groups.begin(), result.groups.end(),
                                     [&](const GroupDestination& g) { return g.id == notice.groupId; });
        if (it == result.groups.end()) {
            continue;
        }
        QList<GroupMember> members;
        members.reserve(it->members.size());
        for (const GroupMember& m : std::as_const(it->members)) {
            members.append(
                m.deviceId == notice.deviceId
                    ? withInviteStatus(m, QString::fromLatin1(kInviteStatusDeclined), notice.deviceName)
                    : m);
        }
        if (members != it->members) {
            *it = it->copyWith(std::nullopt, std::move(members));
            result.changed = true;
        }
    }
    return result;
}

AppliedGroups applyAccept(const QList<GroupDestination>& current, const GroupDestination& group) {
    AppliedGroups result{current, true};
    const auto it = std::find_if(result.groups.begin(), result.groups.end(),
                                 [&](const GroupDestination& g) { return g.id == group.id; });
    if (it == result.groups.end()) {
        result.groups.append(group);
        return result;
    }
    const qsizetype at = it - result.groups.begin();
    result.groups[at] = group;
    // Lists stored before accepting replaced could hold the group twice.
    for (qsizetype i = result.groups.size() - 1; i > at; --i) {
        if (result.groups[i].id == group.id) {
            result.groups.removeAt(i);
        }
    }
    return result;
}

QSet<QString> groupIds(const QList<GroupDestination>& groups) {
    QSet<QString> ids;
    for (const GroupDestination& g : groups) {
        ids.insert(g.id);
    }
    return ids;
}

std::optional<GroupInvite> inviteWithId(const QList<GroupInvite>& invites, const QString& messageId) {
    for (const GroupInvite& invite : invites) {
        if (invite.messageId == messageId) {
            return invite;
        }
    }
    return std::nullopt;
}

QList<GroupInvite> withoutInvite(const QList<GroupInvite>& invites, const QString& messageId) {
    QList<GroupInvite> left;
    for (const GroupInvite& invite : invites) {
        if (invite.messageId != messageId) {
            left.append(invite);
        }
    }
    return left;
}

QList<GroupInvite> GroupSync::unanswered(const QList<GroupInvite>& invites) const {
    QList<GroupInvite> left;
    for (const GroupInvite& invite : invites) {
        if (!_answered.contains(invite.messageId)) {
            left.append(invite);
        }
    }
    return left;
}

GroupSync::GroupSync(CloudApiService& api, IdentityService& identity, GroupDestinationStore& store,
                     RecordBuilder buildRecord, OwnName ownName, const Clock& clock, QObject* parent)
    : QObject(parent),
      _api(api),
      _identity(identity),
      _store(store),
      _buildRecord(std::move(buildRecord)),
      _ownName(std::move(ownName)),
      _clock(clock) {}

GroupSync::GroupSync(AppServices& services, GroupDestinationStore& store, QObject* parent)
    : GroupSync(
          services.cloudApi(), services.identity(), store,
          [s = QPointer<AppServices>(&services)]() -> QCoro::Task<SignedDeviceEnvelope> {
              if (!s) {
                  throw StateError(QStringLiteral("Services are gone"));
              }
              return s->buildSignedWanDeviceEnvelope();
          },
          [s = QPointer<AppServices>(&services)] { return s ? s->deviceName() : QString(); }, Clock::system(),
          parent) {}

GroupSync::~GroupSync() = default;

QCoro::Task<GroupRefreshOutcome> GroupSync::refreshStoredGroupCheckpoints(QList<GroupDestination> groups) {
    xPrint(QStringLiteral("GroupsScreen: _refreshStoredGroupCheckpoints"));
    const QPointer<GroupSync> self(this);
    GroupRefreshOutcome outcome;
    const SignedDeviceEnvelope record = co_await _buildRecord();
    if (!self) {
        co_return outcome;
    }
    const ActorProvider actor = fixedActor(record);
    const QString ownId = _identity.deviceId();
    const QString ownName = _ownName();
    for (const GroupDestination& group : std::as_const(groups)) {
        GroupCheckpointAnswer answer;
        try {
            answer = answerOf(co_await _api.getGroupCheckpoint(actor, group.id));
        } catch (const std::exception& e) {
            answer = failedAnswer(e);
        }
        if (!self) {
            co_return outcome;
        }
        if (answer.kind == GroupCheckpointAnswer::Kind::failed) {
            xPrint(QStringLiteral("Group checkpoint refresh failed for %1: %2").arg(group.id, answer.error));
            continue;
        }
        const GroupRefreshAction action = co_await refreshOutcome(group, answer);
        if (action == GroupRefreshAction::drop) {
            outcome.changes.append(GroupRefreshChange{group, std::nullopt});
        } else if (action == GroupRefreshAction::replace) {
            const GroupCheckpoint& cloud = *answer.checkpoint;
            try {
                outcome.changes.append(GroupRefreshChange{
                    group,
                    groupFromCheckpoint(cloud, ownId, ownName, cloud.name.value_or(group.name), group)});
            } catch (const std::exception& e) {
                xPrint(
                    QStringLiteral("Group checkpoint refresh failed for %1: %2").arg(group.id, errorText(e)));
            }
        }
    }
    co_return outcome;
}

QCoro::Task<bool> GroupSync::isAuthenticCheckpoint(GroupCheckpoint checkpoint,
                                                   std::optional<StoredCheckpoint> stored) {
    std::optional<GroupCheckpoint> held;
    try {
        held = readCheckpoint(stored);
    } catch (const std::exception&) {
        logAuthenticityCheck(checkpoint);
        co_return false;
    }
    co_return co_await isAuthenticAgainst(std::move(checkpoint), std::move(held));
}

GroupDestination GroupSync::groupFromCheckpoint(const GroupCheckpoint& checkpoint, const QString& ownDeviceId,
                                                const QString& ownName, const QString& groupName,
                                                const std::optional<GroupDestination>& fallbackGroup) {
    return _store.groupFromCheckpoint(checkpoint, ownDeviceId, ownName, groupName, fallbackGroup);
}

QCoro::Task<QStringList> GroupSync::applyInviteDeclines(
    SignedDeviceEnvelope record, QList<GroupInviteDecline> notices,
    std::function<void(const QList<GroupInviteDecline>&)> apply) {
    xPrint(QStringLiteral("GroupsScreen: _applyInviteDeclines: count=%1").arg(notices.size()));
    const QPointer<GroupSync> self(this);
    if (apply) {
        apply(notices);
    }
    const ActorProvider actor = fixedActor(std::move(record));
    QStringList deleted;
    for (const GroupInviteDecline& notice : std::as_const(notices)) {
        try {
            co_await _api.deleteMailboxMessage(actor, notice.messageId);
            deleted.append(notice.messageId);
        } catch (const std::exception& e) {
            debugConsole(QStringLiteral("Invite decline ack failed: ") + errorText(e));
        }
        if (!self) {
            co_return deleted;
        }
    }
    co_return deleted;
}

QCoro::Task<AcceptedInvite> GroupSync::acceptInvite(GroupInvite invite,
                                                    std::function<void(const AcceptedInvite&)> keep) {
    xPrint(QStringLiteral("GroupsScreen: _acceptInvite: name=") + invite.groupName);
    const QPointer<GroupSync> self(this);
    const AcceptedInvite accepted{
        groupFromCheckpoint(invite.checkpoint, _identity.deviceId(), _ownName(), invite.groupName),
        invite.messageId};
    if (keep) {
        keep(accepted);
    }
    _answered.insert(invite.messageId);
    try {
        const SignedDeviceEnvelope record = co_await _buildRecord();
        if (!self) {
            co_return accepted;
        }
        GroupInviteService invites(_api, _identity, _clock);
        co_await invites.ackInvite(record, invite.messageId);
    } catch (const std::exception& e) {
        debugConsole(QStringLiteral("Invite ack failed: ") + errorText(e));
    }
    co_return accepted;
}

QCoro::Task<void> GroupSync::declineInvite(GroupInvite invite,
                                           std::function<void(const QString&)> dropInvite) {
    xPrint(QStringLiteral("GroupsScreen: _declineInvite: name=") + invite.groupName);
    const QPointer<GroupSync> self(this);
    _answered.insert(invite.messageId);
    if (dropInvite) {
        dropInvite(invite.messageId);
    }
    std::optional<SignedDeviceEnvelope> record;
    try {
        record = co_await _buildRecord();
    } catch (const std::exception& e) {
        debugConsole(QStringLiteral("Invite decline ack failed: ") + errorText(e));
        co_return;
    }
    if (!self) {
        co_return;
    }
    // Made for this decline only; it lives in this frame until both calls end.
    GroupInviteService invites(_api, _identity, _clock);
    try {
        auto sending = invites.sendInviteDeclined(*record, _ownName(),
                                                  _clock.nowMs() + kGroupInviteDeclineLifetimeMs, invite);
        co_await std::move(sending);
    } catch (const std::exception& e) {
        debugConsole(QStringLiteral("Invite decline notification failed: ") + errorText(e));
    }
    if (!self) {
        co_return;
    }
    try {
        co_await invites.ackInvite(*record, invite.messageId);
    } catch (const std::exception& e) {
        debugConsole(QStringLiteral("Invite decline ack failed: ") + errorText(e));
    }
}

QCoro::Task<std::optional<QList<GroupInvite>>> fetchPendingInvites(
    QPointer<AppServices> services, SignedDeviceEnvelope record, std::function<QSet<QString>()> knownGroupIds,
    QSet<QString> deletedGroupIds, const Clock& clock) {
    if (!services) {
        co_return std::nullopt;
    }
    GroupInviteService inviteService(services->cloudApi(), services->identity(), clock);
    QCoro::Task<QList<GroupInvite>> fetching = inviteService.fetchInvites(record);
    const QList<GroupInvite> invites = co_await std::move(fetching);
    if (!services) {
        co_return std::nullopt;
    }
    const GroupInvitePartition partition = partitionGroupInvites(invites, knownGroupIds(), deletedGroupIds);
    for (const GroupInvite& stale : partition.stale) {
        try {
            ActorProvider actor = services->actorProvider();
            QCoro::Task<void> deleting =
                services->cloudApi().deleteMailboxMessage(std::move(actor), stale.messageId);
            co_await std::move(deleting);
        } catch (const std::exception&) {
            // Deleted again on a later load.
        }
        if (!services) {
            co_return std::nullopt;
        }
    }
    co_return partition.pending;
}

}  // namespace kovra
