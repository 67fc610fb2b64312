#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>

#include "build_constants.h"
#include "notifications/freedesktop_notifications.h"
#include "window/window_control.h"

namespace kovra {

class SystemTrayService;

struct DesktopNotificationServiceSeams {
    platform::FreedesktopNotifications* notifier = nullptr;
    platform::WindowControl* window = nullptr;
    // Null: no tray; a click shows the window itself.
    SystemTrayService* tray = nullptr;
    // The label of the notification's click action in the current language.
    std::function<QString()> actionLabel;
};

// Desktop notifications while the window is hidden (tray mode); a click
// brings the window back.
class DesktopNotificationService : public QObject {
    Q_OBJECT
public:
    static inline const QString kApplicationName = QStringLiteral("Kovra");
    static inline const QString kDesktopEntry = QString::fromLatin1(build::kDesktopId);

    using Seams = DesktopNotificationServiceSeams;
    explicit DesktopNotificationService(Seams seams, QObject* parent = nullptr);
    ~DesktopNotificationService() override;

    static DesktopNotificationService* instance();

    // Never throws: a failure is logged and leaves the service not ready.
    QCoro::Task<void> init();
    bool isReady() const { return _ready; }

    QCoro::Task<bool> tryNotifyIfWindowHidden(QString title, QString body);
    void notifyIfWindowHidden(const QString& title, const QString& body);

private:
    void _onActivated();

    Seams _seams;
    bool _ready = false;
};

}  // namespace kovra
