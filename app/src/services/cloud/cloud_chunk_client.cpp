#include "services/cloud/cloud_chunk_client.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <optional>
#include <vector>

#include "os/socket_io.h"
#include "services/cloud/cloud_endpoint.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/http/http_response_parser.h"
#include "utilities/http/socket_failure.h"
#include "utilities/wakeup.h"

namespace kovra {

namespace {

constexpr int kPollMs = int(kCancelPollMs);
constexpr qsizetype kReadPiece = 16 * 1024;

bool isInterimStatus(int status) {
    return status >= 100 && status <= 199 && status != 101;
}

// One connection and the coroutine's wake-up for it. Deleting it aborts the
// connection.
class Connection : public QObject {
public:
    Connection(bool tls, bool direct, const QSslConfiguration& ssl) : tls(tls) {
        if (tls) {
            auto* sslSocket = new QSslSocket(this);
            sslSocket->setSslConfiguration(ssl);
            connect(sslSocket, &QSslSocket::encrypted, this, [this] { wake.notify(); });
            socket = sslSocket;
        } else {
            socket = new QTcpSocket(this);
        }
        if (direct) {
            socket->setProxy(QNetworkProxy::NoProxy);
        }
        connect(socket, &QAbstractSocket::connected, this, [this] {
            // A small head or the tail of a body must not wait for the
            // peer's delayed acknowledgement.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            wake.notify();
        });
        connect(socket, &QIODevice::readyRead, this, [this] {
            // An unbuffered socket can tell of data it no longer has.
            if (idle && isQuiet()) {
                return;
            }
            activity();
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { activity(); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] { activity(); });
        connect(socket, &QIODevice::bytesWritten, this, [this] { wake.notify(); });
    }
    ~Connection() override { socket->abort(); }

    // Anything that happens on an idle connection ends it: the server closed
    // it, or sent what no request asked for.
    void activity() {
        if (idle) {
            dead = true;
            if (onDead) {
                onDead();
            }
        } else {
            wake.notify();
        }
    }

    bool isReady() const {
        if (tls) {
            return static_cast<QSslSocket*>(socket)->isEncrypted();
        }
        return socket->state() == QAbstractSocket::ConnectedState;
    }

    // Whether a pooled connection may carry the next request. The event loop
    // may not yet have told of an end that is already in the kernel, so the
    // descriptor is asked too.
    bool isHealthy() const {
        if (dead || socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0 ||
            idleSince.elapsed() >= CloudChunkClient::kIdleLimitMs) {
            return false;
        }
        switch (os::pendingInput(socket->socketDescriptor())) {
            case os::Pending::none:
                return true;
            case os::Pending::data:
                // TLS may still deliver records of its own (session tickets).
                return tls;
            case os::Pending::ended:
                return false;
        }
        return false;
    }

    // For an idle connection: true when nothing waits on it. An unbuffered
    // socket tells of new data only once until a read finds none, so this
    // reads (and finds none) to hear of the next data or the end.
    bool isQuiet() {
        if (tls) {
            return socket->bytesAvailable() == 0 && socket->state() == QAbstractSocket::ConnectedState;
        }
        char byte = 0;
        return socket->read(&byte, 1) == 0 && socket->state() == QAbstractSocket::ConnectedState;
    }

    QTcpSocket* socket = nullptr;
    Wakeup wake;
    const bool tls;
    bool idle = false;
    bool dead = false;
    QElapsedTimer idleSince;
    std::function<void()> onDead;
    QByteArray readBuffer;
};

// Hands head and body to the kernel in one call (a TLS socket seals them
// first); the socket keeps what the kernel did not take and sends it as room
// frees up. Returns the failure of a send the kernel refused, or none.
std::optional<SocketException> sendRequest(QTcpSocket& socket, bool tls, const QByteArray& head,
                                           const QByteArray* body) {
    qint64 taken = 0;
    const qint64 total = head.size() + (body ? body->size() : 0);
    if (!tls && socket.bytesToWrite() == 0) {
        const os::SocketIo io = os::sendTwo(socket.socketDescriptor(), head.constData(), head.size(),
                                            body ? body->constData() : nullptr, body ? body->size() : 0);
        if (io.status == os::SocketIo::failed) {
            return SocketException(os::errorText(io.error), os::socketFailureOf(io.error));
        }
        taken = io.bytes;
    }
    if (taken == total) {
        return {};
    }
    if (taken < head.size()) {
        socket.write(head.constData() + taken, head.size() - taken);
        taken = head.size();
    }
    if (body && taken < total) {
        const qint64 offset = taken - head.size();
        socket.write(body->constData() + offset, body->size() - offset);
    }
    return {};
}

QByteArray hostHeader(const QUrl& base, bool tls) {
    QByteArray host = base.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    const int port = base.port();
    if (port >= 0 && port != (tls ? 443 : 80)) {
        host += ':' + QByteArray::number(port);
    }
    return host;
}

void pollCancel(const CloudCancelCheck& cancelCheck) {
    if (cancelCheck) {
        cancelCheck();
    }
}

QByteArray requestHead(const QByteArray& method, const QByteArray& path, const QByteArray& host,
                       http::HttpHeaders headers, const std::optional<QByteArray>& body) {
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    // Bodies are sealed bytes: a content coding would only cost time.
    headers.append(qMakePair(QByteArray("accept-encoding"), QByteArray("identity")));
    if (body) {
        http::appendHeaderLines(head, headers, body->size());
    } else {
        for (const auto& [name, value] : headers) {
            head += name + ": " + value + "\r\n";
        }
    }
    head += "\r\n";
    return head;
}

// Reads one answer off a connection, past any interim answers, and judges
// what came. Made once the request is with the kernel: from then on, bytes
// moving either way keep the request alive.
class AnswerReader {
public:
    AnswerReader(Connection& connection, qint64 maxAnswerBytes)
        : _connection(connection),
          _socket(*connection.socket),
          _maxAnswerBytes(maxAnswerBytes),
          _parser(_newParser()),
          _backlog(_socket.bytesToWrite()) {
        _sinceMoved.start();
        if (_connection.readBuffer.size() != kReadPiece) {
            _connection.readBuffer.resize(kReadPiece);
        }
    }

