#include "notifications/freedesktop_notifications.h"

#include <QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

#include "utilities/errors.h"

namespace kovra::platform {

namespace {

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(FreedesktopNotifications::kService, FreedesktopNotifications::kPath,
                                          FreedesktopNotifications::kInterface, method);
}

// Throws the bus error of a failed reply.
const QDBusMessage& checked(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        throw KovraException(reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
    }
    return reply;
}

}  // namespace

QString escapeNotificationMarkup(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&') {
            escaped += QStringLiteral("&amp;");
        } else if (c == u'<') {
            escaped += QStringLiteral("&lt;");
        } else if (c == u'>') {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), _bus(std::move(bus)) {}

FreedesktopNotifications::~FreedesktopNotifications() {
    if (_subscribed) {
        _bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                        SLOT(_onActionInvoked(uint, QString)));
        _bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                        SLOT(_onClosed(uint, uint)));
    }
}

QCoro::Task<void> FreedesktopNotifications::init(QString applicationName, QString desktopEntry) {
    _applicationName = std::move(applicationName);
    _desktopEntry = std::move(desktopEntry);
    if (!_bus.isConnected()) {
        throw KovraException(QStringLiteral("no session bus"));
    }
    checked(co_await _bus.asyncCall(call(QStringLiteral("GetServerInformation"))));
    const QDBusMessage capabilities =
        checked(co_await _bus.asyncCall(call(QStringLiteral("GetCapabilities"))));
    const QStringList list =
        capabilities.arguments().isEmpty() ? QStringList() : capabilities.arguments().first().toStringList();
    _bodyMarkup = list.contains(QStringLiteral("body-markup"));
    if (!_subscribed) {
        _subscribed = _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                   SLOT(_onActionInvoked(uint, QString))) &&
                      _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                                   SLOT(_onClosed(uint, uint)));
        if (!_subscribed) {
            throw KovraException(QStringLiteral("cannot listen to notification clicks: ") +
                                 _bus.lastError().message());
        }
    }
}

QCoro::Task<uint> FreedesktopNotifications::notify(QString title, QString body, QString actionLabel) {
    QDBusMessage message = call(QStringLiteral("Notify"));
    QVariantMap hints;
    if (!_desktopEntry.isEmpty()) {
        hints.insert(QStringLiteral("desktop-entry"), _desktopEntry);
    }
    // The summary is plain text by the protocol; only the body may be markup.
    message << _applicationName << uint(0) << QString() << title
            << (_bodyMarkup ? escapeNotificationMarkup(body) : body)
            << QStringList{QStringLiteral("default"), actionLabel} << hints << int(-1);
    const QDBusMessage reply = checked(co_await _bus.asyncCall(message));
    if (reply.arguments().isEmpty()) {
        throw KovraException(QStringLiteral("Notify gave no id"));
    }
    const uint id = reply.arguments().first().toUInt();
    _shown.insert(id);
    co_return id;
}

void FreedesktopNotifications::_onActionInvoked(uint id, const QString& actionKey) {
    if (_shown.contains(id) && actionKey == u"default") {
        emit activated(id);
    }
}

void FreedesktopNotifications::_onClosed(uint id, uint) {
    _shown.remove(id);
}

}  // namespace kovra::platform
