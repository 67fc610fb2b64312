#include "app_entry.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "backend/backend.h"
#include "build_constants.h"
#include "engine/method_channel.h"
#include "file_picker/file_picker.h"
#include "flows/transfer_flows.h"
#include "l10n/app_localizations.h"
#include "notifications/freedesktop_notifications.h"
#include "os/allocator_tuning.h"
#include "os/termination_signals.h"
#include "program/app_lifecycle.h"
#include "program/app_startup_host.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/lan_receive_controller.h"
#include "screens/route_controllers.h"
#include "screens/test_control.h"
#include "screens/update_prompt.h"
#include "services/desktop/desktop_notification_service.h"
#include "services/desktop/kovra_window_listener.h"
#include "services/desktop/shared_files_service.h"
#include "services/desktop/system_tray_service.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/device/app_settings.h"
#include "tray/system_tray_backend.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/file_names.h"
#include "utilities/logging.h"
#include "widgets/dialog_host.h"
#include "window/window_control.h"

namespace kovra {

namespace {

RootViewReady& rootViewReadyHook() {
    static RootViewReady hook;
    return hook;
}

std::shared_ptr<const AppLocalizations> currentCatalogue() {
    return lookupAppLocalizations(AppSettings::instance().locale());
}

// A view error never ends the program: before the backend is ready it goes
// to the console, afterwards it is kept in the log as well. No report leaves
// the machine.
void reportUncaughtViewError(const QString& error) {
    if (platform::isBackendReady()) {
        xPrint(QStringLiteral("Uncaught view error: ") + error);
    }
    std::fprintf(stderr, "%s\n", qPrintable(error));
}

// The program's objects for the life of the view: window control, tray,
// notifications, the lifecycle, the start-up coordinator and the root view.
// The coordinator exists from the first moment, so a link forwarded before
// the root view runs is kept.
class ProgramStart : public QObject {
public:
    explicit ProgramStart(engine::ApplicationContext& context)
        : QObject(context.view), _view(context.view), _arguments(context.arguments) {
        _sinceMain.start();
        _startTime = QDateTime::currentDateTime();
        // Whether closing ends the program is the window listener's call.
        QApplication::setQuitOnLastWindowClosed(false);

        _window.attach(context.view);
        _tray =
            new SystemTrayService(AppSettings::instance(),
                                  {.backend = &_trayBackend,
                                   .window = &_window,
                                   .labels =
                                       [] {
                                           auto strings = currentCatalogue();
                                           return TrayLabels{strings->trayShowKovra(), strings->trayQuit()};
                                       }},
                                  this);
        _listener = new KovraWindowListener(_window, *_tray, {}, this);
        _notifier = new platform::FreedesktopNotifications(QDBusConnection::sessionBus(), this);
        _notifications = new DesktopNotificationService(
            {.notifier = _notifier,
             .window = &_window,
             .tray = _tray,
             .actionLabel = [] { return currentCatalogue()->trayShowKovra(); }},
            this);

        // Not awaited: a failure here must not hold the start back.
        QTimer::singleShot(0, this, [this] {
            try {
                _window.setSizes(kWindowSize, kMinimumWindowSize);
                _window.show();
                _window.focus();
            } catch (const std::exception& e) {
                xPrint(QStringLiteral("Kovra - window setup failed: ") + errorText(e));
            }
        });

        // A logout, a shutdown or a plain kill ends the program as the
        // tray's Quit does, not where it stands.
        _signals = std::make_unique<os::TerminationSignals>([this](int signal) {
            xPrint(QStringLiteral("Kovra - quitting on signal %1").arg(signal));
            _tray->quit();
        });
        // However the program ends, what its receives were writing goes:
        // the cloud offers an unfinished transfer again at the next start.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [] {
            for (const QString& path : removeHeldPartFiles()) {
                xPrint(QStringLiteral("Kovra - removed unfinished part file ") + path);
            }
        });

