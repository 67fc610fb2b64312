#include "flows/group_membership_ops.h"

#include <QDebug>
#include <QSet>
#include <algorithm>

#include "build_constants.h"
#include "program/app_services.h"
#include "services/device/identity_service.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// Lines for the debug console only; they never reach the log ring.
void consoleLine(const QString& line) {
    qInfo().noquote() << line;
}

bool hasDeviceId(const GroupMember& m) {
    return m.deviceId && !m.deviceId->isEmpty();
}

QString idSetText(const std::optional<QStringList>& ids) {
    return ids ? QStringLiteral("{") + ids->join(QStringLiteral(", ")) + QStringLiteral("}")
               : QStringLiteral("null");
}

QStringList deviceIdsOf(const QList<GroupMember>& members) {
    QStringList out;
    for (const GroupMember& m : members) {
        if (hasDeviceId(m) && !out.contains(*m.deviceId)) {
            out.append(*m.deviceId);
        }
    }
    return out;
}

qint64 inviteExpiry(const Clock& clock) {
    return clock.nowMs() + kGroupInviteLifetimeMs;
}

}  // namespace

GroupOwnerIdentity GroupOpsServices::self() const {
    return groupOwnerIdentity(identity->deviceId(), deviceName, identity->identityPublicKey());
}

GroupOpsServices groupOpsServices(AppServices& services) {
    return GroupOpsServices{&services.identity(), &services.cloudApi(), services.actorProvider(),
                            services.deviceName(), &services};
}

QList<GroupCheckpointMember> buildCheckpointMembers(const QList<GroupMember>& members,
                                                    const GroupOwnerIdentity& self) {
    QList<GroupCheckpointMember> out;
    for (const GroupMember& m : members) {
        GroupCheckpointMember entry;
        std::optional<QString> name = m.name;
        if (isSyntheticOwner(m)) {
            entry.deviceId = self.deviceId;
            entry.identityKey = self.identityPublicKey;
            name = self.name;
        } else if (hasDeviceId(m) && m.identity && !m.identity->isEmpty()) {
            entry.deviceId = *m.deviceId;
            entry.identityKey = *m.identity;
        } else {
            continue;
        }
        const bool isSelf = entry.deviceId == self.deviceId;
        entry.role =
            QLatin1String(isSelf || m.role == GroupMemberRole::owner ? kGroupRoleOwner : kGroupRoleMember);
        if (name && !name->isEmpty() && !isKovraId(*name)) {
            entry.displayName = name;
        }
        if (isSelf) {
            entry.platform = QString::fromUtf8(build::kPlatform);
        } else if (m.platform && !m.platform->isEmpty()) {
            entry.platform = m.platform;
        }
        const auto same = std::find_if(out.begin(), out.end(), [&](const GroupCheckpointMember& e) {
            return e.deviceId == entry.deviceId;
        });
        if (same != out.end()) {
            *same = std::move(entry);
        } else {
            out.append(std::move(entry));
        }
    }
    return out;
}

std::optional<GroupCheckpoint> chooseBase(const std::optional<GroupCheckpoint>& cloud,
                                          const std::optional<GroupCheckpoint>& stored) {
    if (cloud && (!stored || cloud->epoch >= stored->epoch)) {
        return cloud;
    }
    return stored;
}

QStringList membershipRecipients(const GroupDestination& oldGroup, const GroupDestination& newGroup,
                                 const QString& ownDeviceId) {
    QStringList out{ownDeviceId};
    for (const QString& id : deviceIdsOf(oldGroup.members) + deviceIdsOf(newGroup.members)) {
        if (!out.contains(id)) {
            out.append(id);
        }
    }
    return out;
}

QStringList messageRecipients(const GroupDestination& group) {
    QStringList out;
    for (const GroupMember& m : group.members) {
        if (hasDeviceId(m)) {
            out.append(*m.deviceId);
        }
    }
    return out;
}

QList<GroupMember> withSelfForSyntheticOwner(QList<GroupMember> members, const GroupOwnerIdentity& self) {
    if (std::any_of(members.begin(), members.end(),
                    [&](const GroupMember& m) { return m.deviceId == self.deviceId; })) {
        return members;
    }
    const auto synthetic = std::find_if(members.begin(), members.end(), isSyntheticOwner);
    if (synthetic != members.end()) {
        GroupDestination probe;
        probe.members = {*synthetic};
        *synthetic = *localMemberById(probe, self);
    }
    return members;
}

