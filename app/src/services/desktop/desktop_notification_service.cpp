#include "services/desktop/desktop_notification_service.h"

#include "services/desktop/system_tray_service.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

QList<QPointer<DesktopNotificationService>>& registry() {
    static QList<QPointer<DesktopNotificationService>> services;
    return services;
}

}  // namespace

DesktopNotificationService::DesktopNotificationService(Seams seams, QObject* parent)
    : QObject(parent), _seams(std::move(seams)) {
    registry().append(this);
    if (_seams.notifier) {
        connect(_seams.notifier, &platform::FreedesktopNotifications::activated, this,
                &DesktopNotificationService::_onActivated);
    }
}

DesktopNotificationService::~DesktopNotificationService() {
    registry().removeAll(this);
    registry().removeAll(nullptr);
}

DesktopNotificationService* DesktopNotificationService::instance() {
    auto& services = registry();
    for (auto it = services.rbegin(); it != services.rend(); ++it) {
        if (*it) {
            return *it;
        }
    }
    return nullptr;
}

QCoro::Task<void> DesktopNotificationService::init() {
    QPointer<DesktopNotificationService> self(this);
    try {
        if (_seams.notifier == nullptr) {
            throw StateError(QStringLiteral("no notification server"));
        }
        // The shortcut policy of other desktops has no meaning here: the
        // desktop entry names the program instead.
        co_await _seams.notifier->init(kApplicationName, kDesktopEntry);
        if (!self) {
            co_return;
        }
        _ready = true;
        xPrint(QStringLiteral("DesktopNotificationService: ready"));
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("DesktopNotificationService: setup failed: ") + errorText(e));
    }
}

QCoro::Task<bool> DesktopNotificationService::tryNotifyIfWindowHidden(QString title, QString body) {
    if (!_ready || _seams.window == nullptr || _seams.window->isVisible()) {
        co_return false;
    }
    try {
        const QString label = _seams.actionLabel ? _seams.actionLabel() : kApplicationName;
        co_await _seams.notifier->notify(title, body, label);
        xPrint(QStringLiteral("DesktopNotificationService: shown: ") + title);
        co_return true;
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("DesktopNotificationService: show failed: ") + errorText(e));
        co_return false;
    }
}

void DesktopNotificationService::notifyIfWindowHidden(const QString& title, const QString& body) {
    spawn(
        [](QPointer<DesktopNotificationService> self, QString t, QString b) -> QCoro::Task<void> {
            if (self) {
                co_await self->tryNotifyIfWindowHidden(std::move(t), std::move(b));
            }
        }(this, title, body),
        QStringLiteral("DesktopNotificationService: notify"));
}

void DesktopNotificationService::_onActivated() {
    if (_seams.tray) {
        _seams.tray->showWindow();
    } else if (_seams.window) {
        _seams.window->show();
        _seams.window->focus();
    }
}

}  // namespace kovra
