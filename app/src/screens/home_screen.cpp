#include "screens/home_screen.h"

#include <QDateTime>
#include <QTimer>

#include "flows/file_intake.h"
#include "flows/group_sync.h"
#include "flows/transfer_flows.h"
#include "l10n/app_localizations.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "screens/cloud_help.h"
#include "screens/groups_screen.h"
#include "screens/home_links.h"
#include "screens/root_view_screen_port.h"
#include "screens/screen_support.h"
#include "screens/update_prompt.h"
#include "services/cloud/cloud_api_service.h"
#include "services/desktop/shared_files_service.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/groups/group_destination_store.h"
#include "services/lan/discovery_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/logging.h"
#include "widgets/drop_intake.h"
#include "widgets/group_dialog_host.h"

namespace kovra {

namespace {

constexpr qint64 kSettleMs = 2000;

}  // namespace

QList<HomeFab> homeFabs(const AppLocalizations& strings, bool servicesLoaded, int pendingCount) {
    if (pendingCount > 0) {
        return {{QStringLiteral("sendByCode"), QStringLiteral("key"), strings.fabSendByCode(), true},
                {QStringLiteral("filesSelected"), QStringLiteral("check"),
                 strings.filesSelectedFab(pendingCount), true}};
    }
    QList<HomeFab> fabs;
    if (servicesLoaded) {
        fabs.append({QStringLiteral("receiveCode"), QStringLiteral("key"), strings.fabReceiveCode(), true});
    }
    fabs.append({QStringLiteral("photos"), QStringLiteral("photo_library"), strings.labelPhotos(), true});
    fabs.append({QStringLiteral("files"), QStringLiteral("folder_open"), strings.labelFiles(), true});
    return fabs;
}

QString homeBannerText(const QList<OutgoingFile>& files, const AppLocalizations& strings) {
    const PendingFilesSummary summary = summarisePendingFiles(files, strings);
    return strings.pendingTapToSend(summary.what, summary.size);
}

// The screen as the flows see it; it outlives the controller only as a
// weak reference that reads "not mounted".
class HomeScreen::Port final : public RootViewScreenPort {
public:
    Port(HomeScreen* screen, UiHost* ui, platform::FilePicker* picker)
        : RootViewScreenPort(screen, *screen->_importProgress, ui, picker), _screen(screen) {}

