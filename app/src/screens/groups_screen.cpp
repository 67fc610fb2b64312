#include "screens/groups_screen.h"

#include <QTimer>

#include "flows/group_send.h"
#include "flows/group_sync.h"
#include "flows/transfer_flows.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "screens/root_view_screen_port.h"
#include "services/cloud/cloud_api_service.h"
#include "services/desktop/shared_files_service.h"
#include "services/device/app_settings.h"
#include "services/device/identity_service.h"
#include "services/groups/group_destination_store.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"
#include "utilities/logging.h"
#include "widgets/group_dialog_host.h"
#include "widgets/group_dialog_models.h"
#include "widgets/group_presentation.h"

namespace kovra {

namespace {

constexpr qint64 kPrekeyRefreshMs = 30'000;

QString actionName(MemberAction action) {
    switch (action) {
        case MemberAction::reinvite:
            return QStringLiteral("reinvite");
        case MemberAction::makeOwner:
            return QStringLiteral("makeOwner");
        case MemberAction::makeMember:
            return QStringLiteral("makeMember");
        case MemberAction::remove:
            return QStringLiteral("remove");
    }
    return {};
}

QString actionLabel(MemberAction action, const AppLocalizations& strings) {
    switch (action) {
        case MemberAction::reinvite:
            return strings.memberResendInvite();
        case MemberAction::makeOwner:
            return strings.memberMakeOwner();
        case MemberAction::makeMember:
            return strings.memberMakeMember();
        case MemberAction::remove:
            return strings.memberRemoveFromGroup();
    }
    return {};
}

QString policyName(GroupSendPolicy policy) {
    return policy == GroupSendPolicy::broadcast ? QStringLiteral("broadcast") : QStringLiteral("open");
}

}  // namespace

GroupsBody groupsBodyState(bool loaded, bool loadFailed, bool hasSelectedGroup, int groupCount,
                           int inviteCount) {
    if (!loaded) {
        return loadFailed ? GroupsBody::failed : GroupsBody::loading;
    }
    if (hasSelectedGroup) {
        return GroupsBody::detail;
    }
    return groupCount == 0 && inviteCount == 0 ? GroupsBody::empty : GroupsBody::list;
}

QList<GroupsFab> groupsFabs(const AppLocalizations& strings, bool groupSelected, bool localOwner,
                            bool sending) {
    QList<GroupsFab> fabs;
    if (!groupSelected) {
        fabs.append({QStringLiteral("newGroup"), QStringLiteral("group_add"), strings.fabNewGroup(), true});
    } else if (localOwner) {
        fabs.append(
            {QStringLiteral("addDevice"), QStringLiteral("person_add"), strings.fabAddDevice(), true});
    }
    fabs.append({QStringLiteral("photos"), QStringLiteral("photo_library"), strings.labelPhotos(), true});
    fabs.append({QStringLiteral("files"), QStringLiteral("folder_open"), strings.labelFiles(), true});
    if (sending) {
        for (GroupsFab& fab : fabs) {
            fab.pressable = false;
        }
    }
    return fabs;
}

QList<GroupDetailChip> groupDetailChips(const AppLocalizations& strings, bool canManage, bool canLeave) {
    QList<GroupDetailChip> chips;
    if (canManage) {
        chips.append(
            {QStringLiteral("settings"), QStringLiteral("tune"), strings.groupDetailSettings(), false});
        chips.append(
            {QStringLiteral("message"), QStringLiteral("message"), strings.groupDetailMessage(), false});
    }
    if (canLeave) {
        chips.append(
            {QStringLiteral("leave"), QStringLiteral("logout"), strings.groupDetailLeaveGroup(), false});
    }
    if (canManage) {
        chips.append(
            {QStringLiteral("delete"), QStringLiteral("delete"), strings.groupDetailDeleteGroup(), true});
    }
    return chips;
}

QVariantMap groupTileRow(const GroupDestination& group, const AppLocalizations& strings) {
    return {{QStringLiteral("groupId"), group.id},
            {QStringLiteral("name"), group.name},
            {QStringLiteral("initials"), groupInitials(group.name)},
            {QStringLiteral("policy"), policyName(group.sendPolicy)},
            {QStringLiteral("countText"), strings.deviceCount(int(group.memberCount()))}};
}

QVariantMap inviteTileRow(const GroupInvite& invite) {
    return {{QStringLiteral("messageId"), invite.messageId}, {QStringLiteral("groupName"), invite.groupName}};
}

QList<QVariantMap> memberRows(const GroupDestination& group, const MemberContext& context,
                              const AppLocalizations& strings) {
    QList<QVariantMap> rows;
    for (const GroupMember& member : orderedMembers(group.members, context)) {
        QVariantList actions;
        for (const MemberAction action : memberActions(member, context)) {
            actions.append(QVariantMap{{QStringLiteral("id"), actionName(action)},
                                       {QStringLiteral("label"), actionLabel(action, strings)}});
        }
        const QString name = memberName(member, context, strings);
        const QString subtitle = memberSubtitle(member, context, strings);
        rows.append({{QStringLiteral("memberId"), member.id},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("initials"), groupInitials(name)},
                     {QStringLiteral("subtitle"), subtitle},
                     {QStringLiteral("trailing"), memberTrailing(member, context, strings)},
                     {QStringLiteral("owner"), member.role == GroupMemberRole::owner},
                     {QStringLiteral("rowOpacity"), memberOpacity(member, context)},
                     {QStringLiteral("actions"), actions}});
    }
    return rows;
}

