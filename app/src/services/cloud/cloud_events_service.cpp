#include "services/cloud/cloud_events_service.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>
#include <nlohmann/json.hpp>

#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_endpoint.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/http/socket_failure.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

enum class OpenOutcome { Connected, Failed, TimedOut };

// The first of several signals and a time-out decides; the guard drops the
// others once the coroutine ends.
QCoro::Task<OpenOutcome> openWithin(QWebSocket* socket, QNetworkRequest request, int timeoutMs) {
    Later<OpenOutcome> outcome;
    auto waiting = outcome.wait();
    QObject guard;
    QTimer limit;
    limit.setSingleShot(true);
    // Now, inside the signal: the caller connects its own slots before the
    // socket emits anything else (frames that arrived with the upgrade answer).
    QObject::connect(socket, &QWebSocket::connected, &guard,
                     [&outcome] { outcome.setNow(OpenOutcome::Connected); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &guard,
                     [&outcome] { outcome.set(OpenOutcome::Failed); });
    QObject::connect(socket, &QWebSocket::disconnected, &guard,
                     [&outcome] { outcome.set(OpenOutcome::Failed); });
    QObject::connect(&limit, &QTimer::timeout, &guard, [&outcome] { outcome.set(OpenOutcome::TimedOut); });
    limit.start(timeoutMs);
    socket->open(request);
    co_return co_await waiting;
}

// True when the socket closed (or went away) within the limit.
QCoro::Task<bool> closedWithin(QPointer<QWebSocket> socket, int timeoutMs) {
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState) {
        co_return true;
    }
    Later<bool> closed;
    auto waiting = closed.wait();
    QObject guard;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(socket, &QWebSocket::disconnected, &guard, [&closed] { closed.set(true); });
    QObject::connect(socket, &QObject::destroyed, &guard, [&closed] { closed.set(true); });
    QObject::connect(&limit, &QTimer::timeout, &guard, [&closed] { closed.set(false); });
    limit.start(timeoutMs);
    socket->close();
    co_return co_await waiting;
}

QUrl eventsUrl(const QUrl& baseAddress, const QString& deviceId) {
    QUrl url = cloudEventsAddress(baseAddress);
    url.setPath(QStringLiteral("/v1/devices/") + QString::fromLatin1(cloudPathSegment(deviceId)) +
                    QStringLiteral("/events"),
                QUrl::TolerantMode);
    return url;
}

}  // namespace

CloudEventsService::CloudEventsService(const CloudApiService& api, CloudEventsTimings timings,
                                       QObject* parent)
    : QObject(parent), _api(api), _timings(timings) {
    _pingTimer.setInterval(_timings.pingIntervalMs);
    QObject::connect(&_pingTimer, &QTimer::timeout, this, &CloudEventsService::_sendPing);
    _silenceTimer.setSingleShot(true);
    _silenceTimer.setInterval(kCloudEventsSilentPingPeriods * _timings.pingIntervalMs);
    QObject::connect(&_silenceTimer, &QTimer::timeout, this, &CloudEventsService::_onSilent);
}