    ScreenKind kind() const override { return ScreenKind::home; }
    std::optional<QList<OutgoingFile>> pendingFiles() const override {
        return mounted() ? _screen->_pendingFiles : std::nullopt;
    }
    void setPendingFiles(std::optional<QList<OutgoingFile>> files) override {
        if (mounted()) {
            _screen->setPendingFiles(std::move(files));
        }
    }
    QList<GroupDestination> groups() const override {
        return mounted() ? _screen->_groups : QList<GroupDestination>{};
    }
    GroupDialogs* groupDialogs() override { return mounted() ? _screen->_dialogs : nullptr; }

private:
    QPointer<HomeScreen> _screen;
};

HomeScreen::HomeScreen(const RouteContext& context, QList<OutgoingFile> initialFiles)
    : HomeScreen(context, std::move(initialFiles), Seams{}) {}

HomeScreen::HomeScreen(const RouteContext& context, QList<OutgoingFile> initialFiles, Seams seams,
                       QObject* parent)
    : QObject(parent), _context(context) {
    xPrint(QStringLiteral("HomeScreen: initState"));
    if (seams.store) {
        _store = seams.store;
    } else {
        _ownStore = std::make_unique<GroupDestinationStore>();
        _store = _ownStore.get();
    }
    if (seams.dialogs) {
        _dialogs = seams.dialogs;
    } else {
        // Home opens only the new-group dialog of the group dialogs.
        _ownDialogs = std::make_unique<GroupDialogHost>(
            [ui = QPointer<UiHost>(context.ui)]() -> DialogHost* { return ui ? ui->dialogs() : nullptr; });
        _dialogs = _ownDialogs.get();
    }
    _groupList = std::make_unique<RowsModel>(
        QList<QByteArray>{"groupId", "name", "initials", "policy", "countText"}, "groupId");
    _inviteList = std::make_unique<RowsModel>(QList<QByteArray>{"messageId", "groupName"}, "messageId");
    if (!initialFiles.isEmpty()) {
        _pendingFiles = dedupeFileNames(initialFiles);
    }
    _importProgress = std::make_unique<ImportProgressController>([this] { emit importingChanged(); });
    auto port = std::make_shared<Port>(this, context.ui, context.picker);
    _ownPort = port.get();
    _port = std::move(port);
    _pullRunner = std::make_unique<PullRefreshRunner>(
        [self = QPointer<HomeScreen>(this)]() -> QCoro::Task<void> {
            if (self) {
                self->refresh();
            }
            co_return;
        },
        _sleeper());
    connect(&context.appState, &AppState::changed, this, &HomeScreen::_onAppStateChanged);
    if (context.lifecycle) {
        connect(context.lifecycle, &AppLifecycle::stateChanged, this, &HomeScreen::_onLifecycle);
    }
    if (context.ui) {
        connect(context.ui, &UiHost::localeChanged, this, [this] {
            _rebuildGroupRows();
            emit pendingChanged();
        });
    }
    _links = std::make_unique<HomeLinks>(
        context, [this]() -> AppServices* { return _services; }, [this] { return _ownPort->mounted(); });
    _links->consume();
    QTimer::singleShot(0, this, [this] {
        xPrint(QStringLiteral("Kovra - first frame"));
        spawn(loadGroups(), QStringLiteral("HomeScreen: _loadGroups"));
        spawn(_loadServices(this), QStringLiteral("HomeScreen: _loadServices"));
    });
    if (context.updates) {
        context.updates->scheduleOnce(this, _sleeper(), context.ui);
    }
}

HomeScreen::~HomeScreen() {
    xPrint(QStringLiteral("HomeScreen: dispose"));
    _ownPort->dispose();
    _importProgress->dispose();
    // A settle wait still running finds its generation gone.
    ++_settleGeneration;
}

Sleeper& HomeScreen::_sleeper() const {
    return _context.sleeper ? *_context.sleeper : Sleeper::system();
}

const Clock& HomeScreen::_clock() const {
    return _context.clock ? *_context.clock : Clock::system();
}

QObject* HomeScreen::servicesObject() const {
    return _services.data();
}

QCoro::Task<void> HomeScreen::_loadServices(QPointer<HomeScreen> self) {
    if (!self || self->_services || self->_loadingServices) {
        co_return;
    }
    xPrint(QStringLiteral("HomeScreen: _loadServices"));
    self->_loadingServices = true;
    AppServices* services = nullptr;
    try {
        services = co_await self->_context.appState.services();
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("_loadServices: ") + errorText(e));
    }
    if (!self) {
        co_return;
    }
    self->_loadingServices = false;
    if (!services) {
        co_return;
    }
    self->_services = services;
    self->_sync = std::make_unique<GroupSync>(*services, *self->_store);
    self->_listSource =
        std::make_unique<ServicesDeviceListSource>(services->discovery(), services->favorites());
    self->_deviceList = std::make_unique<DeviceListModel>(*self->_listSource);
    self->_deviceList->setHomeLayout(true);
    self->_deviceList->setPendingFiles(self->currentPendingFiles());
    if (UiHost* ui = self->_context.ui) {
        self->_deviceList->setStrings(ui->strings());
        connect(ui, &UiHost::localeChanged, self->_deviceList.get(),
                [list = self->_deviceList.get(), ui] { list->setStrings(ui->strings()); });
        if (ui->navigator()) {
            // The tile opens Settings; its return refreshes, as a rename may follow.
            self->_thisDevice = std::make_unique<ThisDeviceTileModel>(
                ThisDeviceTileModel::fromServices(*services), *ui->navigator(),
                [screen = self.data()] { screen->refresh(); });
        }
    }
    emit self->servicesChanged();
    emit self->pendingChanged();
    self->_runForegroundServiceStartup();
}