// The screen as the flows see it; it outlives the controller only as a
// weak reference that reads "not mounted".
class GroupsScreen::Port final : public RootViewScreenPort {
public:
    Port(GroupsScreen* screen, UiHost* ui, platform::FilePicker* picker)
        : RootViewScreenPort(screen, *screen->_importProgress, ui, picker), _screen(screen) {}

    ScreenKind kind() const override { return ScreenKind::groups; }
    // Picked files go straight to a group; this screen holds none.
    std::optional<QList<OutgoingFile>> pendingFiles() const override { return std::nullopt; }
    void setPendingFiles(std::optional<QList<OutgoingFile>>) override {}
    QList<GroupDestination> groups() const override {
        return mounted() ? _screen->_groups : QList<GroupDestination>{};
    }
    GroupDialogs* groupDialogs() override { return mounted() ? _screen->_dialogs : nullptr; }
    void setSendingToGroup(bool sending) override {
        if (mounted()) {
            _screen->_setSending(sending);
        }
    }

private:
    QPointer<GroupsScreen> _screen;
};

GroupsScreen::GroupsScreen(const RouteContext& context, std::optional<QString> initialGroupId)
    : GroupsScreen(context, std::move(initialGroupId), Seams{}) {}

GroupsScreen::GroupsScreen(const RouteContext& context, std::optional<QString> initialGroupId, Seams seams,
                           QObject* parent)
    : QObject(parent), _context(context), _initialGroupId(std::move(initialGroupId)) {
    xPrint(QStringLiteral("GroupsScreen: initState"));
    if (seams.store) {
        _store = seams.store;
    } else {
        _ownStore = std::make_unique<GroupDestinationStore>();
        _store = _ownStore.get();
    }
    if (seams.dialogs) {
        _dialogs = seams.dialogs;
    } else {
        UiHost* ui = context.ui;
        _ownDialogs = std::make_unique<GroupDialogHost>(
            [ui = QPointer<UiHost>(ui)]() -> DialogHost* { return ui ? ui->dialogs() : nullptr; },
            [this]() -> std::optional<AddMembersSources> {
                if (!_services) {
                    return std::nullopt;
                }
                return addMembersSources(*_services, _context.appState);
            });
        _dialogs = _ownDialogs.get();
    }
    _selectedGroupId = _initialGroupId;
    _importProgress = std::make_unique<ImportProgressController>([this] { emit importingChanged(); });
    auto port = std::make_shared<Port>(this, context.ui, context.picker);
    _ownPort = port.get();
    _port = std::move(port);
    _ops = std::make_unique<GroupMembershipOps>(static_cast<GroupOpsHost&>(*this), *_dialogs, *_store,
                                                context.clock ? *context.clock : Clock::system());
    _groupList = std::make_unique<RowsModel>(
        QList<QByteArray>{"groupId", "name", "initials", "policy", "countText"}, "groupId");
    _inviteList = std::make_unique<RowsModel>(QList<QByteArray>{"messageId", "groupName"}, "messageId");
    _memberList = std::make_unique<RowsModel>(QList<QByteArray>{"memberId", "name", "initials", "subtitle",
                                                                "trailing", "owner", "rowOpacity", "actions"},
                                              "memberId");
    _pullRunner = std::make_unique<PullRefreshRunner>(
        [self = QPointer<GroupsScreen>(this)]() -> QCoro::Task<void> {
            if (self) {
                co_await self->refreshGroups();
            }
        },
        context.sleeper ? *context.sleeper : Sleeper::system());
    connect(&context.appState, &AppState::changed, this, &GroupsScreen::_onAppStateChanged);
    if (context.ui) {
        connect(context.ui, &UiHost::localeChanged, this, [this] {
            _rebuildRows();
            emit fabsChanged();
        });
    }
    QTimer::singleShot(0, this, [this] {
        spawn(loadGroups(), QStringLiteral("GroupsScreen: _loadGroups"));
        spawn(
            [](QPointer<GroupsScreen> self) -> QCoro::Task<void> {
                if (self) {
                    co_await self->_ensureServices(false);
                }
            }(this),
            QStringLiteral("GroupsScreen: _ensureServices"));
    });
}