CloudEventsService::~CloudEventsService() {
    if (_socket) {
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
}

QCoro::Task<void> CloudEventsService::connect(SignedDeviceEnvelope envelope) {
    QPointer<CloudEventsService> self(this);
    xPrint(QStringLiteral("CloudEventsService: connect: id=") + envelope.id);
    co_await disconnect();
    if (!self) {
        co_return;
    }
    _closeRequested = false;
    const quint64 generation = ++_generation;

    QNetworkRequest request(eventsUrl(_api.baseAddress(), envelope.id));
    request.setRawHeader("user-agent", _api.userAgent().toUtf8());
    // Sent even when empty. QNetworkRequest drops a header whose value is
    // null, which is what an empty QString converts to.
    QByteArray language = _api.localeTag().toUtf8();
    if (language.isNull()) {
        language = QByteArray("");
    }
    request.setRawHeader("accept-language", language);
    request.setRawHeader(kCloudActorHeader, envelope.actorHeader().toUtf8());

    QPointer<QWebSocket> socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(_timings.maxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(_timings.maxMessageBytes);
    const OpenOutcome outcome = co_await openWithin(socket, request, _timings.handshakeTimeoutMs);
    if (!self || !socket) {
        co_return;
    }
    if (outcome != OpenOutcome::Connected) {
        const QString error = socket->errorString();
        const SocketFailure failure = http::socketFailureOf(socket->error());
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
        if (outcome == OpenOutcome::TimedOut) {
            throw TimeoutException(
                QStringLiteral("Events handshake timed out after %1 ms").arg(_timings.handshakeTimeoutMs));
        }
        throw SocketException(error, failure);
    }
    if (generation != _generation) {
        // A later connect or a disconnect started meanwhile; its call decides.
        xPrint(QStringLiteral("CloudEventsService: dropped overtaken connection: id=") + envelope.id);
        QMetaObject::invokeMethod(
            socket,
            [socket] {
                socket->abort();
                socket->deleteLater();
            },
            Qt::QueuedConnection);
        co_return;
    }
    _install(socket);
}

QCoro::Task<void> CloudEventsService::disconnect() {
    xPrint(QStringLiteral("CloudEventsService: disconnect"));
    _closeRequested = true;
    ++_generation;
    QPointer<QWebSocket> socket = _socket;
    _drop();
    if (!socket) {
        co_return;
    }
    const int waitMs = _timings.closeWaitMs;
    // A half-open link never answers the close frame.
    if (!co_await closedWithin(socket, waitMs) && socket) {
        xPrint(QStringLiteral("CloudEventsService: close not answered within %1 ms: aborting").arg(waitMs));
        socket->abort();
    }
    if (socket) {
        socket->deleteLater();
    }
}

void CloudEventsService::_install(QWebSocket* socket) {
    if (_socket && _socket != socket) {
        QWebSocket* old = _socket;
        QObject::disconnect(old, nullptr, this, nullptr);
        old->abort();
        old->deleteLater();
    }
    _socket = socket;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == _socket) {
            _silenceTimer.start();
        }
        _handleMessage(socket, text);
    });
    // Binary frames carry no event; like control pongs they only show the link is alive.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket] {
        if (socket == _socket) {
            _silenceTimer.start();
        }
    });
    QObject::connect(socket, &QWebSocket::pong, this, [this, socket] {
        if (socket == _socket) {
            _silenceTimer.start();
        }
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { _onDone(socket); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket] { _onError(socket); });
    _pingTimer.start();
    _silenceTimer.start();
}

void CloudEventsService::_drop() {
    _socket = nullptr;
    _pingTimer.stop();
    _silenceTimer.stop();
}

void CloudEventsService::_onDone(QWebSocket* socket) {
    const int code = int(socket->closeCode());
    const QString reason = socket->closeReason();
    const bool intentional = _closeRequested;
    if (socket == _socket) {
        _drop();
        if (!intentional) {
            Q_EMIT disconnected();
        }
    }
    xPrint(QStringLiteral("CloudEventsService: websocket closed code=%1 reason=%2 intentional=%3")
               .arg(code)
               .arg(reason, boolText(intentional)));
    socket->deleteLater();
}

void CloudEventsService::_onError(QWebSocket* socket) {
    // The first error ends the subscription: no close line follows it.
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (socket == _socket) {
        _drop();
        Q_EMIT disconnected();
    }
    xPrint(QStringLiteral("CloudEventsService: websocket error: ") + socket->errorString());
    socket->abort();
    socket->deleteLater();
}

void CloudEventsService::_onSilent() {
    QWebSocket* socket = _socket;
    if (!socket) {
        return;
    }
    QObject::disconnect(socket, nullptr, this, nullptr);
    _drop();
    xPrint(QStringLiteral("CloudEventsService: no frame for %1 ms: aborting")
               .arg(kCloudEventsSilentPingPeriods * _timings.pingIntervalMs));
    socket->abort();
    socket->deleteLater();
    Q_EMIT disconnected();
}

void CloudEventsService::_handleMessage(QWebSocket* socket, const QString& text) {
    // A socket that was replaced publishes nothing more.
    if (socket != _socket || text == QLatin1String("pong")) {
        return;
    }
    std::optional<CloudTransferCreatedEvent> created;
    std::optional<MailboxWakeupEvent> mailbox;
    try {
        const Json event = parseJson(text.toUtf8());
        if (!event.is_object()) {
            return;
        }
        const Json* type = jsonMember(event, "type");
        if (!type || !type->is_string()) {
            return;
        }
        const std::string& name = type->get_ref<const std::string&>();
        if (name == kCloudTransferCreatedType) {
            created = CloudTransferCreatedEvent::fromJson(event);
        } else if (name == kMailboxAvailableType) {
            mailbox = MailboxWakeupEvent::fromJson(event);
        }
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("CloudEventsService: ignored invalid event: ") + errorText(e));
        return;
    }
    if (created) {
        Q_EMIT transferCreated(*created);
    } else if (mailbox) {
        Q_EMIT mailboxWakeup(*mailbox);
    }
}

void CloudEventsService::_sendPing() {
    if (_socket) {
        _socket->sendTextMessage(QStringLiteral("ping"));
        // A server need not answer the text ping, but its websocket layer
        // answers this one.
        _socket->ping();
    }
}

}  // namespace kovra
