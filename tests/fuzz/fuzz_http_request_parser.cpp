// Feeds arbitrary bytes to the request parser, once whole and once in pieces
// chosen by the input, and requires the same requests, bodies and verdict.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utilities/http/http_request_parser.h"

using kovra::http::HttpRequestHead;
using kovra::http::HttpRequestParser;

namespace {

struct Trace {
    std::string events;
    std::string body;
    int failed = 0;
};

Trace parse(const uint8_t* data, size_t size, size_t step) {
    Trace t;
    HttpRequestParser parser(HttpRequestParser::Events{
        [&](HttpRequestHead h) {
            if (h.target.size() > kovra::http::kMaxHeaderBytes) {
                abort();
            }
            t.events += "H" + h.method.toStdString() + " " + h.target.toStdString() + ";";
            for (const auto& [k, v] : h.headers) {
                t.events += k.toStdString() + "=" + v.toStdString() + ";";
            }
        },
        [&](const char* d, size_t n) { t.body.append(d, n); },
        [&]() {
            t.events += "B" + std::to_string(t.body.size()) + ":" + t.body + "C;";
            t.body.clear();
        }});
    size_t at = 0;
    while (at < size && !parser.hasFailed()) {
        const size_t n = std::min(step, size - at);
        size_t used = parser.feed(reinterpret_cast<const char*>(data) + at, n);
        if (used > n) {
            abort();
        }
        at += used;
        if (parser.isPaused()) {
            parser.resume();
            if (parser.isPaused()) {
                break;  // an upgrade stays paused: the rest is not HTTP
            }
        } else if (used < n && !parser.hasFailed()) {
            break;
        }
    }
    t.failed = parser.failedStatus();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = 1 + data[0] % 17;
    const Trace whole = parse(data + 1, size - 1, size);
    const Trace pieces = parse(data + 1, size - 1, step);
    // How the bytes were cut must not change what was understood.
    if (whole.events != pieces.events || whole.body != pieces.body || whole.failed != pieces.failed) {
        abort();
    }
    return 0;
}