GroupMembershipOps::GroupMembershipOps(GroupOpsHost& host, GroupDialogs& dialogs,
                                       GroupDestinationStore& store, const Clock& clock, QObject* parent)
    : QObject(parent), _host(host), _dialogs(dialogs), _store(store), _clock(clock) {}

GroupMembershipOps::~GroupMembershipOps() = default;

std::optional<GroupDestination> GroupMembershipOps::_currentVersion(const QString& groupId) const {
    for (const GroupDestination& g : _host.groups()) {
        if (g.id == groupId) {
            return g;
        }
    }
    return std::nullopt;
}

void GroupMembershipOps::saveGroup(const GroupDestination& group, bool select) {
    xPrint(QStringLiteral("GroupsScreen: _saveGroup: group=") + group.name);
    QList<GroupDestination> groups = _host.groups();
    bool replaced = false;
    for (GroupDestination& g : groups) {
        if (g.id == group.id) {
            g = group;
            replaced = true;
        }
    }
    if (!_host.mounted()) {
        return;
    }
    _host.setGroups(groups);
    if (replaced && select) {
        _host.setSelectedGroupId(group.id);
    }
    _store.save(groups);
}

void GroupMembershipOps::removeLocalGroup(const QString& groupId) {
    xPrint(QStringLiteral("GroupsScreen: _removeLocalGroup: groupId=") + groupId);
    QList<GroupDestination> groups = _host.groups();
    const qsizetype removed = groups.removeIf([&](const GroupDestination& g) { return g.id == groupId; });
    if (removed == 0 || !_host.mounted()) {
        return;
    }
    const bool wasSelected = _host.selectedGroupId() == groupId;
    _host.setGroups(groups);
    if (wasSelected) {
        _host.setSelectedGroupId(std::nullopt);
    }
    _store.save(groups);
    if (wasSelected) {
        _host.selectedGroupRemoved();
    }
}

QCoro::Task<void> GroupMembershipOps::showNewGroupDialog() {
    xPrint(QStringLiteral("GroupsScreen: _showNewGroupDialog"));
    QPointer<GroupMembershipOps> self(this);
    const std::optional<NewGroupAnswer> answer = co_await _dialogs.askNewGroup();
    if (!self || !answer || !_host.mounted()) {
        co_return;
    }
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(false);
    if (!self || !_host.mounted()) {
        co_return;
    }
    std::optional<GroupMember> owner;
    if (services && services->alive()) {
        const GroupOwnerIdentity me = services->self();
        owner = _store.newOwnerDevice(me.deviceId, me.identityPublicKey, me.name);
    }
    QList<GroupDestination> groups = _host.groups();
    groups.append(_store.newEqualGroup(answer->name, std::move(owner), answer->sendPolicy));
    _host.setGroups(groups);
    _store.save(groups);
}

QCoro::Task<std::optional<QList<GroupMember>>> GroupMembershipOps::pickDeviceMembers(
    QList<GroupMember> existingMembers) {
    xPrint(QStringLiteral("GroupsScreen: _pickDeviceMembers: existingCount=%1").arg(existingMembers.size()));
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(true);
    if (!self || !_host.mounted() || !services || !services->alive()) {
        co_return std::nullopt;
    }
    QSet<QString> excluded;
    for (const GroupMember& m : existingMembers) {
        if (hasDeviceId(m)) {
            excluded.insert(*m.deviceId);
        }
    }
    if (std::any_of(existingMembers.begin(), existingMembers.end(), isSyntheticOwner)) {
        excluded.insert(services->identity->deviceId());
    }
    const std::optional<QList<DeviceMemberCandidate>> chosen = co_await _dialogs.askAddMembers(excluded);
    if (!self || !_host.mounted() || !chosen || chosen->isEmpty()) {
        co_return std::nullopt;
    }
    QList<GroupMember> members;
    for (const DeviceMemberCandidate& c : *chosen) {
        members.append(_store.newDeviceMember(c.deviceId, c.identityKey, c.name, c.platform));
    }
    co_return members;
}