GroupsScreen::~GroupsScreen() {
    xPrint(QStringLiteral("GroupsScreen: dispose"));
    *_alive = false;
    _ownPort->dispose();
    _importProgress->dispose();
}

int GroupsScreen::body() const {
    return int(groupsBodyState(_loaded, !_loadError.isEmpty(), _selectedGroup().has_value(),
                               int(_groups.size()), int(_invites.size())));
}

QObject* GroupsScreen::servicesObject() const {
    return _services.data();
}

bool GroupsScreen::importing() const {
    return _importProgress && _importProgress->visible();
}

std::shared_ptr<const AppLocalizations> GroupsScreen::catalogue() const {
    // The views follow the settings' language.
    try {
        return lookupAppLocalizations(_context.settings.locale());
    } catch (const std::exception&) {
        return lookupAppLocalizations(Locale(QStringLiteral("en")));
    }
}

std::optional<GroupDestination> GroupsScreen::_selectedGroup() const {
    if (!_selectedGroupId) {
        return std::nullopt;
    }
    for (const GroupDestination& g : _groups) {
        if (g.id == *_selectedGroupId) {
            return g;
        }
    }
    return std::nullopt;
}

std::optional<GroupOwnerIdentity> GroupsScreen::_localIdentity() const {
    if (!_services) {
        return std::nullopt;
    }
    return groupOwnerIdentity(_services->identity().deviceId(), _services->deviceName(),
                              _services->identity().identityPublicKey());
}

MemberContext GroupsScreen::_memberContext(const GroupDestination& group) const {
    MemberContext context;
    if (const std::optional<GroupOwnerIdentity> me = _localIdentity()) {
        context.ownDeviceId = me->deviceId;
        context.ownDeviceName = me->name;
        context.ownPlatform = me->platform;
    }
    context.prekeyAvailability = _context.appState.prekeyAvailability();
    context.canManage = canManageGroup(group, _localIdentity());
    return context;
}

QVariantMap GroupsScreen::detail() const {
    const std::optional<GroupDestination> group = _selectedGroup();
    if (!group) {
        return {};
    }
    const auto l10n = catalogue();
    const AppLocalizations& strings = *l10n;
    const GroupCheckpointBadge badge = groupCheckpointBadge(group->checkpoint);
    QVariantMap out{
        {QStringLiteral("groupId"), group->id},
        {QStringLiteral("name"), group->name},
        {QStringLiteral("countText"), strings.deviceCount(int(group->memberCount()))},
        {QStringLiteral("noCheckpoint"), !badge.stored},
        {QStringLiteral("epochText"),
         badge.epoch ? strings.groupCheckpointEpoch(int(*badge.epoch)) : QString()},
        {QStringLiteral("hashPrefix"),
         badge.checkpoint && _hashFor == QString::fromStdString(group->checkpoint->text()) ? _hashPrefix
                                                                                           : QString()}};
    return out;
}

