#include "desktop_tray.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include "run_task.h"

namespace kovra::e2e {

TrayHost::TrayHost(test::PrivateSessionBus& bus) : _desktop(bus.connect(QStringLiteral("desktop"))) {
    _up = _desktop.registerObject(QStringLiteral("/StatusNotifierWatcher"), &_watcher,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
          _desktop.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

QString TrayHost::itemOf(qint64 pid, int timeoutMs) {
    // An icon is registered under its connection's name on the bus.
    QString found;
    test::waitUntil(
        [&] {
            for (const QString& item : _watcher.items()) {
                if (_desktop.interface()->servicePid(item).value() == uint(pid)) {
                    found = item;
                }
            }
            return !found.isEmpty();
        },
        timeoutMs);
    return found;
}

QString TrayHost::menuPath(const QString& item) {
    QDBusInterface icon(item, QStringLiteral("/StatusNotifierItem"),
                        QStringLiteral("org.kde.StatusNotifierItem"), _desktop);
    return icon.property("Menu").value<QDBusObjectPath>().path();
}

QMap<int, QString> TrayHost::menuLabels(const QString& item) {
    QMap<int, QString> labels;
    const QString path = menuPath(item);
    if (path.isEmpty()) {
        return labels;
    }
    QList<int> ids;
    for (int id = 0; id < 64; ++id) {
        ids.append(id);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetGroupProperties"));
    call << QVariant::fromValue(ids) << QStringList{QStringLiteral("label")};
    const QDBusMessage reply = _desktop.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return labels;
    }
    const QDBusArgument items = reply.arguments().at(0).value<QDBusArgument>();
    items.beginArray();
    while (!items.atEnd()) {
        int id = 0;
        QVariantMap properties;
        items.beginStructure();
        items >> id >> properties;
        items.endStructure();
        labels.insert(id, properties.value(QStringLiteral("label")).toString());
    }
    items.endArray();
    return labels;
}

bool TrayHost::click(const QString& item, const QString& label) {
    const int id = menuLabels(item).key(label, -1);
    const QString path = menuPath(item);
    if (id < 0 || path.isEmpty()) {
        return false;
    }
    QDBusMessage event = QDBusMessage::createMethodCall(item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << uint(0);
    // Not waited for: the program may be gone before it answers.
    _desktop.call(event, QDBus::NoBlock);
    return true;
}

}  // namespace kovra::e2e