QCoro::Task<void> GroupMembershipOps::showAddMemberDialog(GroupDestination group) {
    xPrint(QStringLiteral("GroupsScreen: _showAddMemberDialog: group=") + group.name);
    QPointer<GroupMembershipOps> self(this);
    const std::optional<QList<GroupMember>> added = co_await pickDeviceMembers(group.members);
    if (!self || !_host.mounted() || !added || added->isEmpty()) {
        co_return;
    }
    // The group as it is now: a publish may have stored its checkpoint while
    // the dialog was open.
    const std::optional<GroupDestination> current = _currentVersion(group.id);
    if (!current) {
        co_return;
    }
    const GroupDestination updated = current->copyWith(std::nullopt, current->members + *added);
    saveGroup(updated, true);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(false);
    if (!self) {
        co_return;
    }
    _host.refreshPrekeyAvailability(updated.members);
    QList<Notice> notices;
    for (const GroupMember& m : *added) {
        notices.append(Notice{QLatin1String(kMembershipAdded), updated, *current, m, std::nullopt});
    }
    _startPublish(updated, deviceIdsOf(*added), services, std::move(notices));
}

QCoro::Task<void> GroupMembershipOps::showEditGroupDialog(GroupDestination group) {
    xPrint(QStringLiteral("GroupsScreen: _showEditGroupDialog: group=") + group.name);
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(false);
    if (!self) {
        co_return;
    }
    const bool canManage =
        services && services->alive() && isLocalOwnerById(group, services->identity->deviceId());
    const std::optional<GroupDestination> edited = co_await _dialogs.askEditGroup(group, canManage);
    if (!self || !edited || !_host.mounted()) {
        co_return;
    }
    const std::optional<GroupDestination> current = _currentVersion(group.id);
    if (!current) {
        co_return;
    }
    const GroupDestination updated =
        current->copyWith(std::nullopt, std::nullopt, edited->name, edited->sendPolicy);
    saveGroup(updated, true);
    _host.refreshPrekeyAvailability(updated.members);
    _startPublish(updated, std::nullopt, std::nullopt);
}

QCoro::Task<void> GroupMembershipOps::changeDeviceRole(GroupDestination group, GroupMember member,
                                                       GroupMemberRole role) {
    xPrint(QStringLiteral("GroupsScreen: _changeDeviceRole: group=%1 member=%2 role=%3")
               .arg(group.name, member.name, groupMemberRoleWireName(role)));
    const std::optional<GroupDestination> current = _currentVersion(group.id);
    if (!current || !_host.mounted()) {
        co_return;
    }
    QList<GroupMember> members = current->members;
    for (GroupMember& m : members) {
        if (m.id == member.id) {
            m.role = role;
        }
    }
    const GroupDestination updated = current->copyWith(std::nullopt, members);
    saveGroup(updated, true);
    _startPublish(updated, std::nullopt, std::nullopt);
}

QCoro::Task<void> GroupMembershipOps::reinviteDevice(GroupDestination group, GroupMember member) {
    xPrint(QStringLiteral("GroupsScreen: _reinviteDevice: group=%1 member=%2").arg(group.name, member.name));
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(false);
    if (!self || !_host.mounted() || !services || !services->alive() || !hasDeviceId(member) ||
        !member.identity || member.identity->isEmpty()) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        const SignedDeviceEnvelope record = co_await services->actor(false);
        if (!self || !services->alive()) {
            co_return;
        }
        const std::optional<GroupCheckpoint> checkpoint =
            co_await services->cloudApi->getGroupCheckpoint(services->actor, group.id);
        if (!checkpoint || !self || !_host.mounted() || !services->alive()) {
            co_return;
        }
        GroupInviteService invites(*services->cloudApi, *services->identity, _clock);
        auto reinviting =
            invites.reinviteMember(record, *checkpoint, *member.deviceId, inviteExpiry(_clock), group.name);
        co_await std::move(reinviting);
        if (self && _host.mounted()) {
            const auto l10n = _host.catalogue();
            _host.showSnackBar(l10n->appTitle(), l10n->memberResendInvite());
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        xPrint(QStringLiteral("GroupsScreen: _reinviteDevice failed: ") + *failure);
    }
}

