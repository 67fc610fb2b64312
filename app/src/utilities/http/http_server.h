#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "utilities/http/http_request_parser.h"

class QTcpServer;
class QTcpSocket;

namespace kovra::http {

class HttpConnection;

// One source address may hold at most this fraction (1/n) of the connection
// slots, so the idle connections of a single host cannot lock out every other.
inline constexpr int kSourceShareOfSlots = 4;
// A new connection must deliver its first complete request head within this
// long, however slowly its bytes trickle in.
inline constexpr int kFirstHeadTimeoutMs = 10'000;

struct HttpServerOptions {
    QString label = QStringLiteral("HttpServer");  // prefix of the log lines
    int maxConnections = 32;
    // A connection with no byte moving for this long is closed, except while
    // its handler waits for something other than the socket.
    int idleTimeoutMs = 60'000;
    // Received body bytes buffered ahead of the handler before the socket is
    // no longer read.
    qint64 bodyBufferBytes = 256 * 1024;
    // Open connections one source address may hold; 0 gives it
    // maxConnections / kSourceShareOfSlots (at least one).
    int maxConnectionsPerSource = 0;
    // Only the head right after opening is bound by this; later requests on a
    // kept-alive connection have idleTimeoutMs.
    int firstHeadTimeoutMs = kFirstHeadTimeoutMs;
    // A request must have arrived whole, body and all, within this long of
    // its head, however slowly its bytes trickle in, unless its handler keeps
    // its slot (HttpRequest::keepSlot). For a server whose requests are small
    // but for the ones its handler vouches for; 0: no such limit.
    int requestTimeoutMs = 0;
    // The first request head of a connection is looked at without being
    // read, so that a handler may take the connection over for a protocol
    // upgrade with the head still unread (for a library that reads the
    // handshake itself); see HttpResponseWriter::takeOverConnection.
    bool peekFirstUpgrade = false;

    int perSourceLimit() const {
        return maxConnectionsPerSource > 0 ? maxConnectionsPerSource
                                           : std::max(1, maxConnections / kSourceShareOfSlots);
    }
};

// One request as the handler sees it. The body is read piece by piece; the
// connection reads the socket only while the handler keeps up.
class HttpRequest {
public:
    QByteArray method;
    QByteArray path;   // without the query
    QByteArray query;  // raw text after "?", empty when none
    HttpHeaders headers;
    QHostAddress peerAddress;
    quint16 peerPort = 0;

    QByteArray header(const QByteArray& name, bool* present = nullptr) const {
        return headerValue(headers, name, present);
    }
    // The percent-decoded value of a query parameter ("+" stays "+").
    std::optional<QString> queryParameter(const QString& name) const;

    // The next received piece of the body, or none once the message is
    // complete. Fails with SocketException when the connection ends first.
    QCoro::Task<std::optional<QByteArray>> readChunk();
    // The whole body; fails with FormatException("request body too large")
    // beyond `limit` bytes.
    QCoro::Task<QByteArray> readAll(qint64 limit);
    // Reads and drops the body, at most `limit` bytes; false when more came.
    QCoro::Task<bool> discardBody(qint64 limit);
    bool isBodyComplete() const;
    // True once the client's connection is gone (closed, reset or timed out).
    bool isClientGone() const;
    // Called once when the client goes away while the handler still runs.
    void onClientGone(std::function<void()> callback);
    // For a request its handler knows to be worth its slot (an upload of a
    // transfer it accepted): no request deadline, and a full server does not
    // close it to make room for a newcomer.
    void keepSlot();

private:
    friend class HttpConnection;
    std::shared_ptr<HttpConnection> _connection;
};

// The answer to one request: either one send(), or a streamed answer with
// writeHead(), write()... and end().
class HttpResponseWriter {
public:
    void send(int status, const QByteArray& body = {}, const QByteArray& contentType = {},
              const HttpHeaders& extraHeaders = {});
    // contentLength < 0 streams the body with chunked transfer coding.
    void writeHead(int status, const HttpHeaders& headers, qint64 contentLength);
    // Waits while the socket holds a large unsent backlog.
    QCoro::Task<void> write(QByteArray data);
    void end();
    // Ends the connection once what was written so far is sent; nothing
    // more follows, not even the rest of a body whose length was announced.
    void closeConnection();
    // Ends the connection at once with a reset.
    void resetConnection();
    // Hands the connection's descriptor over; the caller owns it from then
    // on. Only for an upgrade request that came first on its connection, on
    // a server with peekFirstUpgrade, before anything was answered: its head
    // is then still unread in the descriptor. -1 otherwise.
    qintptr takeOverConnection();
    bool headSent() const { return _headSent; }
    bool isFinished() const { return _finished; }

private:
    friend class HttpConnection;
    std::shared_ptr<HttpConnection> _connection;
    bool _headSent = false;
    bool _finished = false;
    bool _chunked = false;
};

using HttpHandler = std::function<QCoro::Task<void>(HttpRequest&, HttpResponseWriter&)>;

QByteArray httpStatusText(int status);

// HTTP/1.1 server on QTcpServer: keep-alive, streamed request bodies with
// back-pressure, a 16 KiB head limit, connection caps (in all and per source
// address), a first-head deadline and idle time-outs. When every slot is
// taken, a newcomer takes the place of the connection that has waited
// longest without giving its handler anything to work on (still in a head,
// between requests, or in the body of a request not kept by its handler on a
// server with a request deadline); only when there is none is it refused.
// Nothing in it knows what is served.
class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(HttpHandler handler, HttpServerOptions options = {}, QObject* parent = nullptr);
    ~HttpServer() override;

    // Binds and listens; false with errorString()/serverError() on failure.
    bool listen(const QHostAddress& address, quint16 port);
    // Stops listening and drops every open connection.
    void close();
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;
    int serverErrorCode() const;  // QAbstractSocket::SocketError
    // Whether the listening socket is still a live listener in the kernel.
    bool listenerAlive() const;
    void pauseAccepting();
    void resumeAccepting();
    int openConnections() const { return int(_connections.size()); }
    int openConnectionsFrom(const QHostAddress& address) const;
    const HttpServerOptions& options() const { return _options; }

Q_SIGNALS:
    // The kernel refused to hand over a new connection (e.g. out of file
    // descriptors); accepting is paused until resumeAccepting().
    void acceptFailed(QString error);

private:
    friend class HttpConnection;
    void onNewConnection(qintptr descriptor);
    bool makeRoom();
    void connectionFinished(HttpConnection* connection);

    HttpHandler _handler;
    HttpServerOptions _options;
    QTcpServer* _server = nullptr;
    std::set<std::shared_ptr<HttpConnection>> _connections;
    // Set by close(): a request parsed just before it starts no handler, whose
    // owner may already be gone.
    bool _closed = false;
};

}  // namespace kovra::http
