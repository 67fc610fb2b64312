#include "utilities/http/port_bound_http_server.h"

#include <QDateTime>
#include <QPointer>

#include "utilities/errors.h"
#include "utilities/http/http_client.h"
#include "utilities/logging.h"

namespace kovra::http {

namespace {
// Waits before accepting again after the kernel refused a connection (out of
// descriptors and the like): rebinding would only drop every transfer.
constexpr int kAcceptBackoffMs[] = {1000, 5000, 15000, 30000};
constexpr qint64 kAcceptBackoffResetMs = 60'000;
}  // namespace

PortBoundHttpServer::PortBoundHttpServer(quint16 basePort, int portCount, QString label, HttpHandler handler,
                                         std::function<void()> rebindHook, HttpServerOptions options)
    : _basePort(basePort),
      _portCount(portCount),
      _label(std::move(label)),
      _handler(std::move(handler)),
      _rebindHook(std::move(rebindHook)),
      _options(std::move(options)) {
    _options.label = _label;
    _acceptRetry.setSingleShot(true);
    connect(&_acceptRetry, &QTimer::timeout, this, [this]() {
        if (_server) {
            _server->resumeAccepting();
        }
    });
}

PortBoundHttpServer::~PortBoundHttpServer() = default;

bool PortBoundHttpServer::isListening() const {
    return _server && _server->isListening();
}

void PortBoundHttpServer::start() {
    if (isListening()) {
        return;
    }
    const int last = _basePort + _portCount - 1;
    for (int p = _basePort; p <= last; ++p) {
        auto server = std::make_unique<HttpServer>(
            [this](HttpRequest& rq, HttpResponseWriter& rs) { return serve(rq, rs); }, _options);
        if (server->listen(QHostAddress::AnyIPv4, quint16(p))) {
            connect(server.get(), &HttpServer::acceptFailed, this,
                    [this](const QString& error) { onAcceptFailed(error); });
            _server = std::move(server);
            _port = quint16(p);
            xPrint(QStringLiteral("%1: listening on port %2").arg(_label).arg(p));
            return;
        }
        xPrint(QStringLiteral("%1: port %2 in use, trying %3").arg(_label).arg(p).arg(p + 1));
    }
    _port = 0;
    throw SocketException(
        QStringLiteral("%1: no available port in %2-%3").arg(_label).arg(_basePort).arg(last));
}

void PortBoundHttpServer::rebind() {
    if (_rebindHook) {
        _rebindHook();
    }
    _acceptRetry.stop();
    if (_server) {
        _server->close();
        // Deleted from the event loop: a handler may be what called us.
        _server.release()->deleteLater();
    }
    _port = 0;
    start();
}

void PortBoundHttpServer::onAcceptFailed(const QString& error) {
    if (!_server || !_server->listenerAlive()) {
        xPrint(QStringLiteral("%1: error: %2 - rebinding").arg(_label, error));
        try {
            rebind();
        } catch (const std::exception& e) {
            xPrint(QStringLiteral("%1: error: %2").arg(_label, errorText(e)));
        }
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - _lastAcceptErrorMs > kAcceptBackoffResetMs) {
        _acceptBackoffStep = 0;
    }
    _lastAcceptErrorMs = now;
    const int steps = int(std::size(kAcceptBackoffMs));
    const int delay = kAcceptBackoffMs[std::min(_acceptBackoffStep, steps - 1)];
    _acceptBackoffStep = std::min(_acceptBackoffStep + 1, steps - 1);
    xPrint(QStringLiteral("%1: error: %2 - accepting again in %3 ms").arg(_label, error).arg(delay));
    _server->pauseAccepting();
    _acceptRetry.start(delay);
}

QCoro::Task<void> PortBoundHttpServer::serve(HttpRequest& request, HttpResponseWriter& response) {
    if (request.path == "/health") {
        if (request.method == "GET") {
            response.send(200);
        } else {
            response.send(404);
        }
        co_return;
    }
    if (!_handler) {
        response.send(404);
        co_return;
    }
    co_await _handler(request, response);
}

QCoro::Task<void> PortBoundHttpServer::ensureHealthy() {
    if (!isListening() || _port == 0) {
        xPrint(QStringLiteral("%1: health check found server stopped; starting").arg(_label));
        start();
        co_return;
    }
    bool healthy = false;
    // The server may be torn down while its own check waits for the answer.
    QPointer<PortBoundHttpServer> alive(this);
    const QString label = _label;
    try {
        const QString host = QStringLiteral("127.0.0.1");
        const QByteArray method = "GET";
        const QByteArray target = "/health";
        const HttpHeaders noHeaders;
        const QByteArray noBody;
        const HttpClientResponse answer = co_await HttpClient::request(
            host, _port, method, target, noHeaders, noBody, _healthTimeoutMs, _healthTimeoutMs);
        if (answer.status == 200) {
            healthy = true;
        } else {
            xPrint(QStringLiteral("%1: health check returned %2").arg(label).arg(answer.status));
        }
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("%1: health check failed: %2").arg(label, errorText(e)));
    }
    if (healthy || !alive) {
        co_return;
    }
    xPrint(QStringLiteral("%1: rebinding after failed health check").arg(_label));
    rebind();
}

}  // namespace kovra::http
