/*
 * Keeps the open event websockets grouped by device id. A TCP connection enters through handshake,
 * comes back from the websocket server as a pending socket, and is registered by adopt, which
 * wires its idle timer, ping handling and removal. From then on push and close reach it by device
 * id until its disconnected signal leads to drop. The raw connections are remembered beside the
 * sockets because silencing works on the connection, not on the websocket.
 */
#include "cloud_emulator/event_hub.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace kovra::emu {

// A leading slash yields an empty first part, so "/v1/devices/abc/events" splits into five parts
// and gives "abc". A trailing slash makes six parts and gives an empty result, as does an empty
// id.
QString eventsPathDevice(const QString& path) {
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.size() == 5 && parts[0].isEmpty() && parts[1] == QLatin1String("v1") &&
        parts[2] == QLatin1String("devices") && parts[4] == QLatin1String("events")) {
        return parts[3];
    }
    return {};
}

EventHub::EventHub(QObject* parent)
    : QObject(parent),
      _server(new QWebSocketServer(QStringLiteral("kovra-cloud-emulator"), QWebSocketServer::NonSecureMode,
                                   this)) {
    connect(_server, &QWebSocketServer::newConnection, this, [this]() {
        while (QWebSocket* socket = _server->nextPendingConnection()) {
            adopt(socket);
        }
    });
}

EventHub::~EventHub() {
    closeAll();
}

void EventHub::handshake(QTcpSocket* socket) {
    // Entries whose connection was deleted have become null; pruning them here keeps the list from
    // growing with every handshake.
    _connections.removeAll(nullptr);
    _connections.append(socket);
    _server->handleConnection(socket);
}

void EventHub::adopt(QWebSocket* socket) {
    const QString deviceId = eventsPathDevice(socket->requestUrl().path());
    QList<QWebSocket*>& list = _sockets[deviceId];
    if (deviceId.isEmpty() || list.size() >= kMaxSocketsPerDevice) {
        // Only a race of handshakes gets here; the limit is checked before the upgrade.
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many sockets"));
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxEventMessageBytes));
    list.append(socket);
    // The timer is a child of the socket, so it goes when the socket goes. Incoming text, binary
    // messages and pongs restart it; frames pushed to the client do not.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->start(_idleMs);
    connect(idle, &QTimer::timeout, socket,
            [socket]() { socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("idle")); });
    const QByteArray actor = socket->request().rawHeader("x-kovra-actor");
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket, idle, deviceId, actor](const QString& text) {
                idle->start(_idleMs);
                if (text == QLatin1String("ping")) {
                    if (_pongs == PingAnswer::all) {
                        socket->sendTextMessage(QStringLiteral("pong"));
                    }
                    // Reported whether or not a pong was sent.
                    if (onPing) {
                        onPing(deviceId, actor);
                    }
                }
            });
    connect(socket, &QWebSocket::binaryMessageReceived, idle, [this, idle]() { idle->start(_idleMs); });
    connect(socket, &QWebSocket::pong, idle, [this, idle]() { idle->start(_idleMs); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket]() { drop(socket); });
    // Applies the current setting to sockets opened after setPongs was called.
    if (_pongs == PingAnswer::nothing) {
        silence(socket);
    }
    if (onConnected) {
        for (const QString& frame : onConnected(deviceId)) {
            socket->sendTextMessage(frame);
        }
    }
}

// Existing sockets are cut off at once when the answer becomes nothing. Choosing another answer
// later does not reconnect them; it counts for sockets that can still read.
void EventHub::setPongs(PingAnswer answer) {
    _pongs = answer;
    if (answer == PingAnswer::nothing) {
        for (auto& [id, list] : _sockets) {
            for (QWebSocket* socket : list) {
                silence(socket);
            }
        }
    }
}

// The websocket reads its connection on the connection's readyRead; with that
// cut it neither sees the client's frames nor answers its control pings.
void EventHub::silence(QWebSocket* socket) {
    for (const QPointer<QTcpSocket>& connection : _connections) {
        // The websocket is matched to its connection by the client's address and port, which both
        // report alike.
        if (connection && connection->peerPort() == socket->peerPort() &&
            connection->peerAddress() == socket->peerAddress()) {
            QObject::disconnect(connection, &QIODevice::readyRead, nullptr, nullptr);
        }
    }
}

void EventHub::drop(QWebSocket* socket) {
    for (auto it = _sockets.begin(); it != _sockets.end(); ++it) {
        if (it->second.removeOne(socket)) {
            if (it->second.isEmpty()) {
                // Erasing invalidates the iterator, so the loop has to end right after it.
                _sockets.erase(it);
            }
            break;
        }
    }
    socket->deleteLater();
}

int EventHub::push(const QString& deviceId, const QString& text) {
    const auto it = _sockets.find(deviceId);
    if (it == _sockets.end()) {
        return 0;
    }
    for (QWebSocket* socket : it->second) {
        socket->sendTextMessage(text);
    }
    return int(it->second.size());
}

int EventHub::close(const QString& deviceId, int closeCode, const QString& reason) {
    const auto it = _sockets.find(deviceId);
    if (it == _sockets.end()) {
        return 0;
    }
    // Works on a copy because closing can emit disconnected at once, and drop would then change or
    // erase the list being walked. The returned count comes from the copy for the same reason.
    const QList<QWebSocket*> sockets = it->second;
    for (QWebSocket* socket : sockets) {
        socket->close(QWebSocketProtocol::CloseCode(closeCode), reason);
    }
    return int(sockets.size());
}

void EventHub::closeAll() {
    auto sockets = std::move(_sockets);
    _sockets.clear();
    for (auto& [id, list] : sockets) {
        for (QWebSocket* socket : list) {
            // Must come before abort, whose disconnected signal would otherwise call drop for a
            // socket already taken out of the map.
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }
}

int EventHub::count(const QString& deviceId) const {
    const auto it = _sockets.find(deviceId);
    return it == _sockets.end() ? 0 : int(it->second.size());
}

}  // namespace kovra::emu
