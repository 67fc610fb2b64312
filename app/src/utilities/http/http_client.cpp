#include "utilities/http/http_client.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/http/socket_failure.h"
#include "utilities/wakeup.h"

namespace kovra::http {

namespace {
constexpr int kPollMs = int(kCancelPollMs);
}  // namespace

struct HttpClient::Parser : HttpResponseParser {};

HttpClient::HttpClient(CancelCheck cancelCheck)
    : _cancelCheck(std::move(cancelCheck)),
      _socket(new QTcpSocket(this)),
      _wake(std::make_unique<Wakeup>()),
      _parser(std::make_unique<Parser>()) {
    // Every peer is on the local network. Asking the system for a proxy took
    // half the sender's CPU per connection (a full scan of the services
    // database on each lookup).
    _socket->setProxy(QNetworkProxy::NoProxy);
    auto notify = [this]() { _wake->notify(); };
    connect(_socket, &QTcpSocket::connected, this, notify);
    connect(_socket, &QTcpSocket::readyRead, this, [this]() {
        feedResponse();
        _wake->notify();
    });
    connect(_socket, &QTcpSocket::bytesWritten, this, notify);
    connect(_socket, &QTcpSocket::disconnected, this, notify);
    connect(_socket, &QTcpSocket::errorOccurred, this, notify);
}

HttpClient::~HttpClient() {
    _socket->abort();
}

void HttpClient::abort() {
    _socket->abort();
}

void HttpClient::checkCancel() {
    if (_cancelCheck) {
        try {
            _cancelCheck();
        } catch (...) {
            abort();
            throw;
        }
    }
}

QString HttpClient::socketError() const {
    return _socket->errorString();
}

void HttpClient::feedResponse() {
    // Read until the kernel has nothing more: an unbuffered socket tells of
    // new data (or the end) only once until it is read, and its end shows
    // only as a failed read.
    char buffer[16 * 1024];
    while (_socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 got = _socket->read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        _parser->feed(buffer, size_t(got));
    }
}

QCoro::Task<void> HttpClient::connectTo(const QString& host, quint16 port, int connectTimeoutMs) {
    _host = host.toUtf8();
    if (port != 80) {
        _host += ':' + QByteArray::number(port);
    }
    QHostAddress address;
    constexpr auto mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    if (address.setAddress(host)) {
        _socket->connectToHost(address, port, mode);
    } else {
        _socket->connectToHost(host, port, mode);
    }
    QElapsedTimer elapsed;
    elapsed.start();
    while (_socket->state() != QAbstractSocket::ConnectedState) {
        checkCancel();
        if (_socket->state() == QAbstractSocket::UnconnectedState) {
            throw SocketException(socketError(), socketFailureOf(_socket->error()));
        }
        const qint64 left = connectTimeoutMs - elapsed.elapsed();
        if (left <= 0) {
            abort();
            throw TimeoutException(QStringLiteral("Connection timed out after %1 ms").arg(connectTimeoutMs));
        }
        co_await _wake->wait(int(std::min<qint64>(left, kPollMs)));
    }
}

void HttpClient::sendHead(const QByteArray& method, const QByteArray& target, const HttpHeaders& headers,
                          qint64 contentLength) {
    _chunked = contentLength < 0;
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + _host + "\r\n";
    appendHeaderLines(head, headers, contentLength);
    head += "Connection: close\r\n\r\n";
    _socket->write(head);
}

// The socket is unbuffered: a piece goes straight to the kernel, and only
// what the kernel did not take waits in the socket's own buffer. The next
// piece waits until that rest is gone, so pieces are never copied.
QCoro::Task<bool> HttpClient::_waitToWrite(int stallTimeoutMs) {
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    qint64 backlog = _socket->bytesToWrite();
    while (_socket->bytesToWrite() > 0) {
        checkCancel();
        if (_parser->complete) {
            co_return false;
        }
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            throw SocketException(socketError(), socketFailureOf(_socket->error()));
        }
        if (_socket->bytesToWrite() < backlog) {
            backlog = _socket->bytesToWrite();
            sinceProgress.restart();
        }
        const qint64 left = stallTimeoutMs - sinceProgress.elapsed();
        if (left <= 0) {
            abort();
            throw TimeoutException(QStringLiteral("Upload stalled for %1 ms").arg(stallTimeoutMs));
        }
        co_await _wake->wait(int(std::min<qint64>(left, kPollMs)));
    }
    checkCancel();
    if (_parser->complete) {
        co_return false;
    }
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        throw SocketException(socketError(), socketFailureOf(_socket->error()));
    }
    co_return true;
}