        _lifecycle = new AppLifecycle(&_window, this);
        _coordinator = new AppStartupCoordinator(
            AppState::instance(), AppSettings::instance(),
            {.messenger = &context.messenger,
             .showWindow = [this] { _tray->showWindow(); },
             .notifyIfWindowHidden =
                 [this](const QString& title, const QString& body) {
                     _notifications->notifyIfWindowHidden(title, body);
                 },
             .showImportOverlay =
                 [this](std::function<void()> onCancel) { showImportOverlay(std::move(onCancel)); },
             .hideImportOverlay =
                 [this] {
                     if (_importOverlay) {
                         QMetaObject::invokeMethod(_importOverlay, "close");
                     }
                 }},
            this);
        // The one transfer flows of the process, handed with the tray and the
        // app state to every route's controller.
        _flows = std::make_unique<TransferFlows>(
            AppState::instance(), TransferTrayController::instance(), AppSettings::instance(),
            TransferFlowsSeams{.bringWindowToFront = &bringRootWindowToFront});
        _controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = *_flows,
            .tray = TransferTrayController::instance(),
            .appState = AppState::instance(),
            .settings = AppSettings::instance(),
            .ui = &UiHost::instance(),
            .lifecycle = _lifecycle,
            .isForeground = [coordinator = QPointer<AppStartupCoordinator>(_coordinator)] {
                return !coordinator || coordinator->isForeground();
            },
            .coordinator = _coordinator,
            .installLanReceive = [](AppServices& services) { LanReceiveController::instance().install(services); },
            .picker = &platform::FilePicker::system(),
            .updates = &_updates,
        });
        addScreenControllers(*_controllers);
        spawn(start(this), QStringLiteral("Kovra - start failed"));
    }

    ~ProgramStart() override {
        // The view and its controllers go before the flows they hold.
        delete _root;
    }

private:
    void showImportOverlay(std::function<void()> onCancel) {
        UiHost& ui = UiHost::instance();
        if (!ui.hasOverlay()) {
            return;
        }
        // The dialog exists once open() returns; its answer comes later.
        QCoro::Task<QVariant> answer = ui.dialogs()->open(QStringLiteral("ImportingOverlay"));
        const QList<QObject*> open = ui.dialogs()->openDialogs();
        _importOverlay = open.isEmpty() ? nullptr : open.last();
        spawn(
            [](QCoro::Task<QVariant> result, std::function<void()> cancel) -> QCoro::Task<void> {
                const QVariant answered = co_await std::move(result);
                if (answered.toString() == QLatin1String("cancel")) {
                    cancel();
                }
            }(std::move(answer), std::move(onCancel)),
            QStringLiteral("Kovra - importing overlay"));
    }

    static QCoro::Task<void> start(ProgramStart* self) {
        QPointer<ProgramStart> guard(self);
        QList<OutgoingFile> initialFiles = SharedFilesService::filesFromPaths(self->_arguments);
        std::optional<QString> initialLink = initialLinkFrom(self->_arguments);
        xPrint(QStringLiteral("Kovra - pre-settings (main->here): %1ms since main")
                   .arg(self->_sinceMain.elapsed()));

        QElapsedTimer settingsLoad;
        settingsLoad.start();
        co_await AppSettings::instance().load();
        if (!guard) {
            co_return;
        }
        co_await self->_tray->init();
        if (!guard) {
            co_return;
        }
        spawn(self->_notifications->init(), QStringLiteral("DesktopNotificationService: setup failed"));
        xPrint(QStringLiteral("Kovra - appsettings load: %1ms (at %2ms since main)")
                   .arg(settingsLoad.elapsed())
                   .arg(self->_sinceMain.elapsed()));

        try {
            co_await platform::initializeBackend();
        } catch (const std::exception& e) {
            // The window still comes up; only the backend stays unready.
            xPrint(QStringLiteral("Kovra - backend initialisation failed: ") + errorText(e));
        }
        if (!guard) {
            co_return;
        }
        xPrint(QStringLiteral("Kovra started at ") +
               QLocale::system().toString(self->_startTime, QLocale::ShortFormat));
        xPrint(QStringLiteral("Kovra - runApp at %1ms since main").arg(self->_sinceMain.elapsed()));

        self->_root = new KovraApp(*self->_view, AppSettings::instance(),
                                   {.initialFiles = std::move(initialFiles),
                                    .initialLink = std::move(initialLink),
                                    .controllers = self->_controllers.get()},
                                   self);
        for (const QString& warning : self->_root->qmlWarnings()) {
            reportUncaughtViewError(warning);
        }
        connect(self->_root, &KovraApp::qmlWarning, self, &reportUncaughtViewError);
        if (rootViewReadyHook()) {
            rootViewReadyHook()(*self->_root);
        }
    }

    QPointer<QWidget> _view;
    QStringList _arguments;
    QElapsedTimer _sinceMain;
    QDateTime _startTime;
    platform::WindowControl _window;
    platform::SystemTrayBackend _trayBackend;
    SystemTrayService* _tray = nullptr;
    KovraWindowListener* _listener = nullptr;
    platform::FreedesktopNotifications* _notifier = nullptr;
    DesktopNotificationService* _notifications = nullptr;
    KovraApp* _root = nullptr;
    AppLifecycle* _lifecycle = nullptr;
    AppStartupCoordinator* _coordinator = nullptr;
    std::unique_ptr<TransferFlows> _flows;
    UpdatePrompt _updates;
    std::unique_ptr<RouteControllers> _controllers;
    QPointer<QObject> _importOverlay;
    std::unique_ptr<os::TerminationSignals> _signals;
};

}  // namespace

