/*
 * Parses one HTTP answer with http-parser and stores the result straight in the owner's public
 * members. feed() and feedInPlace() both run through Impl::execute(), whose callbacks fill the
 * headers, then the head flags, then the body, and last set complete. Once complete or failed is
 * set, further calls use no bytes, so each answer needs its own parser object.
 */
#include "utilities/http/http_response_parser.h"

#include <http_parser.h>

namespace kovra::http {

struct HttpResponseParser::Impl {
    explicit Impl(HttpResponseParser& owner) : owner(owner) {
        http_parser_init(&parser, HTTP_RESPONSE);
        parser.data = this;
        http_parser_settings_init(&settings);
        settings.on_header_field = [](http_parser* p, const char* at, size_t len) {
            auto& d = *static_cast<Impl*>(p->data);
            if (d.lastWasValue) {
                d.owner.response.headers.append({d.field, d.value});
                d.field.clear();
                d.value.clear();
                d.lastWasValue = false;
            }
            d.field.append(at, qsizetype(len));
            return d.countHead(len);
        };
        settings.on_header_value = [](http_parser* p, const char* at, size_t len) {
            auto& d = *static_cast<Impl*>(p->data);
            d.value.append(at, qsizetype(len));
            d.lastWasValue = true;
            return d.countHead(len);
        };
        settings.on_headers_complete = [](http_parser* p) {
            auto& d = *static_cast<Impl*>(p->data);
            HttpResponseParser& o = d.owner;
            if (d.lastWasValue) {
                o.response.headers.append({d.field, d.value});
            }
            o.response.status = int(p->status_code);
            o.headComplete = true;
            o.keepAlive = http_should_keep_alive(p) != 0;
            const bool chunked = (p->flags & F_CHUNKED) != 0;
            // http-parser leaves content_length at ULLONG_MAX when no length was announced; then,
            // as for chunked coding, contentLength keeps its -1.
            if (!chunked && p->content_length != ULLONG_MAX) {
                o.contentLength = qint64(p->content_length);
            }
            return 0;
        };
        settings.on_body = [](http_parser* p, const char* at, size_t len) {
            auto& d = *static_cast<Impl*>(p->data);
            HttpResponseParser& o = d.owner;
            // With maxBody 1000, 900 bytes seen and 300 arriving, room and taken are 100; that is
            // less than 300, so the answer fails as too large. Exactly maxBody bytes pass. The
            // truncate matters for in-place input, where the excess already lies in the body.
            const qint64 room = o.maxBody - d.bodySeen;
            const qint64 taken = std::min<qint64>(qint64(len), std::max<qint64>(room, 0));
            if (!d.inPlace) {
                o.response.body.append(at, qsizetype(taken));
            }
            d.bodySeen += taken;
            if (taken < qint64(len)) {
                o.response.body.truncate(qsizetype(o.maxBody));
                o.tooLarge = true;
                return 1;
            }
            return 0;
        };
        settings.on_message_complete = [](http_parser* p) {
            auto& d = *static_cast<Impl*>(p->data);
            d.owner.complete = true;
            http_parser_pause(p, 1);
            return 0;
        };
    }

    int countHead(size_t len) {
        headBytes += qsizetype(len);
        return headBytes > kMaxHeaderBytes ? 1 : 0;
    }

    size_t execute(const char* data, size_t len) {
        if (owner.complete || owner.failed) {
            return 0;
        }
        const size_t used = http_parser_execute(&parser, &settings, data, len);
        const auto err = HTTP_PARSER_ERRNO(&parser);
        // A pause is the normal end of an answer. When the connection ends inside a head or a body
        // of known length, http-parser reports an error; before the first byte it does not, and
        // neither complete nor failed gets set.
        if (err != HPE_OK && err != HPE_PAUSED) {
            owner.failed = true;
        }
        return used;
    }

    HttpResponseParser& owner;
    http_parser parser;
    http_parser_settings settings;
    QByteArray field;
    QByteArray value;
    bool lastWasValue = false;
    bool inPlace = false;
    qsizetype headBytes = 0;
    qint64 bodySeen = 0;
};

HttpResponseParser::HttpResponseParser() : _impl(std::make_unique<Impl>(*this)) {}

HttpResponseParser::~HttpResponseParser() = default;

size_t HttpResponseParser::feed(const char* data, size_t len) {
    return _impl->execute(data, len);
}

qint64 HttpResponseParser::bodyBytesLeft() const {
    if (!headComplete || complete || failed || contentLength < 0) {
        return 0;
    }
    // http-parser counts content_length down as body bytes pass through it, so after the head it
    // holds the remainder.
    return qint64(_impl->parser.content_length);
}

size_t HttpResponseParser::feedInPlace(qsizetype offset, size_t len) {
    // While this is set, on_body counts the bytes but does not append them, as they already lie in
    // response.body.
    _impl->inPlace = true;
    const size_t used = _impl->execute(response.body.constData() + offset, len);
    _impl->inPlace = false;
    return used;
}

}  // namespace kovra::http