QCoro::Task<void> GroupMembershipOps::removeDeviceFromGroup(GroupDestination group, GroupMember member) {
    xPrint(QStringLiteral("GroupsScreen: _removeDeviceFromGroup: group=%1 member=%2")
               .arg(group.name, member.name));
    QPointer<GroupMembershipOps> self(this);
    auto asking = _dialogs.askRemoveDevice(safeDisplayName(member.name));
    const std::optional<QString> reason = co_await std::move(asking);
    if (!self || !_host.mounted() || !reason) {
        co_return;
    }
    const std::optional<GroupDestination> current = _currentVersion(group.id);
    if (!current) {
        co_return;
    }
    QList<GroupMember> members = current->members;
    members.removeIf([&](const GroupMember& m) { return m.id == member.id; });
    const GroupDestination updated = current->copyWith(std::nullopt, members);
    saveGroup(updated, true);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(false);
    if (!self) {
        co_return;
    }
    _host.refreshPrekeyAvailability(updated.members);
    _startPublish(updated, std::nullopt, services,
                  {Notice{QLatin1String(kMembershipRemoved), updated, *current, member, reason}});
}

QCoro::Task<void> GroupMembershipOps::leaveGroup(GroupDestination group) {
    xPrint(QStringLiteral("GroupsScreen: _leaveGroup: group=") + group.name);
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(true);
    if (!self || !_host.mounted() || !services || !services->alive()) {
        co_return;
    }
    const GroupOwnerIdentity me = services->self();
    const std::optional<GroupMember> local = localMemberById(group, me);
    if (!local) {
        const auto l10n = _host.catalogue();
        _host.showSnackBar(l10n->appTitle(), l10n->snackCurrentDeviceNotInGroup());
        co_return;
    }
    const std::optional<QString> reason = co_await _dialogs.askLeaveGroup(group.name);
    if (!self || !_host.mounted() || !reason) {
        co_return;
    }
    const std::optional<GroupDestination> current = _currentVersion(group.id);
    if (!current) {
        co_return;
    }
    const GroupDestination old = *current;
    QList<GroupMember> members = old.members;
    members.removeIf([&](const GroupMember& m) { return m.id == local->id || m.deviceId == me.deviceId; });
    const GroupDestination left = old.copyWith(std::nullopt, members);
    QList<GroupDestination> groups = _host.groups();
    groups.removeIf([&](const GroupDestination& g) { return g.id == group.id; });
    _host.setGroups(groups);
    _host.setSelectedGroupId(std::nullopt);
    _store.save(groups);
    _host.refreshPrekeyAvailability(left.members);
    _startPublish(left, std::nullopt, services,
                  {Notice{QLatin1String(kMembershipRemoved), left, old, *local, reason}});
}

QCoro::Task<void> GroupMembershipOps::deleteGroup(GroupDestination group) {
    xPrint(QStringLiteral("GroupsScreen: _deleteGroup: group=") + group.name);
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(true);
    if (!self || !_host.mounted() || !services || !services->alive()) {
        co_return;
    }
    if (!isLocalOwnerById(group, services->identity->deviceId())) {
        const auto l10n = _host.catalogue();
        _host.showSnackBar(l10n->appTitle(), l10n->snackOnlyOwnerCanDelete());
        co_return;
    }
    const std::optional<bool> confirmed = co_await _dialogs.askDeleteGroup(group.name);
    if (!self || !_host.mounted() || confirmed != true || !services->alive()) {
        co_return;
    }
    std::optional<QString> failure;
    bool gone = false;
    try {
        co_await services->cloudApi->deleteGroupCheckpoint(services->actor, group.id, group.name);
        gone = true;
    } catch (const CloudApiException& e) {
        if (e.statusCode() == 404) {
            consoleLine(
                QStringLiteral("Group checkpoint already missing for %1: %2").arg(group.id, errorText(e)));
            gone = true;
        } else {
            failure = errorText(e);
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) {
        co_return;
    }
    if (gone) {
        removeLocalGroup(group.id);
    } else if (failure && _host.mounted()) {
        _host.showSnackBar(_host.catalogue()->snackCouldNotDeleteGroup(), *failure);
    }
}

QCoro::Task<void> GroupMembershipOps::sendGroupMessage(GroupDestination group) {
    xPrint(QStringLiteral("GroupsScreen: _sendGroupMessage: group=") + group.name);
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(true);
    if (!self || !_host.mounted() || !services || !services->alive()) {
        co_return;
    }
    const std::optional<QString> text = co_await _dialogs.askGroupMessage(group.name);
    if (!self || !_host.mounted() || !text || text->trimmed().isEmpty()) {
        co_return;
    }
    const QStringList recipients = messageRecipients(group);
    if (recipients.isEmpty() || !services->alive()) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        auto sending = services->cloudApi->sendGroupMessage(
            services->actor, group.id, group.name, text->trimmed(), recipients, services->deviceName);
        co_await std::move(sending);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        xPrint(QStringLiteral("GroupsScreen: _sendGroupMessage failed: ") + *failure);
    }
    if (!self || !_host.mounted()) {
        co_return;
    }
    const auto l10n = _host.catalogue();
    if (failure) {
        _host.showSnackBar(l10n->snackCouldNotSendMessage(), *failure);
    } else {
        _host.showSnackBar(l10n->appTitle(), l10n->snackMessageSentBody(group.name));
    }
}

