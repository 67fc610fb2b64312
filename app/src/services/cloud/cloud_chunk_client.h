#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <memory>

#include "services/cloud/cloud_http_types.h"

namespace kovra {

// The transport of the chunk routes: HTTP/1.1 on sockets of its own, because
// the platform client neither turns Nagle off nor hands a body to the kernel
// in one piece, which held uploads to a fraction of the link. Per request:
//  - a kept-alive connection to the base address is reused when the pool has
//    a healthy one (the server did not close it, nothing arrived on it while
//    idle, idle for less than kIdleLimitMs), else a new one is made: TCP with
//    Nagle off, TLS with the system's CA set for https;
//  - head and body go to the kernel in one call where it takes them;
//  - exactly one attempt: a failure is raised, never retried, and the
//    connection it happened on is closed, never pooled.
// Limits and failures are those of KovraHttpClient for chunk routes: the
// connect limit (SocketException), no head limit, the inactivity limit
// (TimeoutException), the answer bound (FormatException for a success, an
// error answer is cut there), a body shorter than announced or a connection
// that ends or speaks no HTTP before the head (SocketException), an answer
// that is not readable HTTP after its head (HttpClientException). The cancel
// check is polled every kCancelPollMs and aborts the request.
class CloudChunkClient : public QObject {
public:
    // Connections open at once to the base address; more requests wait.
    static constexpr int kMaxConnections = 6;
    static constexpr int kIdleLimitMs = 4'000;

    CloudChunkClient(QUrl baseAddress, CloudHttpLimits limits, QObject* parent = nullptr);
    ~CloudChunkClient() override;

    // `headers` are sent as given, after Host; a body (none for nullopt)
    // gets its Content-Length. A status outside 200..299 is returned as it
    // is, for the caller to judge.
    QCoro::Task<CloudHttpAnswer> send(QByteArray method, QByteArray path, http::HttpHeaders headers,
                                      std::optional<QByteArray> body, qint64 maxAnswerBytes,
                                      CloudCancelCheck cancelCheck);

    // TLS settings for https (the system's defaults unless set; tests trust
    // a certificate of their own this way).
    void setSslConfiguration(const QSslConfiguration& configuration);
    bool usesTls() const;
    // Kept-alive connections waiting in the pool.
    int idleConnectionCount() const;
    // Connections made so far.
    int connectionsOpened() const;

    // The connections and the slots, shared with the requests in flight.
    struct Pool;

private:
    QUrl _baseAddress;
    CloudHttpLimits _limits;
    std::shared_ptr<Pool> _pool;
};

}  // namespace kovra
