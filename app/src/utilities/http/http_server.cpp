/*
 * Accepts TCP connections and serves HTTP requests on them, each connection running its requests
 * one after another through a coroutine handler. Socket bytes go through pump() into the inbox and
 * the request parser, whose callbacks start an exchange and queue body pieces; the handler takes
 * those with readChunk() and answers through HttpResponseWriter, which writes back to the same
 * connection. When the handler ends, finishExchange() resumes the parser, drains an unread body or
 * closes. The server holds the connections in a set, limits them in total and per source, and
 * drops one when it reports itself finished.
 */
#include "utilities/http/http_server.h"

#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>

#include "os/socket_io.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/http/stream_socket.h"
#include "utilities/logging.h"
#include "utilities/shared_slice.h"
#include "utilities/wakeup.h"

namespace kovra::http {

namespace {
constexpr qint64 kReadStep = 256 * 1024;
// Read buffers kept per connection while body pieces still hold them, to be
// read into again once they are all handed back: a fresh one cost a page
// fault and a cleared page for every 4 KiB read. Enough for a body buffer
// and an upload's write-behind queue.
constexpr size_t kSpareInboxes = 24;
constexpr qint64 kWriteBacklog = 1024 * 1024;
// After an answer given before its request body ended, this much more of the
// body is read and dropped so the client gets to read the answer instead of
// a reset; beyond it the connection is closed.
constexpr qint64 kLingerDiscardBytes = 1024 * 1024;
// Orders the moments connections began to wait, across every server.
std::atomic<quint64> waitingSequence{0};

}  // namespace

QByteArray httpStatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Hands each accepted descriptor to the server instead of wrapping it in a
// QTcpSocket (see StreamSocket).
class DescriptorTcpServer : public QTcpServer {
public:
    DescriptorTcpServer(std::function<void(qintptr)> onDescriptor, QObject* parent)
        : QTcpServer(parent), _onDescriptor(std::move(onDescriptor)) {}

protected:
    void incomingConnection(qintptr descriptor) override { _onDescriptor(descriptor); }

private:
    std::function<void(qintptr)> _onDescriptor;
};

// One client connection; serves its requests one after another.
class HttpConnection : public QObject, public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(HttpServer* server, StreamSocket* socket);
    ~HttpConnection() override;

    void start();
    void abortConnection();

    // Used by HttpRequest / HttpResponseWriter.
    QCoro::Task<std::optional<QByteArray>> readChunk();
    bool bodyComplete() const { return _bodyComplete; }
    bool gone() const { return _gone; }
    void addGoneCallback(std::function<void()> cb) { _goneCallbacks.push_back(std::move(cb)); }
    void writeRaw(const QByteArray& bytes);
    QCoro::Task<void> waitForDrain();
    // An unfinished body counts because an answer given before its end is followed by a bounded
    // drain and a close, so the head must already announce it.
    bool willClose() const { return !_keepAlive || !_bodyComplete || _gone; }
    void keepSlot();
    // Whether a full server may close it for a newcomer, and since when it
    // has given its handler nothing to work on (a count: earlier is less).
    bool givesWayToNewcomers() const;
    quint64 waitingSince() const { return _waitingSince; }
    QHostAddress peerAddress() const { return _socket->peerAddress(); }
    void dropConnection(bool reset);
    qintptr takeOver();

private:
    struct Exchange {
        HttpRequest request;
        HttpResponseWriter writer;
    };

    void onHead(HttpRequestHead head);
    void onBody(const char* data, size_t len);
    void onComplete();
    void pump();
    qint64 readInbox();
    void onGone();
    void onParseError();
    bool peekFirstHead();
    void consumePeekedHead();
    QCoro::Task<void> runHandler(std::shared_ptr<Exchange> exchange);
    void finishExchange();
    void closeAfterWrite();
    bool idleWatched() const;
    void updateIdle(bool restart = false);
    void startWaiting() { _waitingSince = ++waitingSequence; }
    QString label() const { return _server ? _server->_options.label : QStringLiteral("HttpServer"); }