QCoro::Task<void> GroupMembershipOps::notifyMembershipChanged(QString action, GroupDestination newGroup,
                                                              GroupDestination oldGroup, GroupMember member,
                                                              std::optional<QString> reason) {
    QPointer<GroupMembershipOps> self(this);
    const std::optional<GroupOpsServices> services = co_await _host.ensureServices(false);
    if (!self || !services) {
        co_return;
    }
    auto sending = _sendNotice(*services, Notice{std::move(action), std::move(newGroup), std::move(oldGroup),
                                                 std::move(member), std::move(reason)});
    co_await std::move(sending);
}

QCoro::Task<void> GroupMembershipOps::_sendNotice(GroupOpsServices services, Notice notice) {
    xPrint(QStringLiteral("GroupsScreen: _notifyMembershipChanged: group=%1 action=%2 member=%3")
               .arg(notice.newGroup.name, notice.action, notice.member.name));
    if (!services.alive() || !hasDeviceId(notice.member)) {
        co_return;
    }
    const QStringList recipients =
        membershipRecipients(notice.oldGroup, notice.newGroup, services.identity->deviceId());
    std::optional<QString> reason;
    if (notice.reason && !notice.reason->trimmed().isEmpty()) {
        reason = notice.reason->trimmed();
    }
    try {
        auto notifying = services.cloudApi->notifyGroupMembershipChanged(
            notice.action, services.actor, *notice.member.deviceId, safeDisplayName(notice.member.name),
            notice.newGroup.id, notice.newGroup.name, reason, recipients);
        co_await std::move(notifying);
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Group membership notification failed: ") + errorText(e));
    }
}

QCoro::Task<void> GroupMembershipOps::publishAndInvite(GroupDestination group,
                                                       std::optional<QStringList> onlyDeviceIds) {
    return _enqueuePublish(std::move(group), std::move(onlyDeviceIds), std::nullopt);
}

void GroupMembershipOps::_startPublish(GroupDestination group, std::optional<QStringList> onlyDeviceIds,
                                       std::optional<GroupOpsServices> services, QList<Notice> notices) {
    QCoro::Task<void> publishing = _enqueuePublish(std::move(group), std::move(onlyDeviceIds), services);
    if (notices.isEmpty() || !services) {
        spawn(std::move(publishing), QStringLiteral("GroupsScreen: _publishAndInvite"));
        return;
    }
    spawn(_publishThenNotify(std::move(publishing), *services, std::move(notices)),
          QStringLiteral("GroupsScreen: _notifyMembershipChanged"));
}

QCoro::Task<void> GroupMembershipOps::_publishThenNotify(QCoro::Task<void> publishing,
                                                         GroupOpsServices services, QList<Notice> notices) {
    co_await std::move(publishing);
    for (Notice& notice : notices) {
        co_await _sendNotice(services, std::move(notice));
    }
}

