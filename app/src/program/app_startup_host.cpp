/*
 * Keeps the program registered with the cloud and listening for its events while it is in the
 * foreground. Once the shared services are built, it registers the device, opens the events socket
 * and arms timers that reconnect or renew. Lifecycle changes steer this: a resume connects, and
 * leaving the foreground stops those two timers and closes the socket. Deep links, shared files
 * and announced transfers are handed on to the app state. Tasks here can outlast the coordinator,
 * so they check a weak pointer after a wait before touching it again. The host at the end passes
 * on the lifecycle state, then starts the coordinator, then delivers the first link.
 */
#include "program/app_startup_host.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <limits>

#include "backend/backend.h"
#include "engine/method_channel.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_events_service.h"
#include "services/desktop/shared_files_service.h"
#include "services/device/app_settings.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// A weak pointer, so instance() gives null once the coordinator is destroyed instead of a dangling
// address.
QPointer<AppStartupCoordinator>& current() {
    static QPointer<AppStartupCoordinator> coordinator;
    return coordinator;
}

// Lower bound for the look-again timer: a wait of 30 ms becomes 100 ms, while one of 500 ms stays
// as it is.
constexpr qint64 kLookAgainFloorMs = 100;

}  // namespace

// Renews a full lead time before expiry when that much time is left, otherwise halfway to it. With
// 10,000 ms left and a longer lead, the delay is 5,000 ms. An expiry already reached gives 0, and
// so does 1 ms left, because the division drops the remainder.
qint64 cloudRegistrationRenewalDelay(qint64 expiresAtMs, qint64 nowMs) {
    const qint64 remaining = expiresAtMs - nowMs;
    if (remaining <= 0) {
        return 0;
    }
    if (remaining > kRegistrationRenewalLeadMs) {
        return remaining - kRegistrationRenewalLeadMs;
    }
    return remaining / 2;
}

// Turns a zero delay into the floor. Without it, a registration that comes back already expired
// would arm a renewal at once, and that one another, in a tight loop against the service.
qint64 registrationRenewalArmDelay(qint64 expiresAtMs, qint64 nowMs, qint64 floorMs) {
    const qint64 delay = cloudRegistrationRenewalDelay(expiresAtMs, nowMs);
    return delay > 0 ? delay : floorMs;
}

