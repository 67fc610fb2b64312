#include "services/desktop/system_tray_service.h"

#include <QCoreApplication>

#include "services/device/app_settings.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

QList<QPointer<SystemTrayService>>& registry() {
    static QList<QPointer<SystemTrayService>> services;
    return services;
}

}  // namespace

SystemTrayService::SystemTrayService(AppSettings& settings, Seams seams, QObject* parent)
    : QObject(parent), _settings(settings), _seams(std::move(seams)) {
    if (!_seams.exit) {
        _seams.exit = [](int code) { QCoreApplication::exit(code); };
    }
    registry().append(this);
}

SystemTrayService::~SystemTrayService() {
    registry().removeAll(this);
    registry().removeAll(nullptr);
    if (_enabled && _seams.backend) {
        _stopListening();
        _seams.backend->remove();
    }
}

SystemTrayService* SystemTrayService::instance() {
    auto& services = registry();
    for (auto it = services.rbegin(); it != services.rend(); ++it) {
        if (*it) {
            return *it;
        }
    }
    return nullptr;
}

QCoro::Task<void> SystemTrayService::init() {
    AppSettings& settings = _settings;
    if (!_listeningToSettings) {
        _listeningToSettings = true;
        connect(&settings, &AppSettings::changed, this,
                [this, &settings] { requestApply(settings.minimizeToTray()); });
    }
    requestApply(settings.minimizeToTray());
    co_return;
}

void SystemTrayService::requestApply(bool enabled) {
    _queue.push_back(enabled);
    if (_running) {
        return;
    }
    _runQueue();
}

void SystemTrayService::_runQueue() {
    _running = true;
    while (!_queue.empty()) {
        const bool next = _queue.front();
        _queue.erase(_queue.begin());
        try {
            _applyNow(next);
        } catch (const std::exception& e) {
            xPrint(QStringLiteral("SystemTrayService: apply failed: ") + errorText(e));
        }
    }
    _running = false;
}

void SystemTrayService::_applyNow(bool enabled) {
    // A language change alone leaves an existing menu as it is.
    if (enabled == _enabled) {
        return;
    }
    platform::TrayBackend* backend = _seams.backend;
    try {
        if (backend == nullptr) {
            throw StateError(QStringLiteral("no tray backend"));
        }
        if (enabled) {
            if (!backend->isAvailable()) {
                throw StateError(QStringLiteral("no system tray on this desktop"));
            }
            const TrayLabels labels = _seams.labels ? _seams.labels() : TrayLabels{};
            backend->setIcon(_seams.iconPath);
            backend->setMenu({{kShowKey, labels.show}, {QString(), QString()}, {kQuitKey, labels.quit}});
            backend->setToolTip(kToolTip);
            if (!_listening) {
                connect(backend, &platform::TrayBackend::clicked, this, &SystemTrayService::_onClicked);
                connect(backend, &platform::TrayBackend::menuItemClicked, this,
                        &SystemTrayService::_onMenuItem);
                _listening = true;
            }
            if (_seams.window) {
                _seams.window->setInterceptClose(true);
            }
            _enabled = true;
            xPrint(QStringLiteral("SystemTrayService: tray enabled"));
            emit enabledChanged(true);
        } else {
            _stopListening();
            backend->remove();
            if (_seams.window) {
                _seams.window->setInterceptClose(false);
            }
            _enabled = false;
            xPrint(QStringLiteral("SystemTrayService: tray disabled"));
            emit enabledChanged(false);
            if (_seams.window && !_seams.window->isVisible()) {
                showWindow();
            }
        }
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("SystemTrayService: tray setup failed: ") + errorText(e));
        const bool wasEnabled = _enabled;
        try {
            _stopListening();
            if (backend) {
                backend->remove();
            }
        } catch (...) {
        }
        _enabled = false;
        if (_seams.window) {
            _seams.window->setInterceptClose(false);
        }
        if (wasEnabled) {
            emit enabledChanged(false);
        }
    }
}

void SystemTrayService::_stopListening() {
    if (_listening && _seams.backend) {
        disconnect(_seams.backend, nullptr, this, nullptr);
    }
    _listening = false;
}

void SystemTrayService::showWindow() {
    if (_seams.window) {
        _seams.window->show();
        _seams.window->focus();
    }
}

void SystemTrayService::hideToTray() {
    if (_seams.window) {
        _seams.window->hide();
    }
}

void SystemTrayService::quit() {
    try {
        _stopListening();
        if (_seams.backend) {
            _seams.backend->remove();
        }
        if (_seams.window) {
            _seams.window->setInterceptClose(false);
        }
    } catch (...) {
    }
    _enabled = false;
    _seams.exit(0);
}

void SystemTrayService::_onClicked(platform::TrayBackend::Click button) {
    if (button == platform::TrayBackend::Click::left) {
        showWindow();
    } else if (_seams.backend) {
        _seams.backend->popUpMenu();
    }
}

void SystemTrayService::_onMenuItem(const QString& key) {
    if (key == kShowKey) {
        showWindow();
    } else if (key == kQuitKey) {
        quit();
    }
}

}  // namespace kovra