bool HomeScreen::_isResumed() const {
    if (!_context.lifecycle) {
        return true;
    }
    const LifecycleState state = _context.lifecycle->state();
    return state == LifecycleState::unknown || state == LifecycleState::resumed;
}

void HomeScreen::_runForegroundServiceStartup() {
    if (!_services || _foregroundStartupDone) {
        return;
    }
    if (!_isResumed()) {
        xPrint(QStringLiteral(
            "HomeScreen: services loaded while not resumed; deferring foreground startup work"));
        return;
    }
    _foregroundStartupDone = true;
    AppServices& services = *_services;
    if (_context.installLanReceive) {
        try {
            _context.installLanReceive(services);
        } catch (const std::exception& e) {
            xPrint(QStringLiteral("HomeScreen: installLanReceiveHandlers failed: ") + errorText(e));
        }
    }
    _context.flows.consumePendingCloudTransferEvents();
    services.warmSignedWanDeviceEnvelope();
    services.discovery().sendAdvertisementNow();
    spawn(_settle(++_settleGeneration), QStringLiteral("HomeScreen: settle"));
    spawn(services.publishCurrentPrekeyInBackground(QStringLiteral("home services loaded")),
          QStringLiteral("HomeScreen: publishCurrentPrekeyInBackground"));
    spawn(loadPendingInvites(), QStringLiteral("HomeScreen: _loadPendingInvites"));
    _links->consume();
}

QCoro::Task<void> HomeScreen::_settle(int generation) {
    QPointer<HomeScreen> self(this);
    QCoro::Task<void> waiting = _sleeper().sleep(kSettleMs);
    co_await std::move(waiting);
    if (!self || self->_settleGeneration != generation) {
        co_return;
    }
    xPrint(QStringLiteral("HomeScreen: post-settle discovery check"));
    if (self->_services) {
        self->_services->discovery().sendAdvertisementNow();
    }
}

void HomeScreen::_onLifecycle(LifecycleState state) {
    xPrint(QStringLiteral("HomeScreen: didChangeAppLifecycleState: state=") + lifecycleStateName(state));
    if (state != LifecycleState::resumed) {
        return;
    }
    if (!_services) {
        spawn(_loadServices(this), QStringLiteral("HomeScreen: _loadServices"));
    } else {
        _runForegroundServiceStartup();
    }
    if (_services) {
        spawn(_services->resumeFromBackground(), QStringLiteral("HomeScreen: resumeFromBackground"));
    }
}

void HomeScreen::_onAppStateChanged() {
    // Files the program was handed are shown here, and taken only by a send.
    _pendingFilesChanged();
    _context.flows.consumePendingCloudTransferEvents();
    // The mailbox woke up: invitations and removals may wait there. A screen
    // shown over Home (Groups) takes the request for itself.
    Navigator* navigator = _context.ui ? _context.ui->navigator() : nullptr;
    const bool shown = !navigator || navigator->currentController() == this;
    if (_context.appState.groupRefreshRequested() && _services && shown) {
        _context.appState.consumeGroupRefresh();
        spawn(loadPendingInvites(), QStringLiteral("HomeScreen: _loadPendingInvites"));
        spawn(refreshGroupMembership(), QStringLiteral("HomeScreen: _refreshGroupMembership"));
    }
}

std::optional<QList<OutgoingFile>> HomeScreen::currentPendingFiles() const {
    if (_pendingFiles && !_pendingFiles->isEmpty()) {
        return _pendingFiles;
    }
    std::optional<QList<OutgoingFile>> handed = _context.appState.pendingOutgoingFiles();
    if (handed && handed->isEmpty()) {
        return std::nullopt;
    }
    return handed;
}

int HomeScreen::pendingCount() const {
    const std::optional<QList<OutgoingFile>> files = currentPendingFiles();
    return files ? int(files->size()) : 0;
}

