/*
 * Runs the Devices screen: it picks the body and floating buttons, holds the files waiting to be
 * sent, and turns taps, drops and button presses into calls on the transfer flows. The constructor
 * builds what needs no services; _boot, queued on the event loop, later adds the services, the
 * list and this device's tile, and handlers that need those do nothing until then. The pending
 * files are shared by the list, the buttons and the flows, so every change goes through
 * setPendingFiles. Flows reach the screen through Port, and coroutines that wait check a weak
 * pointer before they touch the screen again.
 */
#include "screens/list_screen.h"

#include <QTimer>

#include "flows/cloud_presence.h"
#include "flows/transfer_flows.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "screens/root_view_screen_port.h"
#include "screens/screen_support.h"
#include "services/desktop/shared_files_service.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "services/lan/discovery_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/logging.h"
#include "widgets/device_list_model.h"
#include "widgets/drop_intake.h"
#include "widgets/refresh_pull_panel.h"
#include "widgets/this_device_tile.h"

namespace kovra {

// The order of the checks matters because _boot stores the services before its later steps: if one
// of those throws, both arguments are true and the result must be failed, not ready.
DevicesBody devicesBodyState(bool servicesLoaded, bool hasBootError) {
    if (hasBootError) {
        return DevicesBody::failed;
    }
    return servicesLoaded ? DevicesBody::ready : DevicesBody::loading;
}

// Pending files replace the usual buttons whatever the cloud mode is. With a count of 2 the result
// is sendByCode and filesSelected; with 0 it is receiveCode and sendFiles in cloud mode, and
// sendFiles alone outside it.
QList<DevicesFab> devicesFabs(const AppLocalizations& strings, bool servicesLoaded, bool cloudModeEnabled,
                              int pendingCount) {
    if (!servicesLoaded) {
        return {};
    }
    if (pendingCount > 0) {
        return {{QStringLiteral("sendByCode"), QStringLiteral("key"), strings.fabSendByCode(), true},
                {QStringLiteral("filesSelected"), QStringLiteral("check"),
                 strings.filesSelectedFab(pendingCount), false}};
    }
    QList<DevicesFab> fabs;
    if (cloudModeEnabled) {
        fabs.append({QStringLiteral("receiveCode"), QStringLiteral("key"), strings.fabReceiveCode(), true});
    }
    fabs.append({QStringLiteral("sendFiles"), QStringLiteral("share"), strings.fabSendFiles(), true});
    return fabs;
}

// The screen as the flows see it; it outlives the controller only as a
// weak reference that reads "not mounted".
class ListScreen::Port final : public RootViewScreenPort {
public:
    // Dereferences the screen's import progress, so the screen must have made that before it makes
    // its port.
    Port(ListScreen* screen, UiHost* ui, platform::FilePicker* picker)
        : RootViewScreenPort(screen, *screen->_importProgress, ui, picker), _screen(screen) {}

