#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "utilities/http/http_server.h"

namespace kovra::http {

// An HTTP server on the first free port of a fixed range, bound on every IPv4
// address. It answers GET /health itself, checks itself through that route
// and re-binds when the check fails or the listener dies.
class PortBoundHttpServer : public QObject {
public:
    PortBoundHttpServer(quint16 basePort, int portCount, QString label, HttpHandler handler,
                        std::function<void()> rebindHook, HttpServerOptions options = {});
    ~PortBoundHttpServer() override;

    // Nothing happens when already listening. Fails with SocketException
    // "<label>: no available port in <first>-<last>".
    void start();
    void rebind();
    QCoro::Task<void> ensureHealthy();
    bool isListening() const;
    quint16 port() const { return _port; }
    HttpServer* server() const { return _server.get(); }

    // Test seam: health check time-outs.
    void setHealthTimeoutMs(int ms) { _healthTimeoutMs = ms; }

private:
    QCoro::Task<void> serve(HttpRequest& request, HttpResponseWriter& response);
    void onAcceptFailed(const QString& error);

    quint16 _basePort;
    int _portCount;
    QString _label;
    HttpHandler _handler;
    std::function<void()> _rebindHook;
    HttpServerOptions _options;
    std::unique_ptr<HttpServer> _server;
    quint16 _port = 0;
    int _healthTimeoutMs = 1000;
    QTimer _acceptRetry;
    int _acceptBackoffStep = 0;
    qint64 _lastAcceptErrorMs = 0;
};

}  // namespace kovra::http
