#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "utilities/http/http_response_parser.h"

class QTcpSocket;

namespace kovra {
class Wakeup;
}

namespace kovra::http {

// One HTTP/1.1 exchange over its own TCP connection, built for streaming
// uploads: a connect time-out of its own, a request body written piece by
// piece with back-pressure (a piece is taken only when the socket has sent
// most of the previous ones), a time-out for the answer counted from the end
// of the body, and a cancel check polled at least every 250 ms during every
// wait. The connection is closed when the object goes away. Connections go
// direct, never through a proxy: the peers are on the local network.
class HttpClient : public QObject {
public:
    // Called during waits; throws to abandon the exchange (the connection is
    // aborted first, so the server sees a cut body).
    using CancelCheck = std::function<void()>;

    explicit HttpClient(CancelCheck cancelCheck = {});
    ~HttpClient() override;

    // Fails with TimeoutException after connectTimeoutMs, or SocketException
    // with the socket's error text (e.g. "Connection refused").
    QCoro::Task<void> connectTo(const QString& host, quint16 port, int connectTimeoutMs);
    // contentLength < 0: chunked transfer coding.
    void sendHead(const QByteArray& method, const QByteArray& target, const HttpHeaders& headers,
                  qint64 contentLength);
    // Returns false when the server already answered (stop sending and read
    // the answer). stallTimeoutMs bounds a wait with no byte leaving.
    QCoro::Task<bool> writeBody(QByteArray data, int stallTimeoutMs = 60'000);
    // Room a caller leaves around a body piece it builds itself, so that the
    // piece is framed in place and leaves in one system call.
    static constexpr qsizetype kFrameHead = 10;  // the longest chunk-size line
    static constexpr qsizetype kFrameTail = 2;
    // `piece` is kFrameHead bytes of room, the data, then kFrameTail bytes of
    // room; otherwise as writeBody. The socket keeps no reference to it, so
    // the caller may fill it again afterwards.
    QCoro::Task<bool> writeFramedBody(QByteArray& piece, int stallTimeoutMs = 60'000);
    void endBody();
    // responseTimeoutMs < 0 waits without a limit (still cancellable).
    QCoro::Task<HttpClientResponse> readResponse(int responseTimeoutMs, qint64 maxBodyBytes = 1024 * 1024);
    void abort();

    // One whole request with a small body.
    static QCoro::Task<HttpClientResponse> request(const QString& host, quint16 port, QByteArray method,
                                                   QByteArray target, HttpHeaders headers, QByteArray body,
                                                   int connectTimeoutMs, int responseTimeoutMs,
                                                   CancelCheck cancelCheck = {});

private:
    struct Parser;
    void feedResponse();
    QCoro::Task<bool> _waitToWrite(int stallTimeoutMs);
    void checkCancel();
    QString socketError() const;

    CancelCheck _cancelCheck;
    QTcpSocket* _socket;
    std::unique_ptr<Wakeup> _wake;
    std::unique_ptr<Parser> _parser;
    QByteArray _host;
    bool _chunked = false;
};

}  // namespace kovra::http
