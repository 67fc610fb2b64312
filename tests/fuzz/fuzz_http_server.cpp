// Feeds bytes to the HTTP server through a real loopback connection, so its
// connection handling runs as a client drives it: the parser wrapper, the
// head limit, chunked bodies, pipelining, keep-alive, 100-continue, early
// answers, back-pressure and handler failures. The routes use the request
// and answer API the ways the servers' handlers do; what comes back must be
// well-framed answers, and the connection must end once the client is done.
//
// The first byte says how the rest is sent: the piece size (fuzz::pieceSize)
// and, in bit 6, a half-close at once instead of after the server went quiet.
#include <cstdint>

#include "fuzz_support.h"
#include "utilities/errors.h"
#include "utilities/http/http_server.h"

using namespace kovra;
using namespace kovra::http;

namespace {

constexpr qint64 kBodyLimit = 2048;

QCoro::Task<void> route(HttpRequest& rq, HttpResponseWriter& rs) {
    const QByteArray& path = rq.path;
    if (path == "/all") {
        const QByteArray body = co_await rq.readAll(kBodyLimit);
        rs.send(200, rq.method + ' ' + rq.header("x-echo") + ' ' + QByteArray::number(body.size()),
                "text/plain");
    } else if (path == "/stream") {
        const QString name = rq.queryParameter(QStringLiteral("name")).value_or(QString());
        rs.writeHead(200, {{"X-Name", name.toUtf8().toPercentEncoding()}}, -1);
        while (auto piece = co_await rq.readChunk()) {
            co_await rs.write(*piece);
        }
        rs.end();
    } else if (path == "/early") {
        rs.send(202);
    } else if (path == "/some") {
        const auto piece = co_await rq.readChunk();
        rs.send(200, piece.value_or(QByteArray()).left(64));
    } else if (path == "/discard") {
        const bool whole = co_await rq.discardBody(64);
        rs.send(whole ? 200 : 413);
    } else if (path == "/fail") {
        co_await rq.readChunk();
        throw StateError(QStringLiteral("handler failed before answering"));
    } else if (path == "/fail-late") {
        rs.writeHead(200, {}, -1);
        co_await rs.write("partial");
        throw StateError(QStringLiteral("handler failed while answering"));
    } else if (path == "/gone") {
        bool called = false;
        rq.onClientGone([&called]() { called = true; });
        const bool whole = co_await rq.discardBody(1 << 20);
        rs.send(whole && !called && !rq.isClientGone() ? 200 : 400);
    } else {
        rs.send(404);
    }
}

HttpServer& server() {
    // A small body buffer, so the few KiB of an input reach back-pressure.
    static HttpServer* s = [] {
        auto* created = new HttpServer(route, HttpServerOptions{QStringLiteral("Fuzz"), 4, 60'000, 512});
        if (!created->listen(QHostAddress::LocalHost, 0)) {
            fuzz::harnessFailure("cannot listen on loopback");
        }
        return created;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::makeApplication();
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const fuzz::SocketInput input = fuzz::socketInput(data, size);

    HttpServer& s = server();
    {
        fuzz::LoopbackClient client(s.serverPort());
        client.writeInPieces(input.bytes, input.length, input.step);
        if (!input.closeAtOnce) {
            fuzz::runUntilQuiet([&client]() { return client.readsMore(); });
        }
        client.shutdownWrite();
        fuzz::runUntil([&]() { return client.read() && s.openConnections() == 0; });
        if (qEnvironmentVariableIsSet("KOVRA_FUZZ_TRACE")) {
            std::fprintf(stderr, "%s\n", client.received().constData());
        }
        fuzz::checkedAnswers(client.received());
    }
    fuzz::flushDeferredDeletes();
    return 0;
}