    // Reads what has arrived; true when the connection has ended. A body of
    // known length is read straight into its place.
    bool pump() {
        while (!_parser->complete && !_parser->failed && !_cut) {
            qint64 got = 0;
            const qint64 left = _parser->bodyBytesLeft();
            if (left > 0) {
                QByteArray& bytes = _parser->response.body;
                const qint64 want = std::min(left, _maxAnswerBytes - qint64(bytes.size()));
                if (want <= 0) {
                    _cut = true;
                    break;
                }
                const qsizetype at = bytes.size();
                bytes.resize(at + qsizetype(want));
                got = _socket.read(bytes.data() + at, want);
                bytes.resize(at + qsizetype(std::max<qint64>(got, 0)));
                if (got > 0) {
                    _sinceMoved.restart();
                    _parser->feedInPlace(at, size_t(got));
                    continue;
                }
            } else {
                got = _socket.read(_connection.readBuffer.data(), kReadPiece);
                if (got > 0) {
                    _sinceMoved.restart();
                    _feed(_connection.readBuffer.constData(), size_t(got));
                    continue;
                }
            }
            return got < 0 || _socket.state() != QAbstractSocket::ConnectedState;
        }
        return false;
    }

    // True once the answer is whole, or an error answer is kept up to the
    // bound; throws for an answer that cannot be had.
    bool settle() {
        if (_parser->failed) {
            if (_parser->tooLarge) {
                if (isSuccessStatus(_parser->response.status)) {
                    raiseAnswerTooLarge(_maxAnswerBytes);
                }
                _cut = true;
            } else if (!_parser->headComplete) {
                // As with a connection that ends there: whatever answered,
                // it did not answer this request in HTTP.
                throw SocketException(QStringLiteral("The answer is not HTTP"));
            } else {
                throw HttpClientException(QStringLiteral("Malformed HTTP answer"));
            }
        }
        return _parser->complete || _cut;
    }

    // For a connection that ended, or a request that could not be sent,
    // before the answer was whole: returns when what came is the answer,
    // else throws.
    void finishAtEnd(const std::optional<SocketException>& sendError) {
        _parser->feed(nullptr, 0);
        if (_parser->complete && !isInterimStatus(_parser->response.status)) {
            return;  // an answer delimited by the end of the connection
        }
        if (_parser->tooLarge && !isSuccessStatus(_parser->response.status)) {
            _cut = true;
            return;
        }
        if (_parser->tooLarge) {
            raiseAnswerTooLarge(_maxAnswerBytes);
        }
        if (_parser->headComplete) {
            raiseCutAnswer();
        }
        if (sendError) {
            throw *sendError;
        }
        const QAbstractSocket::SocketError error = _socket.error();
        if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError) {
            throw SocketException(QStringLiteral("Connection closed before the answer's head arrived"),
                                  SocketFailure::closed);
        }
        throw SocketException(_socket.errorString(), http::socketFailureOf(error));
    }