    QPointer<HttpServer> _server;
    // Copies, since a connection whose handler still runs can outlive the server; _server then
    // turns null.
    HttpHandler _handler;
    HttpServerOptions _options;
    StreamSocket* _socket;
    HttpRequestParser _parser;
    QByteArray _inbox;
    std::vector<QByteArray> _spareInboxes;
    qsizetype _inboxOffset = 0;
    QTimer _idle;
    QTimer _firstHeadDeadline;
    QTimer _requestDeadline;
    QTimer _peekRetry;
    Wakeup _bodyWake;
    Wakeup _drainWake;

    QList<QByteArray> _body;
    qint64 _bodyQueued = 0;
    bool _bodyComplete = true;
    bool _bodyBroken = false;
    bool _keepAlive = false;
    bool _handlerRunning = false;
    bool _kept = false;
    quint64 _waitingSince = 0;
    // A counter, because a body read and a drain wait can be pending at once.
    int _waitingOnSocket = 0;
    bool _lingering = false;
    qint64 _lingerLeft = 0;
    // _closing means no more input is parsed while output is still going out; _gone means the
    // socket is finished or handed over.
    bool _closing = false;
    bool _gone = false;
    bool _pumping = false;
    bool _finishedReported = false;
    bool _peekHead = false;
    // An upgrade head served while still unread: its length, and whether its
    // exchange runs outside the parser.
    qsizetype _peekedHead = 0;
    bool _servingPeeked = false;
    std::vector<std::function<void()>> _goneCallbacks;
};

HttpConnection::HttpConnection(HttpServer* server, StreamSocket* socket)
    : _server(server),
      _handler(server->_handler),
      _options(server->_options),
      _socket(socket),
      _parser(HttpRequestParser::Events{[this](HttpRequestHead h) { onHead(std::move(h)); },
                                        [this](const char* d, size_t n) { onBody(d, n); },
                                        [this]() { onComplete(); }}) {
    _socket->setParent(this);
    _idle.setSingleShot(true);
    _idle.setInterval(_options.idleTimeoutMs);
    connect(&_idle, &QTimer::timeout, this, [this]() { abortConnection(); });
    // Bytes trickling in keep the idle timer from firing; this one does not
    // care, so a slot cannot be held open without ever asking for anything.
    _firstHeadDeadline.setSingleShot(true);
    _firstHeadDeadline.setInterval(_options.firstHeadTimeoutMs);
    connect(&_firstHeadDeadline, &QTimer::timeout, this, [this]() { abortConnection(); });
    _requestDeadline.setSingleShot(true);
    _requestDeadline.setInterval(_options.requestTimeoutMs);
    connect(&_requestDeadline, &QTimer::timeout, this, [this]() { abortConnection(); });
    _peekHead = _options.peekFirstUpgrade;
    _peekRetry.setSingleShot(true);
    _peekRetry.setInterval(5);
    connect(&_peekRetry, &QTimer::timeout, this, [this]() { pump(); });
    connect(_socket, &StreamSocket::readyRead, this, [this]() {
        updateIdle(true);
        pump();
    });
    connect(_socket, &StreamSocket::bytesWritten, this, [this]() {
        updateIdle(true);
        _drainWake.notify();
    });
    connect(_socket, &StreamSocket::disconnected, this, [this]() { onGone(); });
}

HttpConnection::~HttpConnection() = default;

// Separate from the constructor because pump() can reach onHead(), which calls shared_from_this()
// and needs an owning shared_ptr to exist by then.
void HttpConnection::start() {
    startWaiting();
    _firstHeadDeadline.start();
    updateIdle(true);
    pump();
}

void HttpConnection::abortConnection() {
    if (!_gone) {
        _socket->abort();
        onGone();
    }
}

// For long-running exchanges: makeRoom() can no longer pick the connection and the request
// deadline stops. finishExchange() takes the first effect back, and the next head starts the
// deadline anew.
void HttpConnection::keepSlot() {
    _kept = true;
    _requestDeadline.stop();
}

bool HttpConnection::givesWayToNewcomers() const {
    if (_gone || _closing || _kept || _servingPeeked) {
        return false;
    }
    // With a handler running, the connection yields only while the request body is unfinished and
    // a request timeout is configured; a handler that has its full request keeps the slot.
    return !_handlerRunning || (_options.requestTimeoutMs > 0 && !_bodyComplete);
}