// Only wires timers, signals and channels. Services are not loaded and shared files are not
// listened for until start() runs.
AppStartupCoordinator::AppStartupCoordinator(AppState& state, AppSettings& settings, Seams seams,
                                             QObject* parent)
    : QObject(parent), _appState(state), _settings(settings), _seams(std::move(seams)) {
    current() = this;
    // Single-shot timers make isActive() mean that one run is pending, which the reconnect and
    // look-again scheduling use to avoid arming a second. Repeating is done by arming again
    // explicitly.
    _reconnectTimer.setSingleShot(true);
    _renewalTimer.setSingleShot(true);
    _importOverlayTimer.setSingleShot(true);
    _lookAgainTimer.setSingleShot(true);
    connect(&_lookAgainTimer, &QTimer::timeout, this,
            [this] { spawn(_lookAgain(), QStringLiteral("AppStartupCoordinator: look again")); });
    connect(&_state(), &AppState::cloudTransferAnnouncementsDropped, this, [this] { _armLookAgain(); });
    // The overlay is delayed so that a quick import never flashes it: _onImportEnded stops this
    // timer when the import finishes first.
    connect(&_importOverlayTimer, &QTimer::timeout, this, [this] {
        if (_importOverlayShown || !_seams.showImportOverlay) {
            return;
        }
        // Tells _onImportEnded that there is an overlay to hide; an import that ended before the
        // delay leaves this false.
        _importOverlayShown = true;
        // The overlay keeps the cancel callback and may call it late, so the callback holds the
        // coordinator weakly.
        QPointer<AppStartupCoordinator> self(this);
        _seams.showImportOverlay([self] {
            if (self && self->_sharedFiles) {
                spawn(self->_sharedFiles->cancelImport(),
                      QStringLiteral("SharedFilesService: cancel failed"));
            }
        });
    });
    connect(&_reconnectTimer, &QTimer::timeout, this, [this] {
        // Skipping without arming again loses nothing, since the next resume connects by itself.
        if (isForeground()) {
            spawn(_connectCloudEvents(QStringLiteral("reconnect timer")),
                  QStringLiteral("AppStartupCoordinator: reconnect"));
        } else {
            xPrint(QStringLiteral(
                "AppStartupCoordinator: cloud events reconnect timer skipped; app is not resumed"));
        }
    });
    connect(&_renewalTimer, &QTimer::timeout, this, [this] {
        spawn(_renewRegistration(QStringLiteral("scheduled renewal")),
              QStringLiteral("AppStartupCoordinator: renewal"));
    });
    // A first build that failed must not leave this deaf: a container that a
    // screen builds later is still picked up.
    connect(&_state(), &AppState::changed, this, [this] {
        if (_started && !_services) {
            _loadServices();
        }
    });
    if (_seams.messenger) {
        // Installed at once, so a link forwarded before the root view runs is kept.
        _appLinks = std::make_unique<engine::MethodChannel>(QString::fromLatin1(kAppLinksChannelName),
                                                            *_seams.messenger);
        QPointer<AppStartupCoordinator> self(this);
        _appLinks->setMethodCallHandler(engine::MethodChannel::ReplyHandler(
            [self](const engine::MethodCall& call, engine::MethodReply reply) {
                // Answers before looking at the call, so the host is not kept waiting on the link
                // handling. Other methods and arguments that are not strings also get success and
                // are then ignored.
                reply.success();
                if (self && call.method == QStringLiteral("appLink") &&
                    call.arguments.metaType().id() == QMetaType::QString) {
                    self->_openDeepLink(call.arguments.toString());
                }
            }));
        // Exists only when there is a messenger, which is why later uses test it for null.
        _sharedFiles = std::make_unique<SharedFilesService>(*_seams.messenger);
    }
}

AppStartupCoordinator::~AppStartupCoordinator() = default;

AppStartupCoordinator* AppStartupCoordinator::instance() {
    return current();
}

AppState& AppStartupCoordinator::_state() const {
    return _appState;
}

// Read afresh on each call, so a changed tray setting counts from the next check on. A seam, when
// given, takes the place of the setting.
bool AppStartupCoordinator::_trayMode() const {
    return _seams.trayMode ? _seams.trayMode() : _settings.minimizeToTray();
}

