#pragma once

#include <QByteArray>
#include <memory>

#include "utilities/http/http_request_parser.h"

namespace kovra::http {

struct HttpClientResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
};

// Incremental parser of one HTTP/1.1 answer over http-parser. It stops at the
// end of the answer; bytes after it are left unused (feed() says how many it
// took). Parsing fails on malformed input, on a head above kMaxHeaderBytes and
// on a body above maxBody (tooLarge; the body then holds its first maxBody
// bytes).
struct HttpResponseParser {
    HttpResponseParser();
    ~HttpResponseParser();
    HttpResponseParser(const HttpResponseParser&) = delete;
    HttpResponseParser& operator=(const HttpResponseParser&) = delete;

    // Returns the bytes used. feed(nullptr, 0) tells of the end of the
    // connection, which completes an answer delimited by it.
    size_t feed(const char* data, size_t len);
    // Bytes of a body of known length still to come; 0 otherwise (no head
    // yet, chunked, delimited by the end of the connection, or complete).
    qint64 bodyBytesLeft() const;
    // Parses `len` body bytes the caller has already put at `offset` in
    // response.body, so that a body of known length is read in place.
    size_t feedInPlace(qsizetype offset, size_t len);

    HttpClientResponse response;
    bool headComplete = false;
    bool complete = false;
    bool failed = false;
    bool tooLarge = false;
    // Whether the connection may carry another request after this answer.
    bool keepAlive = false;
    // The announced Content-Length; -1 when the body is framed otherwise.
    qint64 contentLength = -1;
    qint64 maxBody = 1024 * 1024;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace kovra::http
