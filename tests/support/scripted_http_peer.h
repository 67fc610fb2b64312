#pragma once

#include <sys/socket.h>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "utilities/http/http_request_parser.h"

namespace kovra::test {

// One request as it arrived on the wire.
struct PeerRequest {
    QByteArray method;
    QByteArray target;
    http::HttpHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray& name, bool* present = nullptr) const {
        return http::headerValue(headers, name, present);
    }
    bool hasHeader(const QByteArray& name) const {
        bool present = false;
        http::headerValue(headers, name, &present);
        return present;
    }
};

// What the peer does with one request: write each piece after its delay,
// then keep the connection, close it, or reset it.
struct PeerAction {
    enum class Then { KeepOpen, Close, Reset };
    struct Piece {
        int delayMs = 0;
        QByteArray bytes;
    };
    std::vector<Piece> pieces;
    Then then = Then::KeepOpen;

    static QByteArray head(int status, qint64 contentLength, const QByteArray& contentType = {},
                           const http::HttpHeaders& extra = {}) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
        if (!contentType.isEmpty()) {
            out += "Content-Type: " + contentType + "\r\n";
        }
        for (const auto& [name, value] : extra) {
            out += name + ": " + value + "\r\n";
        }
        if (contentLength >= 0) {
            out += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
        }
        return out + "\r\n";
    }
    static PeerAction answer(int status, const QByteArray& body = {},
                             const QByteArray& contentType = "application/json",
                             const http::HttpHeaders& extra = {}) {
        return PeerAction{{{0, head(status, body.size(), contentType, extra) + body}}};
    }
    // Never answers.
    static PeerAction silence() { return {}; }
    PeerAction& delayedBy(int ms) {
        if (!pieces.empty()) {
            pieces.front().delayMs += ms;
        }
        return *this;
    }
    PeerAction& ending(Then what) {
        then = what;
        return *this;
    }
    PeerAction& piece(int delayMs, QByteArray bytes) {
        pieces.push_back({delayMs, std::move(bytes)});
        return *this;
    }
};

// A loopback HTTP/1.1 server driven by a script, for answers a well-behaved
// server never gives: a head that never comes, a body that stops or is cut
// by a reset, an oversized body, a redirect, any status and charset.
class ScriptedHttpPeer : public QObject {
public:
    using Script = std::function<PeerAction(const PeerRequest&)>;

    explicit ScriptedHttpPeer(Script script) : _script(std::move(script)) {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                _connections.push_back(std::make_unique<Connection>(this, socket));
            }
        });
    }

    void setScript(Script script) { _script = std::move(script); }
    quint16 port() const { return _server.serverPort(); }
    QUrl address() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }
    const std::vector<PeerRequest>& requests() const { return _requests; }
    int connectionCount() const { return int(_connections.size()); }

private:
    struct Connection {
        Connection(ScriptedHttpPeer* peer, QTcpSocket* socket)
            : socket(socket),
              parser(http::HttpRequestParser::Events{
                  [this](http::HttpRequestHead head) {
                      current = PeerRequest{head.method, head.target, head.headers, {}};
                  },
                  [this](const char* data, size_t len) { current.body.append(data, qsizetype(len)); },
                  [this, peer] { peer->handle(*this); }}) {
            QObject::connect(socket, &QTcpSocket::readyRead, peer, [this] { read(); });
        }
        void read() {
            inbox += socket->readAll();
            while (!inbox.isEmpty() && !parser.isPaused() && !parser.hasFailed()) {
                const size_t used = parser.feed(inbox.constData(), size_t(inbox.size()));
                inbox.remove(0, qsizetype(used));
                if (parser.isPaused()) {
                    parser.resume();
                } else if (used == 0) {
                    break;
                }
            }
        }

        QPointer<QTcpSocket> socket;
        http::HttpRequestParser parser;
        PeerRequest current;
        QByteArray inbox;
    };

    void handle(Connection& connection) {
        _requests.push_back(connection.current);
        const PeerAction action = _script ? _script(connection.current) : PeerAction::answer(200);
        perform(connection.socket, std::make_shared<PeerAction>(action), 0);
    }

    void perform(QPointer<QTcpSocket> socket, std::shared_ptr<PeerAction> action, size_t index) {
        if (!socket) {
            return;
        }
        if (index == action->pieces.size()) {
            if (action->then == PeerAction::Then::Close) {
                socket->disconnectFromHost();
            } else if (action->then == PeerAction::Then::Reset) {
                whenFlushed(socket, [socket] {
                    // Linger 0 makes the close a reset instead of an orderly end.
                    const linger hard{1, 0};
                    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    socket->abort();
                });
            }
            return;
        }
        const PeerAction::Piece& piece = action->pieces[index];
        auto write = [this, socket, action, index] {
            if (socket) {
                socket->write(action->pieces[index].bytes);
                perform(socket, action, index + 1);
            }
        };
        if (piece.delayMs > 0) {
            QTimer::singleShot(piece.delayMs, this, write);
        } else {
            write();
        }
    }

    // On loopback, bytes handed to the kernel are already in the client's
    // receive queue, so a reset after this cuts exactly there.
    static void whenFlushed(QPointer<QTcpSocket> socket, std::function<void()> then) {
        if (socket->bytesToWrite() == 0) {
            then();
            return;
        }
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, then, connection] {
            if (socket && socket->bytesToWrite() == 0) {
                QObject::disconnect(*connection);
                then();
            }
        });
    }

    Script _script;
    QTcpServer _server;
    std::vector<std::unique_ptr<Connection>> _connections;
    std::vector<PeerRequest> _requests;
};

}  // namespace kovra::test