QVariantList GroupsScreen::chips() const {
    const std::optional<GroupDestination> group = _selectedGroup();
    if (!group) {
        return {};
    }
    QVariantList list;
    const std::optional<GroupOwnerIdentity> me = _localIdentity();
    for (const GroupDetailChip& chip :
         groupDetailChips(*catalogue(), canManageGroup(*group, me), canLeaveGroup(*group, me))) {
        list.append(QVariantMap{{QStringLiteral("id"), chip.id},
                                {QStringLiteral("icon"), chip.icon},
                                {QStringLiteral("label"), chip.label},
                                {QStringLiteral("danger"), chip.danger}});
    }
    return list;
}

QVariantList GroupsScreen::fabs() const {
    const std::optional<GroupDestination> group = _selectedGroup();
    const bool localOwner = group && _services && isLocalOwnerById(*group, _services->identity().deviceId());
    QVariantList list;
    // Nothing may be made or sent before the stored groups are known.
    for (const GroupsFab& fab :
         groupsFabs(*catalogue(), group.has_value(), localOwner, _sending || !_loaded)) {
        list.append(QVariantMap{{QStringLiteral("id"), fab.id},
                                {QStringLiteral("icon"), fab.icon},
                                {QStringLiteral("label"), fab.label},
                                {QStringLiteral("pressable"), fab.pressable}});
    }
    return list;
}

void GroupsScreen::_rebuildRows() {
    const auto l10n = catalogue();
    const AppLocalizations& strings = *l10n;
    QList<QVariantMap> groupRows;
    for (const GroupDestination& g : _groups) {
        groupRows.append(groupTileRow(g, strings));
    }
    _groupList->setRows(std::move(groupRows));
    QList<QVariantMap> inviteRows;
    for (const GroupInvite& invite : _invites) {
        inviteRows.append(inviteTileRow(invite));
    }
    _inviteList->setRows(std::move(inviteRows));
    _rebuildDetail();
}

void GroupsScreen::_rebuildDetail() {
    const std::optional<GroupDestination> group = _selectedGroup();
    if (group) {
        _memberList->setRows(memberRows(*group, _memberContext(*group), *catalogue()));
        _startHash(*group);
    } else {
        _memberList->setRows({});
    }
    emit detailChanged();
    emit fabsChanged();
}

void GroupsScreen::_startHash(const GroupDestination& group) {
    const GroupCheckpointBadge badge = groupCheckpointBadge(group.checkpoint);
    if (!badge.checkpoint) {
        return;
    }
    const QString key = QString::fromStdString(group.checkpoint->text());
    if (key == _hashFor) {
        return;
    }
    _hashFor = key;
    _hashPrefix.clear();
    spawn(
        [](QPointer<GroupsScreen> self, GroupCheckpoint checkpoint, QString key) -> QCoro::Task<void> {
            const QString hash = co_await checkpoint.checkpointHash();
            if (self && self->_hashFor == key) {
                self->_hashPrefix = checkpointHashPrefix(hash);
                emit self->detailChanged();
            }
        }(this, *badge.checkpoint, key),
        QStringLiteral("GroupsScreen: checkpoint hash"));
}

void GroupsScreen::setGroups(QList<GroupDestination> groups) {
    _groups = std::move(groups);
    _rebuildRows();
    emit bodyChanged();
}

void GroupsScreen::_setInvites(QList<GroupInvite> invites) {
    _invites = std::move(invites);
    _rebuildRows();
    emit bodyChanged();
}

void GroupsScreen::setSelectedGroupId(std::optional<QString> groupId) {
    if (_selectedGroupId == groupId) {
        return;
    }
    _selectedGroupId = std::move(groupId);
    _rebuildDetail();
    emit bodyChanged();
}