QString HomeScreen::bannerText() const {
    const std::optional<QList<OutgoingFile>> files = currentPendingFiles();
    const std::shared_ptr<const AppLocalizations> strings = screenStrings(_context);
    return files && strings ? homeBannerText(*files, *strings) : QString();
}

QVariantList HomeScreen::fabs() const {
    const std::shared_ptr<const AppLocalizations> strings = screenStrings(_context);
    if (!strings) {
        return {};
    }
    return fabVariants(homeFabs(*strings, _services != nullptr, pendingCount()));
}

bool HomeScreen::importing() const {
    return _importProgress && _importProgress->visible();
}

void HomeScreen::setPendingFiles(std::optional<QList<OutgoingFile>> files) {
    if (files && files->isEmpty()) {
        files.reset();
    }
    _pendingFiles = std::move(files);
    _pendingFilesChanged();
}

void HomeScreen::_pendingFilesChanged() {
    if (_deviceList) {
        _deviceList->setPendingFiles(currentPendingFiles());
    }
    emit pendingChanged();
}

void HomeScreen::clearPendingFiles() {
    xPrint(QStringLiteral("HomeScreen: _clearPendingFiles"));
    _pendingFiles.reset();
    // Notifies, and the notification refreshes what is shown.
    _context.appState.clearPendingOutgoingFiles();
    _pendingFilesChanged();
}

void HomeScreen::pressFab(const QString& id) {
    TransferFlows& flows = _context.flows;
    if (id == QLatin1String("receiveCode")) {
        if (_services) {
            spawn(flows.receiveCloudTransferByCode(), QStringLiteral("HomeScreen: receive by code"));
        }
    } else if (id == QLatin1String("photos")) {
        spawn(flows.pickFiles(_port, PickOperation::homePhotos), QStringLiteral("HomeScreen: _pickPhotos"));
    } else if (id == QLatin1String("files")) {
        spawn(flows.pickFiles(_port, PickOperation::homeFiles), QStringLiteral("HomeScreen: _pickFiles"));
    } else if (id == QLatin1String("sendByCode")) {
        spawn(flows.sendPendingFilesByCode(_port, ScreenKind::home),
              QStringLiteral("HomeScreen: send by code"));
    } else if (id == QLatin1String("filesSelected")) {
        clearPendingFiles();
    }
}

void HomeScreen::activateTile(const QString& kind, const QString& deviceId) {
    if (currentPendingFiles()) {
        _tap(kind, deviceId);
        return;
    }
    spawn(_pickForTile(kind, deviceId), QStringLiteral("HomeScreen: pick files for a device"));
}

QCoro::Task<void> HomeScreen::_pickForTile(QString kind, QString deviceId) {
    QPointer<HomeScreen> self(this);
    QCoro::Task<void> picking = _context.flows.pickFiles(_port, PickOperation::homeFiles);
    co_await std::move(picking);
    // The picked files became the pending ones; they go where Enter was pressed.
    if (self && self->_pendingFiles) {
        self->_tap(kind, deviceId);
    }
}

void HomeScreen::_tap(const QString& kind, const QString& deviceId) {
    if (!_deviceList) {
        return;
    }
    const std::optional<DeviceRow> row = _deviceList->row(kind, deviceId);
    if (!row) {
        return;
    }
    TransferFlows& flows = _context.flows;
    const std::optional<QList<OutgoingFile>> files = flows.takePendingFiles(_port);
    if (!files) {
        return;
    }
    if (row->kind == DeviceRowKind::favorite) {
        spawn(flows.sendToFavorite(_port, ScreenKind::home, *row->favorite, *files),
              QStringLiteral("HomeScreen: _sendToFavorite"));
    } else {
        spawn(flows.sendToLanDevice(_port, ScreenKind::home, *row->device, *files),
              QStringLiteral("HomeScreen: _sendToLanDevice"));
    }
}

