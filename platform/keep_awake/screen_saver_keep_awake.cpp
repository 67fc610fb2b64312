#include "keep_awake/screen_saver_keep_awake.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kovra::platform {

namespace {

const QString kApplicationName = QStringLiteral("Kovra");
const QString kReason = QStringLiteral("Transferring files");

QString describe(const QDBusError& error) {
    return error.message().isEmpty() ? error.name() : error.name() + QStringLiteral(": ") + error.message();
}

}  // namespace

ScreenSaverKeepAwake::ScreenSaverKeepAwake(QDBusConnection bus) : _bus(std::move(bus)) {}

void ScreenSaverKeepAwake::enable(Done done) {
    _queue.push_back({true, std::move(done)});
    _next();
}

void ScreenSaverKeepAwake::disable(Done done) {
    _queue.push_back({false, std::move(done)});
    _next();
}

void ScreenSaverKeepAwake::_finish(const Call& call, const QString& error) {
    _busy = false;
    if (call.done) {
        call.done(error);
    }
    _next();
}

void ScreenSaverKeepAwake::_next() {
    if (_busy || _queue.empty()) {
        return;
    }
    Call call = std::move(_queue.front());
    _queue.pop_front();
    _busy = true;
    // Nothing to do: already inhibited, or nothing was inhibited (a failed
    // enable) so there is nothing to withdraw.
    if (call.enable == _cookie.has_value()) {
        _finish(call, QString());
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        kService, kPath, kInterface, call.enable ? QStringLiteral("Inhibit") : QStringLiteral("UnInhibit"));
    if (call.enable) {
        message << kApplicationName << kReason;
    } else {
        message << *_cookie;
    }
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, call](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         if (call.enable) {
                             QDBusPendingReply<uint> reply = *w;
                             if (reply.isError()) {
                                 _finish(call, describe(reply.error()));
                                 return;
                             }
                             _cookie = reply.value();
                         } else {
                             // The cookie is spent either way; a service that
                             // refuses to withdraw it cannot be asked again.
                             _cookie.reset();
                             if (w->isError()) {
                                 _finish(call, describe(w->error()));
                                 return;
                             }
                         }
                         _finish(call, QString());
                     });
}

KeepAwakeBackend& KeepAwakeBackend::system() {
    static ScreenSaverKeepAwake backend(QDBusConnection::sessionBus());
    return backend;
}

}  // namespace kovra::platform