void GroupsScreen::selectedGroupRemoved() {
    // A screen opened for this group returns to where it was opened from.
    Navigator* navigator = _context.ui ? _context.ui->navigator() : nullptr;
    if (_initialGroupId && navigator && navigator->canPop() && navigator->currentController() == this) {
        navigator->pop();
    }
}

void GroupsScreen::showSnackBar(const QString& title, const std::optional<QString>& line) {
    _port->showSnackBar(title, line);
}

void GroupsScreen::_setSending(bool sending) {
    if (_sending != sending) {
        _sending = sending;
        emit fabsChanged();
    }
}

QCoro::Task<std::optional<GroupOpsServices>> GroupsScreen::ensureServices(bool showError) {
    QPointer<GroupsScreen> self(this);
    AppServices* services = co_await _ensureServices(showError);
    if (!self || !services) {
        co_return std::nullopt;
    }
    co_return groupOpsServices(*services);
}

QCoro::Task<AppServices*> GroupsScreen::_loadServices(QPointer<GroupsScreen> self) {
    AppServices* services = co_await self->_context.appState.services();
    co_return services;
}

QCoro::Task<AppServices*> GroupsScreen::_ensureServices(bool showError) {
    xPrint(QStringLiteral("GroupsScreen: _ensureServices: showError=") +
           (showError ? QStringLiteral("true") : QStringLiteral("false")));
    if (_services) {
        co_return _services.data();
    }
    QPointer<GroupsScreen> self(this);
    if (!_servicesLoad) {
        _servicesLoad = std::make_shared<SharedTask<AppServices*>>(_loadServices(self));
    }
    const std::shared_ptr<SharedTask<AppServices*>> load = _servicesLoad;
    AppServices* services = nullptr;
    bool failed = false;
    try {
        services = co_await load->get();
    } catch (const std::exception& e) {
        failed = true;
        xPrint(QStringLiteral("GroupsScreen: _ensureServices failed: ") + errorText(e));
    }
    if (!self) {
        co_return nullptr;
    }
    if (self->_servicesLoad == load) {
        self->_servicesLoad.reset();
    }
    if (failed || !services) {
        if (showError) {
            const auto strings = self->catalogue();
            self->showSnackBar(strings->appTitle(), strings->snackCouldNotLoadDevices());
        }
        co_return nullptr;
    }
    if (!self->_services) {
        self->_onServicesLoaded(services);
    }
    co_return services;
}

void GroupsScreen::_onServicesLoaded(AppServices* services) {
    _services = services;
    _sync = std::make_unique<GroupSync>(*services, *_store);
    if (_context.installLanReceive) {
        _context.installLanReceive(*services);
    }
    if (!_prekeyTimerRunning) {
        xPrint(QStringLiteral("GroupsScreen: _startPrekeyRefreshTimer"));
        _prekeyTimerRunning = true;
        spawn(refreshPrekeys(), QStringLiteral("GroupsScreen: _refreshPrekeyAvailability"));
        spawn(_prekeyTimer(), QStringLiteral("GroupsScreen: prekey timer"));
    }
    spawn(services->publishCurrentPrekeyInBackground(QStringLiteral("groups services loaded")),
          QStringLiteral("GroupsScreen: publish prekey"));
    emit servicesChanged();
    _rebuildDetail();
    _context.flows.consumePendingCloudTransferEvents();
    spawn(loadPendingInvites(), QStringLiteral("GroupsScreen: _loadPendingInvites"));
}

QCoro::Task<void> GroupsScreen::_prekeyTimer() {
    QPointer<GroupsScreen> self(this);
    const std::shared_ptr<bool> alive = _alive;
    Sleeper& sleeper = _context.sleeper ? *_context.sleeper : Sleeper::system();
    while (true) {
        co_await sleeper.sleepWhileAlive(kPrekeyRefreshMs, self);
        if (!*alive || !self) {
            co_return;
        }
        spawn(self->refreshPrekeys(), QStringLiteral("GroupsScreen: _refreshPrekeyAvailability"));
    }
}