    // How long the request may stay quiet yet; the kernel taking more of the
    // request counts as movement too.
    qint64 quietLeft(int inactivityTimeoutMs) {
        if (_socket.bytesToWrite() < _backlog) {
            _backlog = _socket.bytesToWrite();
            _sinceMoved.restart();
        }
        return inactivityTimeoutMs - _sinceMoved.elapsed();
    }

    CloudHttpAnswer takeAnswer() {
        return {_parser->response.status, _parser->response.header("content-type"),
                std::move(_parser->response.body)};
    }

    // Whether the answer ended where a next one on the connection would begin.
    bool endedCleanly() const { return _parser->complete && !_cut && !_leftover && _parser->keepAlive; }

private:
    std::unique_ptr<http::HttpResponseParser> _newParser() const {
        auto parser = std::make_unique<http::HttpResponseParser>();
        parser->maxBody = _maxAnswerBytes;
        return parser;
    }

    void _checkHead() {
        if (_headChecked || !_parser->headComplete || isInterimStatus(_parser->response.status)) {
            return;
        }
        _headChecked = true;
        const QByteArray coding = _parser->response.header("content-encoding").trimmed().toLower();
        if (!coding.isEmpty() && coding != "identity") {
            throw HttpClientException(QStringLiteral("Unrequested content coding in the answer: ") +
                                      QString::fromLatin1(coding));
        }
        const qint64 length = _parser->contentLength;
        if (length > _maxAnswerBytes && isSuccessStatus(_parser->response.status)) {
            raiseAnswerTooLarge(_maxAnswerBytes);
        }
        if (length > 0) {
            _parser->response.body.reserve(qsizetype(std::min(length, _maxAnswerBytes)));
        }
    }

    void _feed(const char* data, size_t len) {
        size_t used = _parser->feed(data, len);
        while (_parser->complete && isInterimStatus(_parser->response.status)) {
            _parser = _newParser();
            if (used < len) {
                used += _parser->feed(data + used, len - used);
            }
        }
        if ((_parser->complete || _parser->failed) && used < len) {
            _leftover = true;
        }
        _checkHead();
    }

    Connection& _connection;
    QTcpSocket& _socket;
    const qint64 _maxAnswerBytes;
    std::unique_ptr<http::HttpResponseParser> _parser;
    bool _headChecked = false;
    bool _leftover = false;  // bytes beyond the answer: the connection is spoilt
    bool _cut = false;       // an error answer kept up to the bound
    QElapsedTimer _sinceMoved;
    qint64 _backlog = 0;
};

}  // namespace

struct CloudChunkClient::Pool {
    std::vector<std::unique_ptr<Connection>> idle;
    std::deque<Wakeup*> waiters;
    int active = 0;
    int opened = 0;
    bool closed = false;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();

    void prune() {
        std::erase_if(idle, [](const std::unique_ptr<Connection>& c) { return c->dead; });
    }

    std::unique_ptr<Connection> takeIdle() {
        while (!idle.empty()) {
            std::unique_ptr<Connection> c = std::move(idle.back());
            idle.pop_back();
            if (c->isHealthy()) {
                c->idle = false;
                c->onDead = nullptr;
                return c;
            }
        }
        return nullptr;
    }