    ScreenKind kind() const override { return ScreenKind::devices; }
    std::optional<QList<OutgoingFile>> pendingFiles() const override {
        // The screen is dereferenced only behind mounted(), so a flow that finishes late reads no
        // files and its writes are dropped.
        return mounted() ? _screen->_pendingFiles : std::nullopt;
    }
    void setPendingFiles(std::optional<QList<OutgoingFile>> files) override {
        if (mounted()) {
            _screen->setPendingFiles(std::move(files));
        }
    }

private:
    QPointer<ListScreen> _screen;
};

ListScreen::ListScreen(const RouteContext& context, QObject* parent) : QObject(parent), _context(context) {
    xPrint(QStringLiteral("_ListScreenState::initState()"));
    _importProgress = std::make_unique<ImportProgressController>([this] { emit importingChanged(); });
    auto port = std::make_shared<Port>(this, context.ui, context.picker);
    // _port keeps only the ScreenPort type, while the destructor needs the concrete one for
    // dispose(). The raw pointer stays valid because _port is not reassigned after this.
    _ownPort = port.get();
    _port = std::move(port);
    _presence = std::make_unique<CloudPresence>(context.clock ? *context.clock : Clock::system(),
                                                context.sleeper ? *context.sleeper : Sleeper::system(),
                                                context.isForeground);
    // The list may not exist yet when the mode changes; _boot gives it the current mode once it is
    // made. The buttons are announced too because receiveCode depends on the mode.
    connect(_presence.get(), &CloudPresence::cloudModeChanged, this, [this] {
        if (_deviceList) {
            _deviceList->setCloudMode(_presence->cloudModeEnabled());
        }
        emit cloudModeChanged();
        emit fabsChanged();
    });
    // The refresh only asks for an advertisement to be sent, so the task completes without waiting
    // for devices to answer.
    _pullRunner = std::make_unique<PullRefreshRunner>(
        [self = QPointer<ListScreen>(this)]() -> QCoro::Task<void> {
            if (self) {
                self->refreshAll();
            }
            co_return;
        },
        context.sleeper ? *context.sleeper : Sleeper::system());
    connect(&context.appState, &AppState::changed, this, &ListScreen::_onAppStateChanged);
    if (context.lifecycle) {
        connect(context.lifecycle, &AppLifecycle::stateChanged, this, &ListScreen::_onLifecycle);
    }
    if (context.ui) {
        connect(context.ui, &UiHost::localeChanged, this, &ListScreen::fabsChanged);
    }
    // Needs _port, so it comes after the port is made. Files that arrive this early are kept in
    // _pendingFiles, and _boot passes them to the list.
    context.flows.consumeAppPendingFiles(_port);
    // The boot waits for the first frame so the page shows at once.
    QTimer::singleShot(0, this, [this] {
        xPrint(QStringLiteral("Kovra - first frame"));
        spawn(_boot(this), QStringLiteral("_boot"));
    });
}

ListScreen::~ListScreen() {
    xPrint(QStringLiteral("_ListScreenState::dispose"));
    // The port is shared and can outlive the screen, so it is told first, while the progress
    // controller it was built with still exists.
    _ownPort->dispose();
    _importProgress->dispose();
    // The presence's timers end with it; an open events connection stays
    // with the container.
    _presence.reset();
}

// Static with a weak pointer because the screen can be closed while the services are still
// loading. That wait is the only suspension, so the check right after it covers the steps that
// follow.
QCoro::Task<void> ListScreen::_boot(QPointer<ListScreen> self) {
    xPrint(QStringLiteral("_boot"));
    try {
        AppServices* services = co_await self->_context.appState.services();
        if (!self) {
            co_return;
        }
        self->_services = services;
        self->_presence->setServices(services);
        // The model is built over the source, so the source comes first. The header declares them
        // in the same order, which destroys the model before its source.
        self->_listSource =
            std::make_unique<ServicesDeviceListSource>(services->discovery(), services->favorites());
        self->_deviceList = std::make_unique<DeviceListModel>(*self->_listSource);
        // Catches the new list up with a mode or pending files that were set while it did not
        // exist.
        self->_deviceList->setCloudMode(self->cloudModeEnabled());
        self->_deviceList->setPendingFiles(self->_pendingFiles);
        if (UiHost* ui = self->_context.ui) {
            self->_deviceList->setStrings(ui->strings());
            // The list is the context object, so the connection ends with it and the captured raw
            // pointer is not used afterwards.
            connect(ui, &UiHost::localeChanged, self->_deviceList.get(),
                    [list = self->_deviceList.get(), ui] { list->setStrings(ui->strings()); });
            if (ui->navigator()) {
                // A rename happens in Settings: the list is announced again after it.
                self->_thisDevice = std::make_unique<ThisDeviceTileModel>(
                    ThisDeviceTileModel::fromServices(*services), *ui->navigator(),
                    [screen = self.data()] { screen->refreshAll(); });
            }
        }
        // bodyChanged also announces the services, the list and this device's tile, so it is sent
        // only after all of them are in place.
        emit self->bodyChanged();
        emit self->fabsChanged();
        if (self->_context.installLanReceive) {
            self->_context.installLanReceive(*services);
        }
        self->_context.flows.consumePendingCloudTransferEvents();
        services->warmSignedWanDeviceEnvelope();
        // Cloud mode is asked for on a later turn of the event loop, after this boot has run to
        // its end; the screen may be gone by then, hence the check.
        QTimer::singleShot(0, self, [self] {
            if (self) {
                self->_presence->ensureCloudModeEnabled();
            }
        });
    } catch (const std::exception& e) {
        // The wait for the services can itself throw after the screen has closed, so the pointer
        // is checked here as well.
        if (self) {
            self->_bootError = errorText(e);
            emit self->bodyChanged();
        }
    }
}

int ListScreen::body() const {
    // A non-empty error text is what marks a failed boot. QML receives the enum's number: 0 for
    // loading, 1 for ready, 2 for failed.
    return int(devicesBodyState(_services != nullptr, !_bootError.isEmpty()));
}

QObject* ListScreen::servicesObject() const {
    return _services.data();
}

bool ListScreen::cloudModeEnabled() const {
    return _presence && _presence->cloudModeEnabled();
}

QVariantList ListScreen::fabs() const {
    const std::shared_ptr<const AppLocalizations> strings = screenStrings(_context);
    // Without strings there are no labels, so no buttons; localeChanged emits fabsChanged, which
    // makes QML read them again.
    if (!strings) {
        return {};
    }
    return fabVariants(devicesFabs(*strings, _services != nullptr, cloudModeEnabled(), pendingCount()));
}

bool ListScreen::importing() const {
    return _importProgress && _importProgress->visible();
}

void ListScreen::setPendingFiles(std::optional<QList<OutgoingFile>> files) {
    // An empty list becomes "none", so a set _pendingFiles always holds at least one file.
    // activateTile relies on this: it tests only for presence, and an empty selection must lead to
    // the picker.
    if (files && files->isEmpty()) {
        files.reset();
    }
    _pendingFiles = std::move(files);
    if (_deviceList) {
        _deviceList->setPendingFiles(_pendingFiles);
    }
    emit fabsChanged();
}

void ListScreen::pressFab(const QString& id) {
    TransferFlows& flows = _context.flows;
    if (id == QLatin1String("receiveCode")) {
        spawn(flows.receiveCloudTransferByCode(), QStringLiteral("ListScreen: receive by code"));
    } else if (id == QLatin1String("sendFiles")) {
        spawn(flows.pickFiles(_port, PickOperation::devicesFiles), QStringLiteral("ListScreen: pick files"));
    } else if (id == QLatin1String("sendByCode")) {
        spawn(flows.sendPendingFilesByCode(_port, ScreenKind::devices),
              QStringLiteral("ListScreen: send by code"));
    }
    // The files-selected button only shows the count.
}

void ListScreen::activateTile(const QString& kind, const QString& deviceId) {
    if (_pendingFiles) {
        _tap(kind, deviceId);
        return;
    }
    spawn(_pickForTile(kind, deviceId), QStringLiteral("ListScreen: pick files for a device"));
}

// The strings are taken by value because the caller's references may end while the picker is open.
// If nothing is pending afterwards, nothing is sent.
QCoro::Task<void> ListScreen::_pickForTile(QString kind, QString deviceId) {
    QPointer<ListScreen> self(this);
    auto picking = _context.flows.pickFiles(_port, PickOperation::devicesFiles);
    co_await std::move(picking);
    // The picked files became the pending ones; they go where Enter was pressed.
    if (self && self->_pendingFiles) {
        self->_tap(kind, deviceId);
    }
}

void ListScreen::_tap(const QString& kind, const QString& deviceId) {
    if (!_deviceList) {
        return;
    }
    // The row is looked up at the time of the tap. If the device left the list while the picker
    // was open, nothing is sent and the files stay pending.
    const std::optional<DeviceRow> row = _deviceList->row(kind, deviceId);
    if (!row) {
        return;
    }
    TransferFlows& flows = _context.flows;
    // Takes the files out of the screen before the send starts, so the list and buttons reset at
    // once and a second tap finds nothing to send again.
    const auto take = [this]() -> std::optional<QList<OutgoingFile>> {
        if (!_pendingFiles) {
            return std::nullopt;
        }
        std::optional<QList<OutgoingFile>> files = _pendingFiles;
        setPendingFiles(std::nullopt);
        return files;
    };
    switch (row->kind) {
        case DeviceRowKind::lanDevice: {
            xPrint(QStringLiteral("_onSignedLanDeviceTapped: device=") + row->name);
            if (const auto files = take()) {
                spawn(flows.sendToLanDevice(_port, ScreenKind::devices, *row->device, *files),
                      QStringLiteral("_onSignedLanDeviceTapped"));
            }
            break;
        }
        case DeviceRowKind::nearby: {
            xPrint(QStringLiteral("_onCloudStrangerTapped: device=") + row->name);
            if (const auto files = take()) {
                // A nearby device is sent to along the same path as a favourite, through a
                // temporary record stamped with the current time in milliseconds; this code does
                // not add it to the favourites.
                const CloudFavoriteDevice asFavorite = CloudFavoriteDevice::fromSignedLan(
                    row->device->discovery, QDateTime::currentMSecsSinceEpoch());
                spawn(flows.sendToFavorite(_port, ScreenKind::devices, asFavorite, *files),
                      QStringLiteral("_onCloudStrangerTapped"));
            }
            break;
        }
        case DeviceRowKind::favorite: {
            xPrint(QStringLiteral("_onCloudFavoriteTapped: favorite=") + row->favorite->name);
            if (const auto files = take()) {
                spawn(flows.sendToFavorite(_port, ScreenKind::devices, *row->favorite, *files),
                      QStringLiteral("_onCloudFavoriteTapped"));
            }
            break;
        }
    }
}

void ListScreen::dropOnTile(const QString& kind, const QString& deviceId, const QVariant& urls) {
    if (!_deviceList) {
        return;
    }
    const std::optional<DeviceRow> row = _deviceList->row(kind, deviceId);
    if (!row) {
        return;
    }
    // Dropped files go straight to the flow for this tile; files already pending are neither sent
    // nor cleared here.
    QList<DropItem> items = dropItemsFromVariant(urls);
    TransferFlows& flows = _context.flows;
    if (row->kind == DeviceRowKind::favorite) {
        spawn(flows.dropOnFavorite(_port, ScreenKind::devices, *row->favorite, std::move(items)),
              QStringLiteral("_onFilesDroppedOnCloudFavorite"));
    } else {
        // Nearby and LAN rows share this call, and the last argument tells the flow which of the
        // two it is.
        spawn(flows.dropOnDevice(_port, ScreenKind::devices, *row->device, std::move(items),
                                 row->kind == DeviceRowKind::nearby),
              QStringLiteral("_onFilesDroppedOnDevice"));
    }
}

void ListScreen::pressStar(const QString& kind, const QString& deviceId) {
    if (!_deviceList) {
        return;
    }
    const std::optional<DeviceRow> row = _deviceList->row(kind, deviceId);
    if (!row) {
        return;
    }
    pressDeviceStar(_services, _context.ui, *row, QStringLiteral(""));
}

void ListScreen::clearPendingFiles() {
    xPrint(QStringLiteral("_clearPendingFiles"));
    setPendingFiles(std::nullopt);
}

void ListScreen::refreshAll() {
    _refreshDiscovery();
}

void ListScreen::_refreshDiscovery() {
    xPrint(QStringLiteral("_refreshDiscovery"));
    // A pull or refresh before the services are loaded does nothing.
    if (_services) {
        _services->discovery().sendAdvertisementNow();
    }
}

void ListScreen::setDrawerOpen(bool open) {
    // Signals only on a real change, so repeated calls with the same value do not make QML
    // evaluate its bindings again.
    if (_pullPanelHidden != open) {
        _pullPanelHidden = open;
        emit pullPanelHiddenChanged();
    }
}

// The slot is not told what changed, so both kinds of pending work are tried each time. This can
// run before the services are loaded; _boot asks for the transfer events again once they are.
void ListScreen::_onAppStateChanged() {
    xPrint(QStringLiteral("ListScreen: _onAppStateChanged"));
    _context.flows.consumeAppPendingFiles(_port);
    _context.flows.consumePendingCloudTransferEvents();
}

void ListScreen::_onLifecycle(LifecycleState state) {
    // Needs no null check: the constructor makes _presence before it connects this slot.
    _presence->onLifecycleStateChanged(state);
}

}  // namespace kovra
