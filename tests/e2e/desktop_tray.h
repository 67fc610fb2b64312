#pragma once

// The desktop's tray host on a session bus of the test's own, as far as Qt's
// tray icon asks for one: it takes the programs' icons and sends their menus
// the clicks a user gives them.
#include <QDBusConnection>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "private_session_bus.h"

namespace kovra::e2e {

// The desktop's StatusNotifierWatcher.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return _items; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) { _items.append(service); }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    QStringList _items;
};

class TrayHost {
public:
    explicit TrayHost(test::PrivateSessionBus& bus);
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Whether it holds the watcher's name on the bus.
    bool isUp() const { return _up; }
    // The icons registered so far, oldest first.
    QStringList items() const { return _watcher.items(); }
    // The icon the process `pid` registered, once it has; empty otherwise.
    QString itemOf(qint64 pid, int timeoutMs = 10000);
    // The label of each entry of an icon's menu, by its id.
    QMap<int, QString> menuLabels(const QString& item);
    // Clicks the entry of an icon's menu that reads `label`, as the host
    // does for a user's click; false when there is none.
    bool click(const QString& item, const QString& label);

private:
    QString menuPath(const QString& item);

    QDBusConnection _desktop;
    TrayWatcher _watcher;
    bool _up = false;
};

}  // namespace kovra::e2e
