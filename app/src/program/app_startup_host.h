#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "models/outgoing_file.h"
#include "models/signed_device.h"
#include "program/app_lifecycle.h"

namespace kovra {

namespace engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace engine
class AppServices;
class AppSettings;
class AppState;
class SharedFilesService;

inline constexpr char kAppLinksChannelName[] = "com.mirtova.kovra/app_links";
inline constexpr int kCloudEventsReconnectDelayMs = 2000;
inline constexpr qint64 kRegistrationRenewalLeadMs = 5 * 60 * 1000;
inline constexpr int kRegistrationRenewalRetryMs = 60'000;
// Imports that end sooner show no overlay.
inline constexpr int kImportOverlayDelayMs = 350;

// When to renew a registration that ends at `expiresAtMs`: 5 minutes before
// the end, half the time left when less remains, at once when it is over.
qint64 cloudRegistrationRenewalDelay(qint64 expiresAtMs, qint64 nowMs);
// The wait before renewing a registration just answered: the delay above,
// but never zero, so a local clock ahead of the server's cannot turn the
// renewals into a loop of registrations; `floorMs` (the retry interval) is
// waited instead.
qint64 registrationRenewalArmDelay(qint64 expiresAtMs, qint64 nowMs,
                                   qint64 floorMs = kRegistrationRenewalRetryMs);

struct AppStartupCoordinatorSeams {
    // The host's channels (links, shared files); none: no host program.
    engine::BinaryMessenger* messenger = nullptr;
    // Empty: the settings' tray mode and the backend initialisation of this
    // process; no window to show and no notification.
    std::function<bool()> trayMode;
    std::function<void()> showWindow;
    std::function<void(const QString& title, const QString& body)> notifyIfWindowHidden;
    std::function<QCoro::Task<void>()> initializeBackend;
    std::function<qint64()> nowMs;
    // The importing overlay over the root view; its cancel button calls
    // `onCancel`. Empty: none is shown.
    std::function<void(std::function<void()> onCancel)> showImportOverlay;
    std::function<void()> hideImportOverlay;
    int importOverlayDelayMs = kImportOverlayDelayMs;
    int reconnectDelayMs = kCloudEventsReconnectDelayMs;
    int renewalRetryMs = kRegistrationRenewalRetryMs;
};

// Once the root view exists: starts the services, keeps the cloud events
// connection (and this device's registration) up while the program is in
// the foreground, and turns cloud events, links and shared files into work
// waiting in AppState. It never talks to a screen.
class AppStartupCoordinator : public QObject {
    Q_OBJECT
public:
    using Seams = AppStartupCoordinatorSeams;

    AppStartupCoordinator(AppState& state, AppSettings& settings, Seams seams = {},
                          QObject* parent = nullptr);
    ~AppStartupCoordinator() override;

    // The one the program made (the newest alive), or null.
    static AppStartupCoordinator* instance();

    void attach();
    // Runs once; later calls do nothing.
    void start();
    void handleInitialDeepLink(const std::optional<QString>& link);
    void handleLifecycleState(LifecycleState state);

    QCoro::Task<QString> getShareLog();
    QCoro::Task<void> clearShareLog();

    bool isForeground() const;
    AppServices* services() const { return _services; }
    bool connectInFlight() const { return _connectInFlight; }
    bool reconnectPending() const { return _reconnectTimer.isActive(); }
    bool renewalPending() const { return _renewalTimer.isActive(); }
    bool importOverlayShown() const { return _importOverlayShown; }
    bool importOverlayPending() const { return _importOverlayTimer.isActive(); }
    std::optional<qint64> registrationExpiresAtMs() const { return _registrationExpiresAtMs; }

private:
    AppState& _state() const;
    bool _trayMode() const;
    qint64 _now() const;
    void _loadServices();
    void _adoptServices(AppServices* services);
    void _startCloudEvents();
    void _installListeners();
    QCoro::Task<void> _connectCloudEvents(QString reason);
    QCoro::Task<void> _connectSteps(QPointer<AppServices> services, QString reason);
    void _scheduleCloudEventsReconnect(const QString& reason);
    void _armLookAgain();
    QCoro::Task<void> _lookAgain();
    void _armRegistrationRenewal(qint64 expiresAtMs);
    QCoro::Task<void> _renewRegistration(QString reason);
    void _openDeepLink(const QString& link);
    void _onSharedFiles(const QList<OutgoingFile>& files);
    void _leaveForeground();
    void _onImportBegan();
    void _onImportEnded();

    AppState& _appState;
    AppSettings& _settings;
    Seams _seams;
    std::unique_ptr<engine::MethodChannel> _appLinks;
    std::unique_ptr<SharedFilesService> _sharedFiles;
    QPointer<AppServices> _services;
    QTimer _reconnectTimer;
    QTimer _renewalTimer;
    QTimer _importOverlayTimer;
    // After announcements were dropped: hears the pending transfers again.
    QTimer _lookAgainTimer;
    bool _importOverlayShown = false;
    std::optional<qint64> _registrationExpiresAtMs;
    LifecycleState _lifecycle = LifecycleState::unknown;
    bool _started = false;
    bool _loadingServices = false;
    bool _listenersInstalled = false;
    bool _connectInFlight = false;
    bool _renewing = false;
};

// The root view's one-time wiring of the coordinator: attaches it, hands
// over the start link once and forwards the lifecycle's changes.
class AppStartupHost : public QObject {
    Q_OBJECT
public:
    AppStartupHost(AppStartupCoordinator& coordinator, AppLifecycle* lifecycle,
                   const std::optional<QString>& initialLink, QObject* parent = nullptr);
};

}  // namespace kovra