QCoro::Task<void> GroupMembershipOps::_enqueuePublish(GroupDestination group,
                                                      std::optional<QStringList> onlyDeviceIds,
                                                      std::optional<GroupOpsServices> services) {
    xPrint(QStringLiteral("GroupsScreen: _publishAndInvite: group=%1 onlyDeviceIds=%2")
               .arg(group.name, idSetText(onlyDeviceIds)));
    // Held by the frame: the publish goes on if this object goes.
    const std::shared_ptr<PublishTails> tails = _publishTails;
    const QString groupId = group.id;
    std::shared_ptr<SharedTask<void>> previous;
    if (const auto it = tails->find(groupId); it != tails->end()) {
        previous = it->second;
    }
    auto run = std::make_shared<SharedTask<void>>(_runPublish(QPointer<GroupMembershipOps>(this), previous,
                                                              std::move(group), std::move(onlyDeviceIds),
                                                              std::move(services), &_clock));
    (*tails)[groupId] = run;
    co_await run->get();
    if (const auto it = tails->find(groupId); it != tails->end() && it->second == run) {
        tails->erase(it);
    }
}

QCoro::Task<void> GroupMembershipOps::_runPublish(
    QPointer<GroupMembershipOps> self, std::shared_ptr<SharedTask<void>> previous, GroupDestination group,
    std::optional<QStringList> onlyDeviceIds, std::optional<GroupOpsServices> services, const Clock* clock) {
    if (previous) {
        // Its failures are its own.
        try {
            co_await previous->get();
        } catch (...) {
        }
    }
    if (!services) {
        if (!self) {
            co_return;
        }
        services = co_await self->_host.ensureServices(false);
    }
    if (!services || !services->alive()) {
        co_return;
    }
    const GroupOwnerIdentity me = services->self();
    const QList<GroupCheckpointMember> members = buildCheckpointMembers(group.members, me);
    if (std::none_of(members.begin(), members.end(),
                     [&](const GroupCheckpointMember& m) { return m.deviceId != me.deviceId; })) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        const SignedDeviceEnvelope record = co_await services->actor(false);
        if (!services->alive()) {
            co_return;
        }
        // Any answer but "none" that is not a checkpoint ends the publish: a
        // stale base would undo another owner's change.
        const std::optional<GroupCheckpoint> cloud =
            co_await services->cloudApi->getGroupCheckpoint(services->actor, group.id);
        if (!services->alive()) {
            co_return;
        }
        // The checkpoint stored by now, which an earlier publish may have set.
        std::optional<StoredCheckpoint> storedCheckpoint = group.checkpoint;
        if (self) {
            if (const std::optional<GroupDestination> current = self->_currentVersion(group.id)) {
                storedCheckpoint = current->checkpoint;
            }
        }
        std::optional<GroupCheckpoint> stored;
        if (storedCheckpoint) {
            stored = storedCheckpoint->read();
        }
        const std::optional<GroupCheckpoint> base = chooseBase(cloud, stored);
        GroupGovernanceService governance(*services->identity, *clock);
        GroupCheckpoint checkpoint;
        if (base) {
            checkpoint = co_await governance.advance(members, group.name, *base, group.sendPolicy);
        } else {
            checkpoint = co_await governance.createEqualGroup(members, group.name, me.name, group.id,
                                                              group.sendPolicy);
        }
        if (!services->alive()) {
            co_return;
        }
        GroupInviteService invites(*services->cloudApi, *services->identity, *clock);
        auto publishing =
            invites.publishAndInvite(record, checkpoint, inviteExpiry(*clock), group.name, onlyDeviceIds);
        co_await std::move(publishing);
        if (self) {
            self->_applyPublishedCheckpoint(group.id, checkpoint, me);
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        consoleLine(QStringLiteral("Group invite publish failed: ") + *failure);
    }
}

void GroupMembershipOps::_applyPublishedCheckpoint(const QString& groupId, const GroupCheckpoint& checkpoint,
                                                   const GroupOwnerIdentity& self) {
    const std::optional<GroupDestination> current = _currentVersion(groupId);
    if (!current) {
        return;
    }
    saveGroup(
        current->copyWith(StoredCheckpoint(checkpoint), withSelfForSyntheticOwner(current->members, self)),
        false);
}

}  // namespace kovra