    void release() {
        --active;
        // Each freed slot wakes its own waiter.
        if (!waiters.empty()) {
            Wakeup* next = waiters.front();
            waiters.pop_front();
            next->notify();
        }
    }
};

namespace {

void keepIdle(const std::shared_ptr<CloudChunkClient::Pool>& pool, std::unique_ptr<Connection> connection) {
    if (!connection->isQuiet()) {
        return;
    }
    connection->idle = true;
    connection->idleSince.start();
    // Not from inside the socket's own signal: the pool deletes it later.
    connection->onDead = [weak = std::weak_ptr<CloudChunkClient::Pool>(pool)] {
        QTimer::singleShot(0, [weak] {
            if (auto p = weak.lock()) {
                p->prune();
            }
        });
    };
    pool->idle.push_back(std::move(connection));
}

// Returns once fewer than kMaxConnections requests to the origin run.
QCoro::Task<void> waitForSlot(CloudChunkClient::Pool& pool, const CloudCancelCheck& cancelCheck) {
    Wakeup slot;
    while (pool.active >= CloudChunkClient::kMaxConnections) {
        pollCancel(cancelCheck);
        pool.waiters.push_back(&slot);
        co_await slot.wait(kPollMs);
        std::erase(pool.waiters, &slot);
    }
}

struct SlotRelease {
    CloudChunkClient::Pool* pool;
    ~SlotRelease() { pool->release(); }
};

std::unique_ptr<Connection> startConnection(CloudChunkClient::Pool& pool, const QUrl& base, bool tls) {
    const QString host = base.host();
    const quint16 port = quint16(base.port(tls ? 443 : 80));
    auto connection = std::make_unique<Connection>(tls, isLoopbackHost(host), pool.ssl);
    ++pool.opened;
    if (tls) {
        static_cast<QSslSocket*>(connection->socket)->connectToHostEncrypted(host, port);
    } else {
        constexpr auto mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        QHostAddress address;
        if (address.setAddress(host)) {
            connection->socket->connectToHost(address, port, mode);
        } else {
            connection->socket->connectToHost(host, port, mode);
        }
    }
    return connection;
}

// Returns once the connection is connected, and encrypted for https.
QCoro::Task<void> waitUntilReady(Connection& connection, int connectTimeoutMs,
                                 const CloudCancelCheck& cancelCheck) {
    QElapsedTimer connecting;
    connecting.start();
    while (!connection.isReady()) {
        pollCancel(cancelCheck);
        if (connection.socket->state() == QAbstractSocket::UnconnectedState) {
            throw SocketException(connection.socket->errorString(),
                                  http::socketFailureOf(connection.socket->error()));
        }
        const qint64 left = connectTimeoutMs - connecting.elapsed();
        if (left <= 0) {
            raiseConnectTimeout(connectTimeoutMs);
        }
        co_await connection.wake.wait(int(std::min<qint64>(left, kPollMs)));
    }
}

}  // namespace

CloudChunkClient::CloudChunkClient(QUrl baseAddress, CloudHttpLimits limits, QObject* parent)
    : QObject(parent),
      _baseAddress(std::move(baseAddress)),
      _limits(limits),
      _pool(std::make_shared<Pool>()) {}

CloudChunkClient::~CloudChunkClient() {
    _pool->closed = true;
    _pool->idle.clear();
}

void CloudChunkClient::setSslConfiguration(const QSslConfiguration& configuration) {
    _pool->ssl = configuration;
}

bool CloudChunkClient::usesTls() const {
    return _baseAddress.scheme() == QLatin1String("https");
}

int CloudChunkClient::idleConnectionCount() const {
    _pool->prune();
    return int(_pool->idle.size());
}

int CloudChunkClient::connectionsOpened() const {
    return _pool->opened;
}

QCoro::Task<CloudHttpAnswer> CloudChunkClient::send(QByteArray method, QByteArray path,
                                                    http::HttpHeaders headers, std::optional<QByteArray> body,
                                                    qint64 maxAnswerBytes, CloudCancelCheck cancelCheck) {
    // The frame keeps what it uses: the client may go while a request runs.
    // The steps awaited below borrow from it.
    const std::shared_ptr<Pool> pool = _pool;
    const CloudHttpLimits limits = _limits;
    const QUrl base = _baseAddress;
    const bool tls = usesTls();
    pollCancel(cancelCheck);

    co_await waitForSlot(*pool, cancelCheck);
    ++pool->active;
    const SlotRelease slotRelease{pool.get()};
    if (pool->closed) {
        throw StateError(QStringLiteral("The cloud chunk client is closed"));
    }

    std::unique_ptr<Connection> connection = pool->takeIdle();
    if (!connection) {
        connection = startConnection(*pool, base, tls);
        co_await waitUntilReady(*connection, limits.connectTimeoutMs, cancelCheck);
    }
    QTcpSocket& socket = *connection->socket;
    const QByteArray head = requestHead(method, path, hostHeader(base, tls), std::move(headers), body);
    const std::optional<SocketException> sendError = sendRequest(socket, tls, head, body ? &*body : nullptr);

    AnswerReader reader(*connection, maxAnswerBytes);
    while (true) {
        const bool ended = reader.pump();
        if (reader.settle()) {
            break;
        }
        if (ended || sendError) {
            reader.finishAtEnd(sendError);
            break;
        }
        pollCancel(cancelCheck);
        const qint64 quiet = reader.quietLeft(limits.inactivityTimeoutMs);
        if (quiet <= 0) {
            raiseInactivity(limits.inactivityTimeoutMs);
        }
        co_await connection->wake.wait(int(std::min<qint64>(quiet, kPollMs)));
    }

    CloudHttpAnswer answer = reader.takeAnswer();
    const bool reusable = reader.endedCleanly() && !sendError && socket.bytesToWrite() == 0 &&
                          socket.state() == QAbstractSocket::ConnectedState && !pool->closed &&
                          int(pool->idle.size()) < kMaxConnections;
    if (reusable) {
        keepIdle(pool, std::move(connection));
    }
    co_return answer;
}

}  // namespace kovra
