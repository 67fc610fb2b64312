/*
 * Turns raw request bytes into a head, body pieces and an end-of-message call by driving
 * http-parser through callbacks that find their state in parser.data. Bytes go from feed() into
 * http_parser_execute(); the callbacks join split fragments in Impl and pass finished results to
 * the Events functions. The end of a message sets _paused, after which feed() takes nothing until
 * resume(). A failure is final, since _failedStatus is not cleared again.
 */
#include "utilities/http/http_request_parser.h"

#include <http_parser.h>

namespace kovra::http {

struct HttpRequestParser::Impl {
    HttpRequestParser* owner;
    http_parser parser;
    http_parser_settings settings;
    HttpRequestHead head;
    QByteArray field;
    QByteArray value;
    bool lastWasValue = false;
    qsizetype headBytes = 0;

    static Impl& of(http_parser* p) { return *static_cast<Impl*>(p->data); }

    // Counts target, header name and header value bytes, not separators. Exactly 16384 passes and
    // 16385 fails. The false result becomes a nonzero callback return, which stops http-parser,
    // and feed() keeps the 431 set here.
    bool countHead(size_t len) {
        headBytes += qsizetype(len);
        if (headBytes > kMaxHeaderBytes) {
            owner->_failedStatus = 431;
            return false;
        }
        return true;
    }

    // http-parser may deliver a name or value in several fragments, so a pair is finished when the
    // next name starts or the head ends. With nothing collected, nothing is appended.
    void flushHeader() {
        if (!field.isEmpty() || lastWasValue) {
            head.headers.append({field, value});
        }
        field.clear();
        value.clear();
        lastWasValue = false;
    }

    void reset() {
        head = HttpRequestHead{};
        field.clear();
        value.clear();
        lastWasValue = false;
        headBytes = 0;
    }
};

HttpRequestParser::HttpRequestParser(Events events)
    : _impl(std::make_unique<Impl>()), _events(std::move(events)) {
    _impl->owner = this;
    http_parser_init(&_impl->parser, HTTP_REQUEST);
    // Lambdas used as C function pointers cannot capture, so this pointer is their way back. It
    // stays valid because Impl lives on the heap.
    _impl->parser.data = _impl.get();
    http_parser_settings& s = _impl->settings;
    http_parser_settings_init(&s);
    s.on_message_begin = [](http_parser* p) {
        Impl& d = Impl::of(p);
        d.reset();
        d.owner->_inMessage = true;
        return 0;
    };
    s.on_url = [](http_parser* p, const char* at, size_t len) {
        Impl& d = Impl::of(p);
        if (!d.countHead(len)) {
            return 1;
        }
        d.head.target.append(at, qsizetype(len));
        return 0;
    };
    s.on_header_field = [](http_parser* p, const char* at, size_t len) {
        Impl& d = Impl::of(p);
        if (!d.countHead(len)) {
            return 1;
        }
        if (d.lastWasValue) {
            d.flushHeader();
        }
        d.field.append(at, qsizetype(len));
        return 0;
    };
    s.on_header_value = [](http_parser* p, const char* at, size_t len) {
        Impl& d = Impl::of(p);
        if (!d.countHead(len)) {
            return 1;
        }
        d.value.append(at, qsizetype(len));
        d.lastWasValue = true;
        return 0;
    };
    s.on_headers_complete = [](http_parser* p) {
        Impl& d = Impl::of(p);
        d.flushHeader();
        d.head.method = http_method_str(static_cast<http_method>(p->method));
        d.head.keepAlive = http_should_keep_alive(p) != 0;
        d.head.upgrade = p->upgrade != 0;
        if (d.owner->_events.onHead) {
            d.owner->_events.onHead(std::move(d.head));
        }
        // Trailer fields after a chunked body reach the same header callbacks; they gather in this
        // fresh head and are dropped by reset() when the next message begins.
        d.head = HttpRequestHead{};
        return 0;
    };
    s.on_body = [](http_parser* p, const char* at, size_t len) {
        Impl& d = Impl::of(p);
        if (len > 0 && d.owner->_events.onBody) {
            d.owner->_events.onBody(at, len);
        }
        return 0;
    };
    s.on_message_complete = [](http_parser* p) {
        Impl& d = Impl::of(p);
        d.owner->_inMessage = false;
        d.owner->_paused = true;
        // Pausing makes http_parser_execute() return right after this message, so the used count
        // ends at its last byte and pipelined bytes stay with the caller.
        http_parser_pause(p, 1);
        if (d.owner->_events.onComplete) {
            d.owner->_events.onComplete();
        }
        return 0;
    };
}

HttpRequestParser::~HttpRequestParser() = default;

size_t HttpRequestParser::feed(const char* data, size_t len) {
    if (_paused || hasFailed() || len == 0) {
        return 0;
    }
    const size_t used = http_parser_execute(&_impl->parser, &_impl->settings, data, len);
    const auto err = HTTP_PARSER_ERRNO(&_impl->parser);
    if (err == HPE_PAUSED) {
        return used;
    }
    if (err != HPE_OK) {
        if (_failedStatus == 0) {
            _failedStatus = 400;
        }
        return used;
    }
    if (_impl->parser.upgrade && !_inMessage) {
        // Upgrades are not served here; the connection ends after the answer.
        // A request offering one still has its body read to the end.
        _paused = true;
        return used;
    }
    return used;
}

void HttpRequestParser::feedEof() {
    if (_paused || hasFailed()) {
        return;
    }
    // A zero length tells http-parser that the input ended, which is an error in the middle of a
    // request but not between two.
    http_parser_execute(&_impl->parser, &_impl->settings, nullptr, 0);
    const auto err = HTTP_PARSER_ERRNO(&_impl->parser);
    if (err != HPE_OK && err != HPE_PAUSED && _inMessage) {
        _failedStatus = 400;
    }
}

void HttpRequestParser::resume() {
    // After an upgrade request the parser stays paused, since the bytes that follow may belong to
    // another protocol.
    if (_paused && !_impl->parser.upgrade) {
        _paused = false;
        http_parser_pause(&_impl->parser, 0);
    }
}

// `present` separates a missing header from one with an empty value, as both return an empty
// array.
QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name, bool* present) {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            if (present) {
                *present = true;
            }
            return value;
        }
    }
    if (present) {
        *present = false;
    }
    return {};
}

// The blank line that ends the head is left to the caller, which may add more lines first.
void appendHeaderLines(QByteArray& head, const HttpHeaders& headers, qint64 contentLength) {
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    if (contentLength < 0) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    }
}

}  // namespace kovra::http
