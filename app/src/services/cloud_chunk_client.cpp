#include "services/cloud_chunk_client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "services/cloud_endpoint.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/http/http_response_parser.h"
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
        switch (peek()) {
            case Peek::Quiet:
                return true;
            case Peek::Data:
                // TLS may still deliver records of its own (session tickets).
                return tls;
            case Peek::Ended:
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

    enum class Peek { Quiet, Data, Ended };
    // What waits in the kernel, left there.
    Peek peek() const {
        char byte = 0;
        const ssize_t n = ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            return Peek::Data;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Peek::Quiet : Peek::Ended;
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
// frees up. Returns the error text of a failed send, or empty.
QString sendRequest(QTcpSocket& socket, bool tls, const QByteArray& head, const QByteArray* body) {
    qint64 taken = 0;
    const qint64 total = head.size() + (body ? body->size() : 0);
    if (!tls && socket.bytesToWrite() == 0) {
        iovec parts[2] = {
            {const_cast<char*>(head.constData()), size_t(head.size())},
            {body ? const_cast<char*>(body->constData()) : nullptr, body ? size_t(body->size()) : 0}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = body && !body->isEmpty() ? 2 : 1;
        ssize_t n = -1;
        do {
            n = ::sendmsg(int(socket.socketDescriptor()), &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return QString::fromLocal8Bit(std::strerror(errno));
            }
            n = 0;
        }
        taken = n;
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
    const std::shared_ptr<Pool> pool = _pool;
    const CloudHttpLimits limits = _limits;
    const QUrl base = _baseAddress;
    const bool tls = usesTls();
    auto checkCancel = [&] {
        if (cancelCheck) {
            cancelCheck();
        }
    };
    checkCancel();

    // A slot among the connections to this origin.
    {
        Wakeup slot;
        while (pool->active >= kMaxConnections) {
            checkCancel();
            pool->waiters.push_back(&slot);
            co_await slot.wait(kPollMs);
            std::erase(pool->waiters, &slot);
        }
    }
    ++pool->active;
    struct SlotRelease {
        Pool* pool;
        ~SlotRelease() { pool->release(); }
    } slotRelease{pool.get()};
    if (pool->closed) {
        throw StateError(QStringLiteral("The cloud chunk client is closed"));
    }

    std::unique_ptr<Connection> connection = pool->takeIdle();
    if (!connection) {
        const QString host = base.host();
        const quint16 port = quint16(base.port(tls ? 443 : 80));
        connection = std::make_unique<Connection>(tls, isLoopbackHost(host), pool->ssl);
        ++pool->opened;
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
        QElapsedTimer connecting;
        connecting.start();
        while (!connection->isReady()) {
            checkCancel();
            if (connection->socket->state() == QAbstractSocket::UnconnectedState) {
                throw SocketException(connection->socket->errorString());
            }
            const qint64 left = limits.connectTimeoutMs - connecting.elapsed();
            if (left <= 0) {
                raiseConnectTimeout(limits.connectTimeoutMs);
            }
            co_await connection->wake.wait(int(std::min<qint64>(left, kPollMs)));
        }
    }
    QTcpSocket& socket = *connection->socket;

    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: " + hostHeader(base, tls) + "\r\n";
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
    const QString sendError = sendRequest(socket, tls, head, body ? &*body : nullptr);

    auto parser = std::make_unique<http::HttpResponseParser>();
    parser->maxBody = maxAnswerBytes;
    bool headChecked = false;
    bool leftover = false;  // bytes beyond the answer: the connection is spoilt
    bool cut = false;       // an error answer kept up to the bound
    QElapsedTimer sinceMoved;
    sinceMoved.start();
    qint64 backlog = socket.bytesToWrite();
    if (connection->readBuffer.size() != kReadPiece) {
        connection->readBuffer.resize(kReadPiece);
    }

    auto checkHead = [&] {
        if (headChecked || !parser->headComplete || isInterimStatus(parser->response.status)) {
            return;
        }
        headChecked = true;
        const QByteArray coding = parser->response.header("content-encoding").trimmed().toLower();
        if (!coding.isEmpty() && coding != "identity") {
            throw HttpClientException(QStringLiteral("Unrequested content coding in the answer: ") +
                                      QString::fromLatin1(coding));
        }
        const qint64 length = parser->contentLength;
        if (length > maxAnswerBytes && isSuccessStatus(parser->response.status)) {
            raiseAnswerTooLarge(maxAnswerBytes);
        }
        if (length > 0) {
            parser->response.body.reserve(qsizetype(std::min(length, maxAnswerBytes)));
        }
    };
    auto feed = [&](const char* data, size_t len) {
        size_t used = parser->feed(data, len);
        while (parser->complete && isInterimStatus(parser->response.status)) {
            auto next = std::make_unique<http::HttpResponseParser>();
            next->maxBody = maxAnswerBytes;
            parser = std::move(next);
            if (used < len) {
                used += parser->feed(data + used, len - used);
            }
        }
        if ((parser->complete || parser->failed) && used < len) {
            leftover = true;
        }
        checkHead();
    };
    // Reads what has arrived; true when the connection has ended. A body of
    // known length is read straight into its place.
    auto pump = [&]() -> bool {
        while (!parser->complete && !parser->failed && !cut) {
            qint64 got = 0;
            const qint64 left = parser->bodyBytesLeft();
            if (left > 0) {
                QByteArray& bytes = parser->response.body;
                const qint64 want = std::min(left, maxAnswerBytes - qint64(bytes.size()));
                if (want <= 0) {
                    cut = true;
                    break;
                }
                const qsizetype at = bytes.size();
                bytes.resize(at + qsizetype(want));
                got = socket.read(bytes.data() + at, want);
                bytes.resize(at + qsizetype(std::max<qint64>(got, 0)));
                if (got > 0) {
                    sinceMoved.restart();
                    parser->feedInPlace(at, size_t(got));
                    continue;
                }
            } else {
                got = socket.read(connection->readBuffer.data(), kReadPiece);
                if (got > 0) {
                    sinceMoved.restart();
                    feed(connection->readBuffer.constData(), size_t(got));
                    continue;
                }
            }
            return got < 0 || socket.state() != QAbstractSocket::ConnectedState;
        }
        return false;
    };

    while (true) {
        const bool ended = pump();
        if (parser->failed) {
            if (parser->tooLarge) {
                if (isSuccessStatus(parser->response.status)) {
                    raiseAnswerTooLarge(maxAnswerBytes);
                }
                cut = true;
            } else if (!parser->headComplete) {
                // As with a connection that ends there: whatever answered,
                // it did not answer this request in HTTP.
                throw SocketException(QStringLiteral("The answer is not HTTP"));
            } else {
                throw HttpClientException(QStringLiteral("Malformed HTTP answer"));
            }
        }
        if (parser->complete || cut) {
            break;
        }
        if (ended || !sendError.isEmpty()) {
            parser->feed(nullptr, 0);
            if (parser->complete && !isInterimStatus(parser->response.status)) {
                break;  // an answer delimited by the end of the connection
            }
            if (parser->tooLarge && !isSuccessStatus(parser->response.status)) {
                cut = true;
                break;
            }
            if (parser->tooLarge) {
                raiseAnswerTooLarge(maxAnswerBytes);
            }
            if (parser->headComplete) {
                raiseCutAnswer();
            }
            if (!sendError.isEmpty()) {
                throw SocketException(sendError);
            }
            const QAbstractSocket::SocketError error = socket.error();
            throw SocketException(error == QAbstractSocket::RemoteHostClosedError ||
                                          error == QAbstractSocket::UnknownSocketError
                                      ? QStringLiteral("Connection closed before the answer's head arrived")
                                      : socket.errorString());
        }
        checkCancel();
        if (socket.bytesToWrite() < backlog) {
            backlog = socket.bytesToWrite();
            sinceMoved.restart();
        }
        const qint64 quiet = limits.inactivityTimeoutMs - sinceMoved.elapsed();
        if (quiet <= 0) {
            raiseInactivity(limits.inactivityTimeoutMs);
        }
        co_await connection->wake.wait(int(std::min<qint64>(quiet, kPollMs)));
    }

    CloudHttpAnswer answer{parser->response.status, parser->response.header("content-type"),
                           std::move(parser->response.body)};
    const bool reusable = parser->complete && !cut && !leftover && parser->keepAlive && sendError.isEmpty() &&
                          socket.bytesToWrite() == 0 && socket.state() == QAbstractSocket::ConnectedState &&
                          !pool->closed && int(pool->idle.size()) < kMaxConnections;
    if (reusable) {
        keepIdle(pool, std::move(connection));
    }
    co_return answer;
}

}  // namespace kovra