// A handler busy with its own work is not timed. The timer applies between requests, while a
// coroutine waits for the socket, and while an unread body is drained.
bool HttpConnection::idleWatched() const {
    return !_gone && (!_handlerRunning || _waitingOnSocket > 0 || _lingering);
}

void HttpConnection::updateIdle(bool restart) {
    if (!idleWatched()) {
        _idle.stop();
    } else if (restart || !_idle.isActive()) {
        _idle.start();
    }
}

void HttpConnection::onHead(HttpRequestHead head) {
    _firstHeadDeadline.stop();
    startWaiting();
    if (_options.requestTimeoutMs > 0) {
        _requestDeadline.start();
    }
    auto exchange = std::make_shared<Exchange>();
    HttpRequest& req = exchange->request;
    req.method = head.method;
    // Splits at the first question mark: "/a?b=1?c" gives path "/a" and query "b=1?c". Neither
    // part is percent-decoded here.
    const qsizetype q = head.target.indexOf('?');
    req.path = q < 0 ? head.target : head.target.left(q);
    req.query = q < 0 ? QByteArray() : head.target.mid(q + 1);
    req.headers = std::move(head.headers);
    req.peerAddress = _socket->peerAddress();
    req.peerPort = _socket->peerPort();
    req._connection = shared_from_this();
    exchange->writer._connection = shared_from_this();
    _keepAlive = head.keepAlive && !head.upgrade;
    if (headerValue(req.headers, "Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
        // The body is read as the handler asks for it; no reason to hold the client back.
        writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    _body.clear();
    _bodyQueued = 0;
    // For a request without a body the parser reports completion within the same feed(), before
    // the queued handler starts, so willClose() does not mistake it for an unfinished one.
    _bodyComplete = false;
    _bodyBroken = false;
    // Set now rather than when the coroutine starts: if the client leaves in between, onGone()
    // sees a pending exchange and leaves the final report to finishExchange().
    _handlerRunning = true;
    updateIdle();
    // Started from the event loop, never inside the parser's callback.
    QMetaObject::invokeMethod(
        this, [this, exchange]() { spawn(runHandler(exchange), label()); }, Qt::QueuedConnection);
}

void HttpConnection::onBody(const char* data, size_t len) {
    if (_lingering) {
        _lingerLeft -= qint64(len);
        return;
    }
    // Offset of the piece inside the inbox. With a 1000-byte inbox whose head took 200, a piece of
    // 800 gives at = 200 and 200 + 800 <= 1000, so it shares the buffer; data from elsewhere is
    // copied.
    const qsizetype at = qsizetype(data - _inbox.constData());
    if (at >= 0 && at + qsizetype(len) <= _inbox.size()) {
        _body.append(sharedSlice(_inbox, at, qsizetype(len)));
    } else {
        _body.append(QByteArray(data, qsizetype(len)));
    }
    _bodyQueued += qint64(len);
    _bodyWake.notify();
}

void HttpConnection::onComplete() {
    _bodyComplete = true;
    _requestDeadline.stop();
    _bodyWake.notify();
    // The drained request is over, so finishExchange() runs a second time; _bodyComplete is now
    // true and _keepAlive false, which leads it to closeAfterWrite().
    if (_lingering) {
        _lingering = false;
        finishExchange();
    }
}

// Pieces are read straight into the inbox; the end of the connection shows
// as a failed read.
qint64 HttpConnection::readInbox() {
    // The inbox is reused unless body pieces handed out still share it; then
    // it waits among the spares, and one of those no piece holds any more is
    // taken instead.
    if (!_inbox.isNull() && !_inbox.isDetached()) {
        if (_spareInboxes.size() < kSpareInboxes) {
            _spareInboxes.push_back(std::move(_inbox));
        }
        _inbox = QByteArray();
        for (QByteArray& spare : _spareInboxes) {
            if (spare.isDetached()) {
                // The order of the spares has no meaning, so the match is swapped to the back and
                // popped without shifting the others. The loop must end right after, as pop_back()
                // invalidates its end iterator.
                std::swap(spare, _spareInboxes.back());
                _inbox = std::move(_spareInboxes.back());
                _spareInboxes.pop_back();
                break;
            }
        }
    }
    if (_inbox.capacity() < kReadStep) {
        _inbox = QByteArray(qsizetype(kReadStep), Qt::Uninitialized);
    } else {
        _inbox.resize(qsizetype(kReadStep));
    }
    _inboxOffset = 0;
    const qint64 got = _socket->read(_inbox.data(), kReadStep);
    _inbox.resize(qsizetype(std::max<qint64>(got, 0)));
    return got;
}

void HttpConnection::pump() {
    // Callbacks run from this loop can call pump() again, for example through closeAfterWrite()
    // and onGone(). The nested call returns at once and the outer loop goes on with the changed
    // state.
    if (_pumping) {
        return;
    }
    _pumping = true;
    bool ended = false;
    while (!_closing && !_parser.hasFailed() && !_servingPeeked) {
        if (_peekHead) {
            if (!peekFirstHead()) {
                break;
            }
            continue;
        }
        if (_lingering && _lingerLeft <= 0) {
            _lingering = false;
            closeAfterWrite();
            break;
        }
        if (_inboxOffset >= _inbox.size()) {
            // One step is read even when nothing can be parsed now (a handler
            // still busy, a full body buffer): that is how a client that went
            // away is noticed.
            if (_gone) {
                break;
            }
            const qint64 got = readInbox();
            if (got < 0) {
                ended = true;
                break;
            }
            if (got == 0) {
                break;
            }
        }
        // Leaving bytes in the inbox stops further socket reads, which slows the sender down. The
        // test comes before feed(), so with a limit of 1 MiB and one byte less queued, up to 256
        // KiB more can still be added.
        if (_parser.isPaused() || (!_lingering && _bodyQueued >= _options.bodyBufferBytes)) {
            break;
        }
        const size_t used =
            _parser.feed(_inbox.constData() + _inboxOffset, size_t(_inbox.size() - _inboxOffset));
        _inboxOffset += qsizetype(used);
        if (_parser.hasFailed()) {
            onParseError();
            break;
        }
    }
    const bool drained = _inboxOffset >= _inbox.size();
    // The end is passed on after the inbox is used up, since a client may close right after
    // sending its last bytes and those still count.
    if (_gone && drained && !_parser.isPaused() && !_parser.hasFailed()) {
        _parser.feedEof();
        if (!_bodyComplete) {
            _bodyBroken = true;
            _bodyWake.notify();
        }
    }
    // Cleared before onGone(), which calls pump() itself to parse what is left.
    _pumping = false;
    if (ended && !_gone) {
        onGone();
    }
}

// Looks at the first head without reading it. True when the connection goes
// on reading normally; false while the head is incomplete, or once an
// upgrade request was dispatched with its head left unread.
bool HttpConnection::peekFirstHead() {
    QByteArray seen(kMaxHeaderBytes, Qt::Uninitialized);
    const qint64 got = _socket->peek(seen.data(), seen.size());
    if (got == 0) {
        return false;
    }
    if (got < 0) {
        _peekHead = false;
        return true;
    }
    seen.truncate(qsizetype(got));
    const qsizetype end = seen.indexOf("\r\n\r\n");
    // The second test covers a very short start: "GE" is still a prefix of "GET ", while "POST"
    // fails both tests and is read normally.
    const bool maybeGet = seen.startsWith("GET ") || QByteArrayView("GET ").startsWith(seen);
    if (maybeGet && end < 0 && got < kMaxHeaderBytes) {
        // The rest is on its way; the descriptor stays readable while the
        // looked-at bytes sit in it, so only a timer can say when to look again.
        _peekRetry.start();
        return false;
    }
    _peekHead = false;
    if (!maybeGet || end < 0) {
        return true;
    }
    std::optional<HttpRequestHead> head;
    // A throwaway parser, so the connection's own parser has not seen these bytes and can start on
    // them normally if this is no upgrade.
    HttpRequestParser parser(
        HttpRequestParser::Events{[&](HttpRequestHead h) { head = std::move(h); }, {}, {}});
    parser.feed(seen.constData(), size_t(end + 4));
    if (!head || !head->upgrade || parser.hasFailed()) {
        return true;
    }
    // Set before onHead(), which may write an interim answer; writeRaw() relies on the length to
    // read the head first. With the blank line found at offset 116 the length is 120.
    _peekedHead = end + 4;
    _servingPeeked = true;
    onHead(std::move(*head));
    // The connection's parser will not report an end for this exchange, so the body state and
    // deadline that onHead() set up are settled here.
    _bodyComplete = true;
    _requestDeadline.stop();
    return false;
}

// A looked-at head is read before anything is answered, so that the answer
// is not followed by a reset for unread bytes when the connection closes.
void HttpConnection::consumePeekedHead() {
    char sink[4096];
    while (_peekedHead > 0 && !_gone) {
        const qint64 got = _socket->read(sink, std::min<qint64>(qint64(sizeof sink), _peekedHead));
        if (got <= 0) {
            break;
        }
        _peekedHead -= qsizetype(got);
    }
    _peekedHead = 0;
}

// Works while the peeked head is still unread, that is, before anything was written; the new owner
// gets a descriptor from which the head can still be read. -1 means no takeover is possible.
qintptr HttpConnection::takeOver() {
    if (_peekedHead == 0 || _gone) {
        return -1;
    }
    _peekedHead = 0;
    const qintptr descriptor = _socket->releaseDescriptor();
    // Marks the connection finished without onGone(): the client is still there, so its gone
    // callbacks are dropped uncalled, and finishExchange() makes the report when the handler
    // returns.
    _gone = true;
    _idle.stop();
    _peekRetry.stop();
    _goneCallbacks.clear();
    _bodyWake.notify();
    _drainWake.notify();
    return descriptor;
}

void HttpConnection::dropConnection(bool reset) {
    if (_gone) {
        return;
    }
    _keepAlive = false;
    if (reset) {
        _socket->resetConnection();
        onGone();
        return;
    }
    consumePeekedHead();
    closeAfterWrite();
}

void HttpConnection::onParseError() {
    if (_handlerRunning) {
        // The body broke off mid-way: the handler's next read fails.
        _bodyBroken = true;
        _keepAlive = false;
        _bodyWake.notify();
        return;
    }
    if (_gone) {
        return;
    }
    if (_lingering) {
        // This request has its answer; a broken rest only ends the connection.
        _lingering = false;
        closeAfterWrite();
        return;
    }
    const int status = _parser.failedStatus();
    writeRaw("HTTP/1.1 " + QByteArray::number(status) + ' ' + httpStatusText(status) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    closeAfterWrite();
}

// Order matters: _gone stops new reads, pump() then parses what the inbox still holds, and after
// that an unfinished body counts as broken. The wakes that follow let waiters see this final
// state. With a handler still running, the report to the server is left to finishExchange().
void HttpConnection::onGone() {
    if (_gone) {
        return;
    }
    _gone = true;
    _idle.stop();
    _firstHeadDeadline.stop();
    _requestDeadline.stop();
    pump();
    if (!_bodyComplete) {
        _bodyBroken = true;
    }
    _bodyWake.notify();
    _drainWake.notify();
    auto callbacks = std::move(_goneCallbacks);
    for (auto& cb : callbacks) {
        cb();
    }
    if (!_handlerRunning && !_finishedReported) {
        _finishedReported = true;
        if (_server) {
            _server->connectionFinished(this);
        }
    }
}

// Gives the next piece, nullopt at the regular end, and throws when the body broke off. Queued
// pieces come first, even after the client has gone, and completion is tested before breakage, so
// a body that arrived whole is still delivered after a disconnect.
QCoro::Task<std::optional<QByteArray>> HttpConnection::readChunk() {
    auto self = shared_from_this();
    while (true) {
        if (!_body.isEmpty()) {
            QByteArray piece = _body.takeFirst();
            _bodyQueued -= piece.size();
            pump();
            co_return piece;
        }
        if (_bodyComplete) {
            co_return std::nullopt;
        }
        if (_bodyBroken || _gone) {
            throw SocketException(QStringLiteral("connection closed before the request body ended"),
                                  SocketFailure::closed);
        }
        pump();
        if (!_body.isEmpty() || _bodyComplete || _bodyBroken) {
            continue;
        }
        ++_waitingOnSocket;
        updateIdle();
        co_await _bodyWake.wait();
        --_waitingOnSocket;
        updateIdle();
    }
}

void HttpConnection::writeRaw(const QByteArray& bytes) {
    // Any write therefore gives up the chance of takeOver(), which needs the head unread. On a
    // gone connection the bytes are dropped without an error; waitForDrain() is what reports it.
    consumePeekedHead();
    if (!_gone && !bytes.isEmpty()) {
        _socket->write(bytes);
    }
}

QCoro::Task<void> HttpConnection::waitForDrain() {
    auto self = shared_from_this();
    // Exactly 1 MiB unsent passes, one byte more waits. The bytesWritten signal and onGone() both
    // notify _drainWake.
    while (!_gone && _socket->bytesToWrite() > kWriteBacklog) {
        ++_waitingOnSocket;
        updateIdle();
        co_await _drainWake.wait();
        --_waitingOnSocket;
        updateIdle();
    }
    if (_gone) {
        throw SocketException(QStringLiteral("connection closed"), SocketFailure::closed);
    }
}

QCoro::Task<void> HttpConnection::runHandler(std::shared_ptr<Exchange> exchange) {
    auto self = shared_from_this();
    HttpResponseWriter& writer = exchange->writer;
    if (!_server || _server->_closed) {
        exchange->request._connection.reset();
        exchange->writer._connection.reset();
        finishExchange();
        co_return;
    }
    try {
        if (!_handler) {
            writer.send(404);
        } else {
            co_await _handler(exchange->request, writer);
        }
    } catch (const std::exception& e) {
        xPrint(label() + QStringLiteral(": handler error: ") + errorText(e));
        // Before the head a 500 is still possible. After it the status is already out, so the
        // connection is cut and the client can tell that the answer is incomplete.
        if (!writer.headSent()) {
            writer.send(500);
        } else {
            _keepAlive = false;
            abortConnection();
        }
    }
    // Covers handlers that return without answering or without ending a stream. Taking over,
    // closing or resetting sets both writer flags, so nothing is written here then.
    if (!writer.headSent()) {
        writer.send(500);
    } else if (!writer.isFinished()) {
        writer.end();
    }
    // The request objects may outlive this exchange in the handler's hands;
    // they must not keep the connection alive.
    exchange->request._connection.reset();
    exchange->writer._connection.reset();
    finishExchange();
}

void HttpConnection::finishExchange() {
    _handlerRunning = false;
    _kept = false;
    startWaiting();
    _goneCallbacks.clear();
    if (_gone) {
        if (!_finishedReported) {
            _finishedReported = true;
            if (_server) {
                _server->connectionFinished(this);
            }
        }
        return;
    }
    if (_closing) {
        return;  // reported once the last bytes are out and the socket closes
    }
    if (!_bodyComplete && !_bodyBroken && _parser.isInMessage()) {
        // Answered early: drop a bounded rest of the body, then close.
        _body.clear();
        _bodyQueued = 0;
        _lingering = true;
        // If the client has 300 KiB left to send, onComplete() ends the drain; with 10 MiB left,
        // pump() closes once about 1 MiB was dropped.
        _lingerLeft = kLingerDiscardBytes;
        _keepAlive = false;
        updateIdle(true);
        pump();
        return;
    }
    if (!_keepAlive || _bodyBroken) {
        closeAfterWrite();
        return;
    }
    // Pieces of a completed body that the handler left unread are dropped. resume() has to come
    // before pump(), which stops at a paused parser and would leave a pipelined request in the
    // inbox untouched.
    _body.clear();
    _bodyQueued = 0;
    _parser.resume();
    updateIdle(true);
    pump();
}

void HttpConnection::closeAfterWrite() {
    if (_closing || _gone) {
        return;
    }
    _closing = true;
    _socket->disconnectFromHost();
    if (!_socket->isOpen()) {
        onGone();
    }
}

// ---- HttpRequest ----

std::optional<QString> HttpRequest::queryParameter(const QString& name) const {
    // Decodes at lookup: "q=a%20b" gives "a b", while a plus sign stays a plus, as QUrlQuery does
    // not read it as a space. For a repeated name the first value is returned; "q=" gives an empty
    // string, not nullopt.
    const QUrlQuery q(QString::fromUtf8(query));
    if (!q.hasQueryItem(name)) {
        return std::nullopt;
    }
    return q.queryItemValue(name, QUrl::FullyDecoded);
}

QCoro::Task<std::optional<QByteArray>> HttpRequest::readChunk() {
    if (!_connection) {
        co_return std::nullopt;
    }
    // The local copy keeps the connection alive while this coroutine is suspended, even if the
    // member is reset.
    auto connection = _connection;
    co_return co_await connection->readChunk();
}

QCoro::Task<QByteArray> HttpRequest::readAll(qint64 limit) {
    QByteArray all;
    while (auto piece = co_await readChunk()) {
        // Checked before appending, so the result stays within the limit: with limit 100 and 80
        // held, a piece of 20 fits and one of 30 throws.
        if (all.size() + piece->size() > limit) {
            throw FormatException(QStringLiteral("request body too large"));
        }
        all.append(*piece);
    }
    co_return all;
}

QCoro::Task<bool> HttpRequest::discardBody(qint64 limit) {
    qint64 seen = 0;
    while (auto piece = co_await readChunk()) {
        seen += piece->size();
        // The piece that passes the limit is already consumed; the rest stays unread. A body that
        // breaks off throws from readChunk() rather than giving false.
        if (seen > limit) {
            co_return false;
        }
    }
    co_return true;
}

bool HttpRequest::isBodyComplete() const {
    return !_connection || _connection->bodyComplete();
}

bool HttpRequest::isClientGone() const {
    return !_connection || _connection->gone();
}

// Has no effect once the client is gone, because the callbacks run at that moment and are not
// revisited; isClientGone() answers for that case.
void HttpRequest::onClientGone(std::function<void()> callback) {
    if (_connection) {
        _connection->addGoneCallback(std::move(callback));
    }
}

void HttpRequest::keepSlot() {
    if (_connection) {
        _connection->keepSlot();
    }
}

// ---- HttpResponseWriter ----

void HttpResponseWriter::send(int status, const QByteArray& body, const QByteArray& contentType,
                              const HttpHeaders& extraHeaders) {
    HttpHeaders headers = extraHeaders;
    if (!contentType.isEmpty()) {
        headers.prepend({"Content-Type", contentType});
    }
    // A repeated writeHead() is ignored, but the body below would still go out, so send() belongs
    // before any head; runHandler() checks headSent() for this.
    writeHead(status, headers, body.size());
    if (_connection) {
        _connection->writeRaw(body);
    }
    end();
}

void HttpResponseWriter::writeHead(int status, const HttpHeaders& headers, qint64 contentLength) {
    if (_headSent) {
        return;
    }
    _headSent = true;
    _chunked = contentLength < 0;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpStatusText(status) + "\r\n";
    appendHeaderLines(head, headers, contentLength);
    if (!_connection || _connection->willClose()) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (_connection) {
        _connection->writeRaw(head);
    }
}

QCoro::Task<void> HttpResponseWriter::write(QByteArray data) {
    if (!_connection) {
        throw SocketException(QStringLiteral("connection closed"), SocketFailure::closed);
    }
    auto connection = _connection;
    // An empty piece must not be written: in chunked coding a chunk of size 0 ends the body.
    if (data.isEmpty()) {
        co_return;
    }
    if (_chunked) {
        // The size is hexadecimal: 300 bytes are sent as "12c", a line break, the data and a line
        // break.
        connection->writeRaw(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
    } else {
        connection->writeRaw(data);
    }
    co_await connection->waitForDrain();
}

// With a known length nothing is added, so the caller must have written exactly the announced
// number of bytes.
void HttpResponseWriter::end() {
    if (_finished) {
        return;
    }
    _finished = true;
    if (_chunked && _connection) {
        _connection->writeRaw("0\r\n\r\n");
    }
}

void HttpResponseWriter::closeConnection() {
    // Both flags are set so that runHandler() adds neither a 500 nor an end after this.
    _headSent = true;
    _finished = true;
    if (_connection) {
        _connection->dropConnection(false);
    }
}

void HttpResponseWriter::resetConnection() {
    _headSent = true;
    _finished = true;
    if (_connection) {
        _connection->dropConnection(true);
    }
}

qintptr HttpResponseWriter::takeOverConnection() {
    if (_headSent || !_connection) {
        return -1;
    }
    const qintptr descriptor = _connection->takeOver();
    // When takeOver() fails the flags stay as they were, so the handler can still send an ordinary
    // answer.
    if (descriptor >= 0) {
        _headSent = true;
        _finished = true;
    }
    return descriptor;
}

// ---- HttpServer ----

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options, QObject* parent)
    : QObject(parent), _handler(std::move(handler)), _options(std::move(options)) {}

HttpServer::~HttpServer() {
    close();
}

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
    // close() sets _closed, so the flag is cleared after it; otherwise runHandler() would turn
    // requests away unserved.
    close();
    _closed = false;
    _server = new DescriptorTcpServer([this](qintptr fd) { onNewConnection(fd); }, this);
    connect(_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Qt pauses accepting on a non-temporary accept error.
        Q_EMIT acceptFailed(_server->errorString());
    });
    return _server->listen(address, port);
}

void HttpServer::close() {
    _closed = true;
    if (_server) {
        _server->close();
    }
    // The set is moved out because abortConnection() can lead to connectionFinished(), which
    // erases from _connections and would disturb the loop.
    auto connections = std::move(_connections);
    _connections.clear();
    for (const auto& c : connections) {
        c->abortConnection();
    }
}

bool HttpServer::isListening() const {
    return _server && _server->isListening();
}

quint16 HttpServer::serverPort() const {
    return isListening() ? _server->serverPort() : 0;
}

QString HttpServer::errorString() const {
    return _server ? _server->errorString() : QString();
}

int HttpServer::serverErrorCode() const {
    return _server ? int(_server->serverError()) : -1;
}

bool HttpServer::listenerAlive() const {
    if (!isListening()) {
        return false;
    }
    const auto fd = _server->socketDescriptor();
    return fd >= 0 && os::isAccepting(fd);
}

void HttpServer::pauseAccepting() {
    if (_server) {
        _server->pauseAccepting();
    }
}

void HttpServer::resumeAccepting() {
    if (_server) {
        _server->resumeAccepting();
    }
}

int HttpServer::openConnectionsFrom(const QHostAddress& address) const {
    int count = 0;
    for (const auto& c : _connections) {
        // An IPv4 client may appear as a v4-mapped IPv6 address; converting makes both forms count
        // as one source.
        if (c->peerAddress().isEqual(address, QHostAddress::ConvertV4MappedToIPv4)) {
            ++count;
        }
    }
    return count;
}

void HttpServer::onNewConnection(qintptr descriptor) {
    // The source limit is tested first, so a source at its limit cannot push others out.
    // makeRoom() closes a connection as a side effect and therefore runs only when the total is
    // reached.
    if (openConnectionsFrom(os::peerOf(descriptor).first) >= _options.perSourceLimit() ||
        (int(_connections.size()) >= _options.maxConnections && !makeRoom())) {
        os::closeSocket(descriptor);
        return;
    }
    auto* socket = new StreamSocket(descriptor);
    // Deletion is deferred because the last reference can go while one of the connection's own
    // methods is running, as when onGone() calls connectionFinished().
    std::shared_ptr<HttpConnection> connection(new HttpConnection(this, socket),
                                               [](HttpConnection* c) { c->deleteLater(); });
    // Inserted before start(), which can already end the connection and look for it in the set.
    _connections.insert(connection);
    connection->start();
}

// Refusing every newcomer while the slots are full would let whoever holds
// them open lock everyone else out.
bool HttpServer::makeRoom() {
    std::shared_ptr<HttpConnection> victim;
    for (const auto& c : _connections) {
        // The lowest count has waited longest: among 7, 12 and 9 the one with 7 is chosen.
        if (c->givesWayToNewcomers() && (!victim || c->waitingSince() < victim->waitingSince())) {
            victim = c;
        }
    }
    if (!victim) {
        return false;
    }
    // `victim` keeps the object alive through the abort, which may already have erased it from the
    // set; the erase below then finds nothing.
    victim->abortConnection();
    // A handler still running keeps the connection object, not its slot.
    _connections.erase(victim);
    return true;
}

void HttpServer::connectionFinished(HttpConnection* connection) {
    for (auto it = _connections.begin(); it != _connections.end(); ++it) {
        if (it->get() == connection) {
            _connections.erase(it);
            return;
        }
    }
}

}  // namespace kovra::http
