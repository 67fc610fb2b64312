#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <functional>
#include <memory>

namespace kovra::http {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

inline constexpr int kMaxHeaderBytes = 16 * 1024;

// Appends the header lines and the body framing shared by requests and
// responses: Content-Length when the length is known, else chunked coding.
void appendHeaderLines(QByteArray& head, const HttpHeaders& headers, qint64 contentLength);

// The head of one request as it came off the wire.
struct HttpRequestHead {
    QByteArray method;  // "GET", "POST", ...
    QByteArray target;  // the raw request target, path and query
    HttpHeaders headers;
    bool keepAlive = false;
    bool upgrade = false;
};

// Incremental HTTP/1.1 request parser over http-parser. It stops after each
// complete message so the connection can finish its answer before the next
// pipelined request is looked at; resume() goes on with the next one.
class HttpRequestParser {
public:
    struct Events {
        std::function<void(HttpRequestHead)> onHead;
        std::function<void(const char*, size_t)> onBody;
        std::function<void()> onComplete;
    };

    explicit HttpRequestParser(Events events);
    ~HttpRequestParser();
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Parses as much of `data` as it can and returns how many bytes it used:
    // less than len when a message completed (the rest belongs to the next
    // one) or on an error.
    size_t feed(const char* data, size_t len);
    // The peer closed its side: a message in progress can no longer end.
    void feedEof();
    void resume();

    bool isPaused() const { return _paused; }
    bool hasFailed() const { return _failedStatus != 0; }
    // 400 for malformed input, 431 for a head above kMaxHeaderBytes.
    int failedStatus() const { return _failedStatus; }
    // True between the first byte of a request and its completion.
    bool isInMessage() const { return _inMessage; }

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    Events _events;
    bool _paused = false;
    bool _inMessage = false;
    int _failedStatus = 0;
    friend struct Impl;
};

// Case-insensitive lookup of a header value (the first one given).
QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name, bool* present = nullptr);

}  // namespace kovra::http