QCoro::Task<void> GroupsScreen::refreshPrekeys(std::optional<QList<GroupMember>> members) {
    xPrint(QStringLiteral("GroupsScreen: _refreshPrekeyAvailability"));
    if (!_services) {
        co_return;
    }
    if (!members) {
        members.emplace();
        for (const GroupDestination& g : _groups) {
            members->append(g.members);
        }
    }
    QList<PrekeyMember> asked = prekeyMembersOf(*members);
    const QString ownId = _services->identity().deviceId();
    co_await _context.appState.refreshPrekeyAvailability(ownId, std::move(asked));
}

void GroupsScreen::refreshPrekeyAvailability(QList<GroupMember> members) {
    spawn(refreshPrekeys(std::move(members)), QStringLiteral("GroupsScreen: _refreshPrekeyAvailability"));
}

void GroupsScreen::_onAppStateChanged() {
    xPrint(QStringLiteral("GroupsScreen: _onAppStateChanged"));
    _rebuildDetail();
    _context.flows.consumePendingCloudTransferEvents();
    if (_context.appState.groupRefreshRequested()) {
        _context.appState.consumeGroupRefresh();
        spawn(refreshGroups(), QStringLiteral("GroupsScreen: _refreshGroups"));
    }
}

QCoro::Task<void> GroupsScreen::loadGroups() {
    xPrint(QStringLiteral("GroupsScreen: _loadGroups"));
    if (_loading || _loaded) {
        co_return;
    }
    _loading = true;
    QPointer<GroupsScreen> self(this);
    QList<GroupDestination> groups;
    QString error;
    try {
        groups = co_await _store->load();
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    if (!self) {
        co_return;
    }
    self->_loading = false;
    if (!error.isEmpty()) {
        // Nothing is saved over a list that could not be read; a pull tries again.
        xPrint(QStringLiteral("GroupsScreen: _loadGroups failed: ") + error);
        self->_loadError = error;
        emit self->bodyChanged();
        co_return;
    }
    self->_loaded = true;
    self->_loadError.clear();
    self->_groups = std::move(groups);
    self->_rebuildRows();
    emit self->bodyChanged();
    if (self->_services) {
        spawn(self->refreshPrekeys(), QStringLiteral("GroupsScreen: _refreshPrekeyAvailability"));
    }
}

QCoro::Task<void> GroupsScreen::refreshGroups() {
    xPrint(QStringLiteral("GroupsScreen: _refreshGroups"));
    QPointer<GroupsScreen> self(this);
    if (!_loaded) {
        co_await loadGroups();
        if (!self || !self->_loaded) {
            co_return;
        }
    }
    AppServices* services = co_await self->_ensureServices(true);
    if (!self || !services || !self->_sync) {
        co_return;
    }
    QSet<QString> removed;
    try {
        const GroupRefreshOutcome outcome =
            co_await self->_sync->refreshStoredGroupCheckpoints(self->_groups);
        if (!self) {
            co_return;
        }
        removed = outcome.removedIds();
        const AppliedGroups applied = applyRefresh(self->_groups, outcome);
        if (applied.changed) {
            self->setGroups(applied.groups);
            if (!self->_selectedGroup()) {
                self->setSelectedGroupId(std::nullopt);
            }
            self->_store->save(applied.groups);
        }
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("GroupsScreen: _refreshGroups failed: ") + errorText(e));
        co_return;
    }
    co_await self->loadPendingInvites(std::move(removed));
    if (!self) {
        co_return;
    }
    co_await self->refreshPrekeys();
}