void setRootViewReadyHook(RootViewReady hook) {
    rootViewReadyHook() = std::move(hook);
}

std::optional<QString> initialLinkFrom(const QStringList& arguments) {
    const QString appScheme = QStringLiteral("kovra://app/");
    const QString webApp = QString::fromLatin1(build::kWebOrigin) + QStringLiteral("/app/");
    for (const QString& argument : arguments) {
        if (argument.startsWith(appScheme, Qt::CaseInsensitive) ||
            argument.startsWith(webApp, Qt::CaseInsensitive)) {
            return argument;
        }
    }
    return std::nullopt;
}

void runApplication(engine::ApplicationContext& context) {
    os::tuneAllocatorForTransfers();
    // Without a GPU render node OpenGL runs on a software rasteriser, which
    // costs several times the memory of Qt Quick's own software renderer and
    // draws these views no better.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") &&
        QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    // The container's link to the host program; it is built when the
    // coordinator first asks for it.
    AppState::instance().configureServices({.messenger = &context.messenger});
    new ProgramStart(context);
}

void attachStartupCoordinator(KovraApp& root) {
    AppStartupCoordinator* coordinator = AppStartupCoordinator::instance();
    if (coordinator == nullptr) {
        return;
    }
    new AppStartupHost(*coordinator, AppLifecycle::instance(), root.initialLink(), &root);
    // Incoming local transfers are answered by the receive controller from
    // the moment a container exists, also one built again after a failure.
    const auto installReceive = [] {
        if (AppServices* services = AppState::instance().servicesIfBuilt()) {
            LanReceiveController::instance().install(*services);
        }
    };
    QObject::connect(&AppState::instance(), &AppState::changed, &root, installReceive);
    installReceive();
    installTestControl();
    QElapsedTimer sinceAttach;
    sinceAttach.start();
    spawn(
        [](QElapsedTimer elapsed) -> QCoro::Task<void> {
            try {
                co_await AppState::instance().services();
                xPrint(
                    QStringLiteral("Kovra - services ready %1ms after the root view").arg(elapsed.elapsed()));
            } catch (const std::exception&) {
                // The coordinator logs the failure and tries again later.
            }
        }(sinceAttach),
        QStringLiteral("Kovra - services"));
}

}  // namespace kovra