void HomeScreen::dropOnTile(const QString& kind, const QString& deviceId, const QVariant& urls) {
    if (!_deviceList) {
        return;
    }
    const std::optional<DeviceRow> row = _deviceList->row(kind, deviceId);
    if (!row) {
        return;
    }
    QList<DropItem> items = dropItemsFromVariant(urls);
    TransferFlows& flows = _context.flows;
    if (row->kind == DeviceRowKind::favorite) {
        spawn(flows.dropOnFavorite(_port, ScreenKind::home, *row->favorite, std::move(items)),
              QStringLiteral("HomeScreen: _onFilesDroppedOnFavorite"));
    } else {
        spawn(flows.dropOnDevice(_port, ScreenKind::home, *row->device, std::move(items)),
              QStringLiteral("HomeScreen: _onFilesDroppedOnStranger"));
    }
}

void HomeScreen::pressStar(const QString& kind, const QString& deviceId) {
    if (!_deviceList) {
        return;
    }
    const std::optional<DeviceRow> row = _deviceList->row(kind, deviceId);
    if (!row) {
        return;
    }
    pressDeviceStar(_services, _context.ui, *row, QStringLiteral("HomeScreen: "));
}

void HomeScreen::refresh() {
    xPrint(QStringLiteral("HomeScreen: _refresh"));
    if (_services) {
        _services->discovery().sendAdvertisementNow();
    }
    spawn(loadGroups(), QStringLiteral("HomeScreen: _loadGroups"));
    spawn(loadPendingInvites(), QStringLiteral("HomeScreen: _loadPendingInvites"));
}

void HomeScreen::setDrawerOpen(bool open) {
    if (_pullPanelHidden != open) {
        _pullPanelHidden = open;
        emit pullPanelHiddenChanged();
    }
}

void HomeScreen::_setGroups(QList<GroupDestination> groups) {
    _groups = std::move(groups);
    _rebuildGroupRows();
}

void HomeScreen::_setInvites(QList<GroupInvite> invites) {
    _invites = std::move(invites);
    QList<QVariantMap> rows;
    for (const GroupInvite& invite : _invites) {
        rows.append(inviteTileRow(invite));
    }
    _inviteList->setRows(std::move(rows));
}

void HomeScreen::_rebuildGroupRows() {
    const std::shared_ptr<const AppLocalizations> strings = screenStrings(_context);
    QList<QVariantMap> rows;
    if (strings && _groupsLoaded) {
        for (const GroupDestination& group : _groups) {
            rows.append(groupTileRow(group, *strings));
        }
    }
    _groupList->setRows(std::move(rows));
    emit groupsChanged();
}