QCoro::Task<bool> HttpClient::writeBody(QByteArray data, int stallTimeoutMs) {
    if (!co_await _waitToWrite(stallTimeoutMs)) {
        co_return false;
    }
    if (!data.isEmpty()) {
        if (_chunked) {
            _socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        } else {
            _socket->write(data);
        }
    }
    co_return true;
}

QCoro::Task<bool> HttpClient::writeFramedBody(QByteArray& piece, int stallTimeoutMs) {
    const qsizetype length = piece.size() - kFrameHead - kFrameTail;
    if (length < 0) {
        throw StateError(QStringLiteral("body piece without framing room"));
    }
    if (!co_await _waitToWrite(stallTimeoutMs)) {
        co_return false;
    }
    if (length == 0) {
        co_return true;  // an empty chunk would end a chunked body
    }
    if (!_chunked) {
        _socket->write(piece.constData() + kFrameHead, length);
        co_return true;
    }
    const QByteArray sizeLine = QByteArray::number(length, 16) + "\r\n";
    const qsizetype start = kFrameHead - sizeLine.size();
    char* out = piece.data();
    memcpy(out + start, sizeLine.constData(), size_t(sizeLine.size()));
    memcpy(out + kFrameHead + length, "\r\n", 2);
    _socket->write(out + start, piece.size() - start);
    co_return true;
}

void HttpClient::endBody() {
    if (_chunked) {
        _socket->write("0\r\n\r\n");
    }
}

QCoro::Task<HttpClientResponse> HttpClient::readResponse(int responseTimeoutMs, qint64 maxBodyBytes) {
    _parser->maxBody = maxBodyBytes;
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        feedResponse();
        if (_parser->complete) {
            HttpClientResponse response = std::move(_parser->response);
            co_return response;
        }
        if (_parser->failed) {
            abort();
            throw HttpClientException(_parser->tooLarge ? QStringLiteral("HTTP response body too large")
                                                        : QStringLiteral("Malformed HTTP response"));
        }
        checkCancel();
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            // An answer delimited by the end of the connection.
            _parser->feed(nullptr, 0);
            if (_parser->complete) {
                HttpClientResponse response = std::move(_parser->response);
                co_return response;
            }
            const QAbstractSocket::SocketError error = _socket->error();
            if (error == QAbstractSocket::RemoteHostClosedError ||
                error == QAbstractSocket::UnknownSocketError) {
                throw SocketException(QStringLiteral("Connection closed before full header was received"),
                                      SocketFailure::closed);
            }
            throw SocketException(socketError(), socketFailureOf(error));
        }
        int wait = kPollMs;
        if (responseTimeoutMs >= 0) {
            const qint64 left = responseTimeoutMs - elapsed.elapsed();
            if (left <= 0) {
                abort();
                throw TimeoutException(QStringLiteral("No answer within %1 ms").arg(responseTimeoutMs));
            }
            wait = int(std::min<qint64>(left, kPollMs));
        }
        co_await _wake->wait(wait);
    }
}

QCoro::Task<HttpClientResponse> HttpClient::request(const QString& host, quint16 port, QByteArray method,
                                                    QByteArray target, HttpHeaders headers, QByteArray body,
                                                    int connectTimeoutMs, int responseTimeoutMs,
                                                    CancelCheck cancelCheck) {
    HttpClient client(std::move(cancelCheck));
    co_await client.connectTo(host, port, connectTimeoutMs);
    client.sendHead(method, target, headers, body.size());
    co_await client.writeBody(body);
    co_return co_await client.readResponse(responseTimeoutMs);
}

}  // namespace kovra::http