QCoro::Task<void> GroupsScreen::loadPendingInvites(QSet<QString> deletedScopeIds) {
    xPrint(QStringLiteral("GroupsScreen: _loadPendingInvites"));
    QPointer<AppServices> services = _services;
    if (!services || !_sync) {
        co_return;
    }
    QPointer<GroupsScreen> self(this);
    // Any failure leaves the invitations shown as they were, without a word.
    try {
        const SignedDeviceEnvelope record = co_await services->buildSignedWanDeviceEnvelope();
        if (!self || !services) {
            co_return;
        }
        GroupInviteService inviteService(services->cloudApi(), services->identity(),
                                         self->_context.clock ? *self->_context.clock : Clock::system());
        QList<GroupInviteDecline> declines = co_await inviteService.fetchInviteDeclines(record);
        if (!self || !services) {
            co_return;
        }
        if (!declines.isEmpty()) {
            std::function<void(const QList<GroupInviteDecline>&)> apply =
                [self](const QList<GroupInviteDecline>& notices) {
                    if (!self) {
                        return;
                    }
                    const AppliedGroups applied = applyDeclines(self->_groups, notices);
                    if (applied.changed) {
                        self->setGroups(applied.groups);
                        self->_store->save(applied.groups);
                    }
                };
            QCoro::Task<QStringList> applying =
                self->_sync->applyInviteDeclines(record, std::move(declines), std::move(apply));
            co_await std::move(applying);
            if (!self || !services) {
                co_return;
            }
        }
        std::function<QSet<QString>()> known = [self] {
            return self ? groupIds(self->_groups) : QSet<QString>{};
        };
        QCoro::Task<std::optional<QList<GroupInvite>>> fetching =
            fetchPendingInvites(services, record, std::move(known), std::move(deletedScopeIds),
                                self->_context.clock ? *self->_context.clock : Clock::system());
        const std::optional<QList<GroupInvite>> pending = co_await std::move(fetching);
        if (!self || !pending) {
            co_return;
        }
        self->_setInvites(self->_sync ? self->_sync->unanswered(*pending) : *pending);
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> GroupsScreen::acceptInviteNow(GroupInvite invite) {
    QPointer<GroupsScreen> self(this);
    if (!_loaded) {
        co_return;
    }
    AppServices* services = co_await _ensureServices(true);
    if (!self || !services || !self->_sync) {
        co_return;
    }
    std::function<void(const AcceptedInvite&)> keep = [self](const AcceptedInvite& accepted) {
        if (!self) {
            return;
        }
        const AppliedGroups applied = applyAccept(self->_groups, accepted.group);
        self->_invites = withoutInvite(self->_invites, accepted.messageId);
        self->setGroups(applied.groups);
        self->_store->save(applied.groups);
    };
    // Every awaited task with owning arguments is named first: g++ 12 can
    // destroy the temporaries of a co_await expression twice.
    QCoro::Task<AcceptedInvite> accepting = self->_sync->acceptInvite(std::move(invite), std::move(keep));
    const AcceptedInvite kept = co_await std::move(accepting);
    if (self) {
        self->refreshPrekeyAvailability(kept.group.members);
    }
}

QCoro::Task<void> GroupsScreen::declineInviteNow(GroupInvite invite) {
    QPointer<GroupsScreen> self(this);
    AppServices* services = co_await _ensureServices(true);
    if (!self || !services || !self->_sync) {
        co_return;
    }
    std::function<void(const QString&)> drop = [self](const QString& messageId) {
        if (self) {
            self->_setInvites(withoutInvite(self->_invites, messageId));
        }
    };
    QCoro::Task<void> declining = self->_sync->declineInvite(std::move(invite), std::move(drop));
    co_await std::move(declining);
}

QCoro::Task<void> GroupsScreen::pickForGroup(bool photos) {
    TransferFlows& flows = _context.flows;
    const ScreenRef port = _port;
    std::function<QCoro::Task<void>(QList<OutgoingFile>)> then =
        [&flows, port](QList<OutgoingFile> files) -> QCoro::Task<void> {
        return flows.chooseGroupAndSend(port, std::move(files));
    };
    QCoro::Task<void> picking = flows.pickFiles(
        port, photos ? PickOperation::groupsPhotos : PickOperation::groupsFiles, std::move(then));
    co_await std::move(picking);
}

void GroupsScreen::openGroup(const QString& groupId) {
    setSelectedGroupId(groupId);
    spawn(
        [](QPointer<GroupsScreen> self) -> QCoro::Task<void> {
            if (self) {
                co_await self->_ensureServices(false);
            }
        }(this),
        QStringLiteral("GroupsScreen: _ensureServices"));
}

void GroupsScreen::acceptInvite(const QString& messageId) {
    if (std::optional<GroupInvite> invite = inviteWithId(_invites, messageId)) {
        spawn(acceptInviteNow(std::move(*invite)), QStringLiteral("GroupsScreen: _acceptInvite"));
    }
}

void GroupsScreen::declineInvite(const QString& messageId) {
    if (std::optional<GroupInvite> invite = inviteWithId(_invites, messageId)) {
        spawn(declineInviteNow(std::move(*invite)), QStringLiteral("GroupsScreen: _declineInvite"));
    }
}

void GroupsScreen::pressChip(const QString& id) {
    const std::optional<GroupDestination> group = _selectedGroup();
    if (!group) {
        return;
    }
    if (id == QLatin1String("settings")) {
        spawn(_ops->showEditGroupDialog(*group), QStringLiteral("GroupsScreen: _showEditGroupDialog"));
    } else if (id == QLatin1String("message")) {
        spawn(_ops->sendGroupMessage(*group), QStringLiteral("GroupsScreen: _sendGroupMessage"));
    } else if (id == QLatin1String("leave")) {
        spawn(_ops->leaveGroup(*group), QStringLiteral("GroupsScreen: _leaveGroup"));
    } else if (id == QLatin1String("delete")) {
        spawn(_ops->deleteGroup(*group), QStringLiteral("GroupsScreen: _deleteGroup"));
    }
}

void GroupsScreen::memberAction(const QString& memberId, const QString& action) {
    const std::optional<GroupDestination> group = _selectedGroup();
    if (!group) {
        return;
    }
    const auto member = std::find_if(group->members.cbegin(), group->members.cend(),
                                     [&](const GroupMember& m) { return m.id == memberId; });
    if (member == group->members.cend()) {
        return;
    }
    if (action == QLatin1String("reinvite")) {
        spawn(_ops->reinviteDevice(*group, *member), QStringLiteral("GroupsScreen: _reinviteDevice"));
    } else if (action == QLatin1String("makeOwner")) {
        spawn(_ops->changeDeviceRole(*group, *member, GroupMemberRole::owner),
              QStringLiteral("GroupsScreen: _changeDeviceRole"));
    } else if (action == QLatin1String("makeMember")) {
        spawn(_ops->changeDeviceRole(*group, *member, GroupMemberRole::member),
              QStringLiteral("GroupsScreen: _changeDeviceRole"));
    } else if (action == QLatin1String("remove")) {
        spawn(_ops->removeDeviceFromGroup(*group, *member),
              QStringLiteral("GroupsScreen: _removeDeviceFromGroup"));
    }
}

void GroupsScreen::pressFab(const QString& id) {
    if (_sending || !_loaded) {
        return;
    }
    if (id == QLatin1String("newGroup")) {
        spawn(_ops->showNewGroupDialog(), QStringLiteral("GroupsScreen: _showNewGroupDialog"));
    } else if (id == QLatin1String("addDevice")) {
        if (const std::optional<GroupDestination> group = _selectedGroup()) {
            spawn(_ops->showAddMemberDialog(*group), QStringLiteral("GroupsScreen: _showAddMemberDialog"));
        }
    } else if (id == QLatin1String("photos") || id == QLatin1String("files")) {
        spawn(pickForGroup(id == QLatin1String("photos")), QStringLiteral("GroupsScreen: pick for a group"));
    }
}

bool GroupsScreen::backOffered() const {
    return _selectedGroupId.has_value() || _returnsBelow();
}

bool GroupsScreen::_returnsBelow() const {
    Navigator* navigator = _context.ui ? _context.ui->navigator() : nullptr;
    return _initialGroupId && navigator && navigator->canPop();
}

void GroupsScreen::back() {
    Navigator* navigator = _context.ui ? _context.ui->navigator() : nullptr;
    if (_returnsBelow()) {
        navigator->pop();
        return;
    }
    setSelectedGroupId(std::nullopt);
}

void GroupsScreen::refresh() {
    spawn(refreshGroups(), QStringLiteral("GroupsScreen: _refreshGroups"));
}

void GroupsScreen::setDrawerOpen(bool open) {
    if (_pullPanelHidden != open) {
        _pullPanelHidden = open;
        emit pullPanelHiddenChanged();
    }
}

}  // namespace kovra