std::optional<GroupDestination> HomeScreen::_group(const QString& groupId) const {
    for (const GroupDestination& group : _groups) {
        if (group.id == groupId) {
            return group;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> HomeScreen::loadGroups() {
    xPrint(QStringLiteral("HomeScreen: _loadGroups"));
    QPointer<HomeScreen> self(this);
    // Whoever asks while a read runs waits for that read.
    if (!_groupsLoad) {
        _groupsLoad = std::make_shared<SharedTask<void>>(_readGroups(self));
    }
    const std::shared_ptr<SharedTask<void>> load = _groupsLoad;
    QCoro::Task<void> waiting = load->get();
    co_await std::move(waiting);
    if (self && self->_groupsLoad == load) {
        self->_groupsLoad.reset();
    }
}

QCoro::Task<void> HomeScreen::_readGroups(QPointer<HomeScreen> self) {
    std::optional<QList<GroupDestination>> groups;
    try {
        QCoro::Task<QList<GroupDestination>> loading = self->_store->load();
        groups = co_await std::move(loading);
    } catch (const std::exception& e) {
        // Nothing is saved over a list that could not be read; a refresh tries again.
        xPrint(QStringLiteral("HomeScreen: _loadGroups failed: ") + errorText(e));
    }
    if (self && groups) {
        self->_groupsLoaded = true;
        self->_setGroups(std::move(*groups));
    }
}

void HomeScreen::newGroup() {
    spawn(showNewGroupDialog(), QStringLiteral("HomeScreen: _showNewGroupDialog"));
}

QCoro::Task<void> HomeScreen::showNewGroupDialog() {
    QPointer<HomeScreen> self(this);
    if (!_groupsLoaded) {
        QCoro::Task<void> loading = loadGroups();
        co_await std::move(loading);
        if (!self || !self->_groupsLoaded) {
            co_return;
        }
    }
    QCoro::Task<std::optional<NewGroupAnswer>> asking = self->_dialogs->askNewGroup();
    const std::optional<NewGroupAnswer> answer = co_await std::move(asking);
    if (!self || !answer) {
        co_return;
    }
    std::optional<GroupMember> owner;
    if (AppServices* services = self->_services) {
        owner =
            self->_store->newOwnerDevice(services->identity().deviceId(),
                                         services->identity().identityPublicKey(), services->deviceName());
    }
    QList<GroupDestination> groups = self->_groups;
    groups.append(self->_store->newEqualGroup(answer->name, owner, answer->sendPolicy));
    self->_setGroups(groups);
    self->_store->save(groups);
}

QCoro::Task<void> HomeScreen::loadPendingInvites() {
    QPointer<AppServices> services = _services;
    if (!services) {
        co_return;
    }
    QPointer<HomeScreen> self(this);
    // Any failure leaves the invitations shown as they were, without a word.
    try {
        QCoro::Task<SignedDeviceEnvelope> building = services->buildSignedWanDeviceEnvelope();
        const SignedDeviceEnvelope record = co_await std::move(building);
        if (!self) {
            co_return;
        }
        std::function<QSet<QString>()> known = [self] {
            return self ? groupIds(self->_groups) : QSet<QString>{};
        };
        QCoro::Task<std::optional<QList<GroupInvite>>> fetching =
            fetchPendingInvites(services, record, std::move(known), {}, self->_clock());
        const std::optional<QList<GroupInvite>> pending = co_await std::move(fetching);
        if (self && pending) {
            self->_setInvites(self->_sync ? self->_sync->unanswered(*pending) : *pending);
        }
    } catch (const std::exception&) {
    }
}

void HomeScreen::acceptInvite(const QString& messageId) {
    if (std::optional<GroupInvite> invite = inviteWithId(_invites, messageId)) {
        spawn(acceptInviteNow(std::move(*invite)), QStringLiteral("HomeScreen: _acceptInvite"));
    }
}

void HomeScreen::declineInvite(const QString& messageId) {
    if (std::optional<GroupInvite> invite = inviteWithId(_invites, messageId)) {
        spawn(declineInviteNow(std::move(*invite)), QStringLiteral("HomeScreen: _declineInvite"));
    }
}

QCoro::Task<void> HomeScreen::acceptInviteNow(GroupInvite invite) {
    xPrint(QStringLiteral("HomeScreen: _acceptInvite: name=") + invite.groupName);
    QPointer<HomeScreen> self(this);
    if (!_services || !_sync) {
        co_return;
    }
    if (!_groupsLoaded) {
        QCoro::Task<void> loading = loadGroups();
        co_await std::move(loading);
        if (!self || !self->_groupsLoaded || !self->_sync) {
            co_return;
        }
    }
    // An invitation accepted on the Groups screen may come again: it
    // replaces the group held under its id.
    std::function<void(const AcceptedInvite&)> keep = [self](const AcceptedInvite& accepted) {
        if (!self) {
            return;
        }
        const AppliedGroups applied = applyAccept(self->_groups, accepted.group);
        self->_setInvites(withoutInvite(self->_invites, accepted.messageId));
        self->_setGroups(applied.groups);
        self->_store->save(applied.groups);
    };
    try {
        QCoro::Task<AcceptedInvite> accepting = self->_sync->acceptInvite(std::move(invite), std::move(keep));
        co_await std::move(accepting);
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("HomeScreen: _acceptInvite failed: ") + errorText(e));
    }
}

QCoro::Task<void> HomeScreen::declineInviteNow(GroupInvite invite) {
    xPrint(QStringLiteral("HomeScreen: _declineInvite: name=") + invite.groupName);
    QPointer<HomeScreen> self(this);
    if (!_services || !_sync) {
        co_return;
    }
    std::function<void(const QString&)> drop = [self](const QString& messageId) {
        if (self) {
            self->_setInvites(withoutInvite(self->_invites, messageId));
        }
    };
    QCoro::Task<void> declining = _sync->declineInvite(std::move(invite), std::move(drop));
    co_await std::move(declining);
}

QCoro::Task<void> HomeScreen::refreshGroupMembership() {
    QPointer<AppServices> services = _services;
    if (!services || !_groupsLoaded) {
        co_return;
    }
    QPointer<HomeScreen> self(this);
    try {
        QCoro::Task<SignedDeviceEnvelope> building = services->buildSignedWanDeviceEnvelope();
        co_await std::move(building);
        if (!self || !services) {
            co_return;
        }
        // Only a refusal drops a group here; the Groups screen judges the
        // checkpoints themselves.
        GroupRefreshOutcome outcome;
        const QList<GroupDestination> groups = self->_groups;
        for (const GroupDestination& group : groups) {
            if (!group.checkpoint) {
                continue;
            }
            try {
                ActorProvider actor = services->actorProvider();
                QCoro::Task<std::optional<GroupCheckpoint>> asking =
                    services->cloudApi().getGroupCheckpoint(std::move(actor), group.id);
                co_await std::move(asking);
            } catch (const CloudApiException& e) {
                if (e.statusCode() == 403) {
                    outcome.changes.append({group, std::nullopt});
                }
            } catch (const std::exception&) {
            }
            if (!self || !services) {
                co_return;
            }
        }
        // Onto the list as it is now, so a group made meanwhile stays.
        const AppliedGroups applied = applyRefresh(self->_groups, outcome);
        if (applied.changed) {
            self->_setGroups(applied.groups);
            self->_store->save(applied.groups);
        }
    } catch (const std::exception&) {
    }
}

void HomeScreen::activateGroup(const QString& groupId) {
    const std::optional<GroupDestination> group = _group(groupId);
    if (!group) {
        return;
    }
    if (currentPendingFiles()) {
        spawn(_context.flows.sendToGroup(_port, *group), QStringLiteral("HomeScreen: _sendToGroup"));
    } else {
        spawn(openGroup(groupId), QStringLiteral("HomeScreen: open group"));
    }
}

QCoro::Task<void> HomeScreen::openGroup(QString groupId) {
    QPointer<HomeScreen> self(this);
    Navigator* navigator = _context.ui ? _context.ui->navigator() : nullptr;
    if (!navigator) {
        co_return;
    }
    QCoro::Task<QVariant> pushing = navigator->push(QStringLiteral("/groups/detail"), groupId);
    co_await std::move(pushing);
    if (!self) {
        co_return;
    }
    // What was accepted or changed there shows here, and nothing twice.
    spawn(self->loadGroups(), QStringLiteral("HomeScreen: _loadGroups"));
    spawn(self->loadPendingInvites(), QStringLiteral("HomeScreen: _loadPendingInvites"));
}

void HomeScreen::dropOnGroup(const QString& groupId, const QVariant& urls) {
    const std::optional<GroupDestination> group = _group(groupId);
    if (!group) {
        return;
    }
    spawn(_context.flows.dropOnGroup(_port, *group, dropItemsFromVariant(urls)),
          QStringLiteral("HomeScreen: _onFilesDroppedOnGroup"));
}

void HomeScreen::showCloudHelpDialog() {
    spawn(showCloudHelp(_context.ui ? _context.ui->dialogs() : nullptr, _services),
          QStringLiteral("KovraScreenMixin: showCloudHelpDialog"));
}

}  // namespace kovra