qint64 AppStartupCoordinator::_now() const {
    return _seams.nowMs ? _seams.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

// Decides whether cloud connections are allowed. Tray mode counts as foreground even with the
// window hidden, and so does an unknown state, so that a start before the first lifecycle report
// still connects.
bool AppStartupCoordinator::isForeground() const {
    return _trayMode() || _lifecycle == LifecycleState::unknown || _lifecycle == LifecycleState::resumed;
}

void AppStartupCoordinator::attach() {
    start();
}

// Runs its work once; later calls return at the flag. The flag also lets resumes and app state
// changes load services, which they do not do before the start.
void AppStartupCoordinator::start() {
    if (_started) {
        return;
    }
    _started = true;
    _loadServices();
    if (_sharedFiles) {
        QPointer<AppStartupCoordinator> self(this);
        spawn(_sharedFiles->start(
                  [self](const QList<OutgoingFile>& files) {
                      if (self) {
                          self->_onSharedFiles(files);
                      }
                  },
                  [self] {
                      if (self) {
                          self->_onImportBegan();
                      }
                  },
                  [self] {
                      if (self) {
                          self->_onImportEnded();
                      }
                  }),
              QStringLiteral("SharedFilesService: start failed"));
    }
}

// Takes a container that is already built at once, otherwise waits for a build. The two guards
// keep one load under way at a time and make repeated calls harmless.
void AppStartupCoordinator::_loadServices() {
    if (_loadingServices || _services) {
        return;
    }
    if (AppServices* built = _state().servicesIfBuilt()) {
        _adoptServices(built);
        return;
    }
    _loadingServices = true;
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with the temporary lambda at the end of this statement, before the
    // build finishes.
    spawn(
        [](QPointer<AppStartupCoordinator> self) -> QCoro::Task<void> {
            AppServices* services = nullptr;
            QString failure;
            try {
                services = co_await self->_state().services();
            } catch (const std::exception& e) {
                failure = errorText(e);
            }
            if (!self) {
                co_return;
            }
            // Cleared on failure as well as success, so that a later app state change or resume
            // can try again.
            self->_loadingServices = false;
            if (services == nullptr) {
                xPrint(QStringLiteral("AppStartupCoordinator: services startup failed: ") + failure);
                co_return;
            }
            self->_adoptServices(services);
        }(this),
        QStringLiteral("AppStartupCoordinator: services"));
}

void AppStartupCoordinator::_adoptServices(AppServices* services) {
    if (_services == services) {
        return;
    }
    _services = services;
    // In the background the container is kept but not connected; the next resume finds it and goes
    // through _startCloudEvents.
    if (isForeground()) {
        _startCloudEvents();
    } else {
        xPrint(QStringLiteral(
            "AppStartupCoordinator: services loaded while not resumed; deferring cloud events startup"));
    }
}

void AppStartupCoordinator::_startCloudEvents() {
    if (!isForeground()) {
        xPrint(QStringLiteral("AppStartupCoordinator: skipping cloud events startup while not resumed"));
        return;
    }
    if (!_services) {
        return;
    }
    // Spawned rather than awaited, so the connection below does not depend on how or when it ends.
    // It is asked for on resumes too, not just on the first start.
    spawn(_seams.initializeBackend ? _seams.initializeBackend() : platform::initializeBackend(),
          QStringLiteral("AppStartupCoordinator: backend initialisation failed"));
    // The listeners outlive a disconnect, so a resume only needs to connect. Installing them again
    // would handle each event twice.
    if (_listenersInstalled) {
        spawn(_connectCloudEvents(QStringLiteral("resume")),
              QStringLiteral("AppStartupCoordinator: connect"));
        return;
    }
    // Installed before connecting, so that events announced as soon as the socket opens find a
    // receiver.
    _installListeners();
    spawn(_connectCloudEvents(QStringLiteral("startup")), QStringLiteral("AppStartupCoordinator: connect"));
}

void AppStartupCoordinator::_installListeners() {
    _listenersInstalled = true;
    CloudEventsService& events = _services->cloudEvents();
    QObject::connect(&events, &CloudEventsService::transferCreated, this,
                     [this](const CloudTransferCreatedEvent& event) {
                         xPrint(QStringLiteral("AppStartupCoordinator: queued cloud transfer %1 from %2")
                                    .arg(event.transferId, event.senderName));
                         // Queued before the window is raised, so the transfer is already in the
                         // app state when the window appears.
                         _state().enqueueCloudTransferEvent(event);
                         if (_trayMode()) {
                             if (_seams.showWindow) {
                                 _seams.showWindow();
                             }
                         }
                     });
    QObject::connect(
        &events, &CloudEventsService::mailboxWakeup, this, [this](const MailboxWakeupEvent& event) {
            xPrint(QStringLiteral(
                       "AppStartupCoordinator: mailbox wakeup via websocket: messageType=%1 hasText=%2")
                       .arg(event.messageType, boolText(event.hasText())));
            // Groups are refreshed for wakeups without text too; the text only decides whether a
            // notification is shown.
            _state().requestGroupRefresh();
            // hasText() guards the dereferences of title and body below.
            if (_trayMode() && event.hasText()) {
                if (_seams.notifyIfWindowHidden) {
                    _seams.notifyIfWindowHidden(*event.title, *event.body);
                }
            }
        });
    QObject::connect(&events, &CloudEventsService::disconnected, this,
                     [this] { _scheduleCloudEventsReconnect(QStringLiteral("websocket disconnected")); });
}

// Makes one connection attempt and turns an exception into a scheduled retry. It returns at once
// when out of the foreground, without services, already connected or with another attempt running;
// such calls are not queued.
QCoro::Task<void> AppStartupCoordinator::_connectCloudEvents(QString reason) {
    if (!isForeground()) {
        xPrint(QStringLiteral(
                   "AppStartupCoordinator: skipping cloud events connect after %1; app is not resumed")
                   .arg(reason));
        co_return;
    }
    QPointer<AppServices> services = _services;
    if (!services || _connectInFlight || services->cloudEvents().isConnected()) {
        co_return;
    }
    QPointer<AppStartupCoordinator> self(this);
    // Set only after the guards above and cleared once the steps end, whether they succeed or
    // throw. While it is set, the timer, a resume and the look-again do not start a second
    // connection.
    _connectInFlight = true;
    QString failure;
    try {
        co_await _connectSteps(services, reason);
    } catch (const std::exception& e) {
        failure = errorText(e);
        // An empty text stands for success below, so an exception without a message is given one;
        // otherwise no reconnect would be scheduled.
        if (failure.isEmpty()) {
            failure = QStringLiteral("unknown error");
        }
    }
    if (!self) {
        co_return;
    }
    _connectInFlight = false;
    if (!failure.isEmpty()) {
        xPrint(QStringLiteral("AppStartupCoordinator: cloud events connection failed after %1: %2")
                   .arg(reason, failure));
        _scheduleCloudEventsReconnect(QStringLiteral("connection failed"));
    }
}

// Registers the device, then opens the events socket with the same signed record. Each wait may
// see the coordinator or services go, or the program leave the foreground. Those cases return
// normally rather than throw, so the caller does not take them for failures and schedules no
// retry.
QCoro::Task<void> AppStartupCoordinator::_connectSteps(QPointer<AppServices> services, QString reason) {
    QPointer<AppStartupCoordinator> self(this);
    const SignedDeviceEnvelope record = co_await services->buildSignedWanDeviceEnvelope(false);
    if (!self || !services || !isForeground()) {
        co_return;
    }
    auto registering = services->cloudApi().registerDevice(fixedActor(record));
    const CloudDeviceRecord registered = co_await std::move(registering);
    if (!self || !services) {
        co_return;
    }
    // Armed even if the program has just left the foreground: _renewRegistration checks again when
    // the timer fires and then does nothing.
    _armRegistrationRenewal(registered.expiresAt);
    // Not awaited, because the publishing waits before it begins and would hold up the socket.
    spawn(services->publishCurrentPrekeyInBackground(QStringLiteral("cloud registration after ") + reason),
          QStringLiteral("AppStartupCoordinator: prekey"));
    if (!isForeground()) {
        co_return;
    }
    co_await services->cloudEvents().connect(record);
    if (!self || !services) {
        co_return;
    }
    // The handshake may end after the window went to the background.
    if (!isForeground()) {
        xPrint(QStringLiteral("AppStartupCoordinator: cloud events connected after %1 while not resumed; "
                              "disconnecting")
                   .arg(reason));
        // _leaveForeground closes only a socket that is already connected, so one still in its
        // handshake at that moment has to be closed here.
        co_await services->cloudEvents().disconnect();
        co_return;
    }
    xPrint(QStringLiteral("AppStartupCoordinator: cloud events connected after ") + reason);
}

void AppStartupCoordinator::_scheduleCloudEventsReconnect(const QString& reason) {
    if (!isForeground()) {
        xPrint(QStringLiteral(
                   "AppStartupCoordinator: cloud events reconnect skipped after %1; app is not resumed")
                   .arg(reason));
        return;
    }
    // A pending timer is left alone rather than restarted. Several failures in a row therefore
    // share one reconnect and cannot keep pushing it back.
    if (_reconnectTimer.isActive()) {
        return;
    }
    xPrint(QStringLiteral("AppStartupCoordinator: cloud events reconnect scheduled after ") + reason);
    _reconnectTimer.start(_seams.reconnectDelayMs);
}

void AppStartupCoordinator::_armLookAgain() {
    if (_lookAgainTimer.isActive()) {
        return;
    }
    // Without a value there is nothing to hear again and the timer stays idle.
    if (const std::optional<qint64> inMs = _state().cloudTransferLookAgainInMs()) {
        // Never at once: a look that cannot run yet (a connect under way) comes back here.
        _lookAgainTimer.start(
            int(std::clamp<qint64>(*inMs, kLookAgainFloorMs, std::numeric_limits<int>::max())));
    }
}

// A dropped announcement may have been a real transfer. The service
// announces the transfers still pending for this device when the events
// socket opens, so a new connection hears them again; what is already
// queued, being decided or done is coalesced or ignored as a repeat.
QCoro::Task<void> AppStartupCoordinator::_lookAgain() {
    QPointer<AppServices> services = _services;
    // The take is tested last, so short-circuiting leaves it uncalled while a connection is under
    // way or the program is out of the foreground.
    if (!services || _connectInFlight || !isForeground() || !_state().takeCloudTransferLookAgain()) {
        // Not yet (the burst goes on, or the queue is full): later. Out of
        // the foreground the next resume connects, which hears them anyway.
        if (isForeground()) {
            _armLookAgain();
        }
        co_return;
    }
    xPrint(
        QStringLiteral("AppStartupCoordinator: hearing pending cloud transfers again after dropped "
                       "announcements"));
    QPointer<AppStartupCoordinator> self(this);
    // The socket must be closed first, because _connectCloudEvents returns early while it is
    // connected.
    co_await services->cloudEvents().disconnect();
    if (self) {
        co_await _connectCloudEvents(QStringLiteral("dropped announcements"));
    }
}

void AppStartupCoordinator::_armRegistrationRenewal(qint64 expiresAtMs) {
    _registrationExpiresAtMs = expiresAtMs;
    const qint64 delay = registrationRenewalArmDelay(expiresAtMs, _now(), _seams.renewalRetryMs);
    xPrint(QStringLiteral("AppStartupCoordinator: cloud registration renewal scheduled in %1ms").arg(delay));
    // QTimer takes an int, so the delay is capped at 2,147,483,647 ms, about 24.8 days. A
    // registration lasting longer is simply renewed early.
    _renewalTimer.start(int(std::min<qint64>(delay, std::numeric_limits<int>::max())));
}

// Registers again before the current registration expires. Success arms the next renewal from the
// new expiry, and a failure tries again after the retry delay.
QCoro::Task<void> AppStartupCoordinator::_renewRegistration(QString reason) {
    QPointer<AppServices> services = _services;
    // Outside the foreground the registration may lapse: the next resume registers again.
    if (!services || _renewing || !isForeground()) {
        co_return;
    }
    QPointer<AppStartupCoordinator> self(this);
    _renewing = true;
    QString failure;
    try {
        // Forces a new record: the cached one may be reused until five minutes before its own
        // expiry, too little to start a renewed registration with.
        const SignedDeviceEnvelope record = co_await services->buildSignedWanDeviceEnvelope(true);
        if (!self || !services) {
            co_return;
        }
        auto registering = services->cloudApi().registerDevice(fixedActor(record));
        const CloudDeviceRecord registered = co_await std::move(registering);
        if (!self || !services) {
            co_return;
        }
        xPrint(QStringLiteral("AppStartupCoordinator: cloud registration renewed after %1, expiresAt=%2")
                   .arg(reason)
                   .arg(registered.expiresAt));
        _armRegistrationRenewal(registered.expiresAt);
        spawn(services->publishCurrentPrekeyInBackground(QStringLiteral("registration renewal: ") + reason),
              QStringLiteral("AppStartupCoordinator: prekey"));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) {
        co_return;
    }
    _renewing = false;
    if (!failure.isEmpty()) {
        xPrint(QStringLiteral("AppStartupCoordinator: cloud registration renewal failed after %1: %2")
                   .arg(reason, failure));
        _renewalTimer.start(_seams.renewalRetryMs);
    }
}

void AppStartupCoordinator::handleInitialDeepLink(const std::optional<QString>& link) {
    if (link) {
        _openDeepLink(*link);
    }
}

void AppStartupCoordinator::handleLifecycleState(LifecycleState state) {
    xPrint(QStringLiteral("AppStartupCoordinator: didChangeAppLifecycleState: state=") +
           lifecycleStateName(state));
    // Stored before anything below acts on it. A disconnect signal that follows from leaving the
    // foreground then finds isForeground() false and schedules no reconnect.
    _lifecycle = state;
    if (state == LifecycleState::resumed) {
        if (!_services) {
            // A resume before start() only records the state; start() does the loading later.
            if (_started) {
                _loadServices();
            }
            return;
        }
        // The screen shown re-checks the local server and re-binds discovery.
        _startCloudEvents();
        return;
    }
    // Tray mode keeps the connection when the window is hidden or loses focus, and an unknown
    // state says nothing about leaving.
    if (state != LifecycleState::unknown && !_trayMode()) {
        _leaveForeground();
    }
}

// Stops the reconnect and renewal timers and closes an open socket. The look-again timer may still
// fire, but _lookAgain then returns without arming another.
void AppStartupCoordinator::_leaveForeground() {
    _reconnectTimer.stop();
    _renewalTimer.stop();
    if (_services && _services->cloudEvents().isConnected()) {
        spawn(_services->cloudEvents().disconnect(), QStringLiteral("AppStartupCoordinator: disconnect"));
    }
}

// Takes links from the channel and from the program start alike. Blank ones are dropped before the
// window is raised; the rest are stored untrimmed as pending in the app state.
void AppStartupCoordinator::_openDeepLink(const QString& link) {
    if (link.trimmed().isEmpty()) {
        return;
    }
    if (_trayMode()) {
        if (_seams.showWindow) {
            _seams.showWindow();
        }
    }
    _state().setPendingDeepLink(link);
}

void AppStartupCoordinator::_onSharedFiles(const QList<OutgoingFile>& files) {
    QStringList names;
    for (const OutgoingFile& file : files) {
        names.append(file.name);
    }
    xPrint(QStringLiteral("AppStartupCoordinator: received %1 shared file(s): %2")
               .arg(files.size())
               .arg(names.join(QStringLiteral(", "))));
    _state().setPendingOutgoingFiles(files);
}

void AppStartupCoordinator::_onImportBegan() {
    _importOverlayTimer.start(_seams.importOverlayDelayMs);
}

// Stopping the timer covers an import that ended before the overlay was due; the flag covers one
// that is already showing, and resetting it lets the next import show its own.
void AppStartupCoordinator::_onImportEnded() {
    _importOverlayTimer.stop();
    if (_importOverlayShown) {
        _importOverlayShown = false;
        if (_seams.hideImportOverlay) {
            _seams.hideImportOverlay();
        }
    }
}

// Gives an empty text when there is no host channel and so no shared files service.
QCoro::Task<QString> AppStartupCoordinator::getShareLog() {
    if (!_sharedFiles) {
        co_return QString();
    }
    co_return co_await _sharedFiles->getShareLog();
}

QCoro::Task<void> AppStartupCoordinator::clearShareLog() {
    if (_sharedFiles) {
        co_await _sharedFiles->clearShareLog();
    }
}

AppStartupHost::AppStartupHost(AppStartupCoordinator& coordinator, AppLifecycle* lifecycle,
                               const std::optional<QString>& initialLink, QObject* parent)
    : QObject(parent) {
    // Held weakly, because the lifecycle object may still report changes after the coordinator is
    // gone.
    QPointer<AppStartupCoordinator> target(&coordinator);
    if (lifecycle) {
        connect(lifecycle, &AppLifecycle::stateChanged, this, [target](LifecycleState state) {
            if (target) {
                target->handleLifecycleState(state);
            }
        });
    }
    // A change seen before the root view ran still counts.
    if (lifecycle && lifecycle->state() != LifecycleState::unknown) {
        coordinator.handleLifecycleState(lifecycle->state());
    }
    // Comes after the state above, so services that are already built are adopted under the real
    // lifecycle state. A program started in the background thus defers its connection instead of
    // opening one under the unknown state.
    coordinator.attach();
    coordinator.handleInitialDeepLink(initialLink);
}

}  // namespace kovra
