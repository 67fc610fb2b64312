#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "raw_http_client.h"
#include "run_task.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/http/http_server.h"
#include "utilities/http/stream_socket.h"
#include "utilities/logging.h"

using namespace kovra;
using namespace kovra::http;
using kovra::test::RawHttpClient;
using kovra::test::settle;
using kovra::test::waitUntil;

namespace {

QCoro::Task<void> sleepMs(int ms) {
    return Sleeper::system().sleep(ms);
}

// Echoes what it saw: method, path, query, body size and the X-Test header.
QCoro::Task<void> echo(HttpRequest& rq, HttpResponseWriter& rs) {
    const QByteArray body = co_await rq.readAll(1 << 30);
    rs.send(200,
            rq.method + " " + rq.path + " ?" + rq.query + " " + QByteArray::number(body.size()) + " " +
                rq.header("x-test"),
            "text/plain");
}

struct Served {
    explicit Served(HttpHandler handler, HttpServerOptions options = {})
        : server(std::move(handler), options) {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    HttpServer server;
    quint16 port() const { return server.serverPort(); }
};

}  // namespace

TEST(HttpServer, ServesPipelinedRequestsInOrderOnOneConnection) {
    Served s(echo);
    RawHttpClient c;
    ASSERT_TRUE(c.connect(s.port()));
    c.send(
        "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(c.read().body, "GET /a ?x=1 0 one");
    EXPECT_EQ(c.read().body, "POST /b ? 5 ");
    EXPECT_EQ(c.read().body, "POST /c ? 5 ");
    // Still open for the next one.
    c.send("GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "GET /d ? 0 ");
    // A client that waits for leave to send its body gets it at once.
    c.send("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(c.read().status, 100);
    c.send("xyz");
    EXPECT_EQ(c.read().body, "POST /e ? 3 ");
    EXPECT_EQ(s.server.openConnections(), 1);
}

TEST(HttpServer, HeadLimitAndMalformedRequests) {
    Served s(echo);
    const struct {
        QByteArray request;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nX-Big: " + QByteArray(15 * 1024, 'a') + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nX-Big: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n", 431},
        {"GET /" + QByteArray(17 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"NOT HTTP AT ALL\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 500},
    };
    for (const auto& c : cases) {
        RawHttpClient client;
        ASSERT_TRUE(client.connect(s.port()));
        client.send(c.request);
        EXPECT_EQ(client.read().status, c.status) << c.request.left(40).toStdString();
        if (c.status != 200) {
            EXPECT_TRUE(client.waitClosed());
        }
    }
}

TEST(HttpServer, StopsReadingWhileTheHandlerDoesNotConsume) {
    bool started = false;
    bool release = false;
    qint64 received = 0;
    Served s(
        [&](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
            started = true;
            while (!release) {
                co_await sleepMs(20);
            }
            while (auto piece = co_await rq.readChunk()) {
                received += piece->size();
            }
            rs.send(200);
        },
        HttpServerOptions{"Test", 32, 60'000, 64 * 1024});
    RawHttpClient c;
    ASSERT_TRUE(c.connect(s.port()));
    const qint64 size = 64 * 1024 * 1024;
    c.send("POST /big HTTP/1.1\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    c.send(QByteArray(size, 'z'));
    EXPECT_TRUE(waitUntil([&] { return started; }));
    // Nothing marks "the server has stopped reading": give a server that
    // wrongly keeps reading the time to take far more than it may.
    settle(300);
    // Only the kernel's socket buffers and a bounded read-ahead were taken.
    EXPECT_GT(c.socket().bytesToWrite(), size / 2);
    release = true;
    EXPECT_EQ(c.read(20000).status, 200);
    EXPECT_EQ(received, size);
}

TEST(HttpServer, ConnectionCapAndIdleTimeOut) {
    int started = 0;
    Served s(
        [&](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
            ++started;
            if (rq.path == "/slow") {
                co_await sleepMs(700);  // not waiting on the socket: no idle time-out
            }
            rs.send(200);
        },
        HttpServerOptions{
            .label = "Test", .maxConnections = 2, .idleTimeoutMs = 300, .maxConnectionsPerSource = 2});
    RawHttpClient a, b, extra;
    ASSERT_TRUE(a.connect(s.port()));
    ASSERT_TRUE(b.connect(s.port()));
    a.send("GET /slow HTTP/1.1\r\n\r\n");
    b.send("GET /slow HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return started == 2; }));
    extra.connect(s.port());  // over the cap, and both handlers at work: dropped at once
    EXPECT_TRUE(extra.waitClosed(2000));
    EXPECT_EQ(a.read().status, 200);
    EXPECT_EQ(b.read().status, 200);

    // b sends nothing more: closed after the idle time.
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(b.waitClosed(3000));
    EXPECT_LT(t.elapsed(), 2000);
    // A half-sent head is idle too.
    RawHttpClient c;
    ASSERT_TRUE(c.connect(s.port()));
    c.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(c.waitClosed(3000));
}

TEST(HttpServer, OneSourceHoldsAQuarterOfTheSlots) {
    Served s(
        [](HttpRequest&, HttpResponseWriter& rs) -> QCoro::Task<void> {
            rs.send(200);
            co_return;
        },
        HttpServerOptions{.label = "Test", .maxConnections = 8});
    const QHostAddress other("127.0.0.2");
    RawHttpClient a1, a2, refused;
    ASSERT_TRUE(a1.connect(s.port()));
    ASSERT_TRUE(a2.connect(s.port()));
    ASSERT_TRUE(waitUntil([&] { return s.server.openConnections() == 2; }));
    refused.connect(s.port());
    EXPECT_TRUE(refused.waitClosed(2000));

    // Another address is served meanwhile, and the held ones still are.
    RawHttpClient b;
    ASSERT_TRUE(b.connect(s.port(), other));
    b.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(b.read().status, 200);
    EXPECT_EQ(s.server.openConnectionsFrom(other), 1);
    a1.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a1.read().status, 200);

    // A slot given back can be taken again.
    a2.close();
    ASSERT_TRUE(waitUntil([&] { return s.server.openConnectionsFrom(QHostAddress::LocalHost) == 1; }));
    RawHttpClient again;
    ASSERT_TRUE(again.connect(s.port()));
    again.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.read().status, 200);
}

TEST(HttpServer, TheFirstHeadHasADeadlineLaterOnesOnlyTheIdleTime) {
    constexpr int kDeadlineMs = 300;
    Served s(
        [](HttpRequest&, HttpResponseWriter& rs) -> QCoro::Task<void> {
            rs.send(200);
            co_return;
        },
        HttpServerOptions{.label = "Test", .idleTimeoutMs = 10'000, .firstHeadTimeoutMs = kDeadlineMs});
    QElapsedTimer t;

    // Silent, and trickling a head byte by byte (which keeps the idle timer
    // from ever firing): both closed at the deadline.
    for (const bool trickle : {false, true}) {
        RawHttpClient c;
        ASSERT_TRUE(c.connect(s.port()));
        t.start();
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] { c.send("X"); });
        if (trickle) {
            c.send("GET / HTTP/1.1\r\n");
            drip.start(50);
        }
        EXPECT_TRUE(c.waitClosed(5000)) << trickle;
        EXPECT_GE(t.elapsed(), kDeadlineMs - 50) << trickle;
        EXPECT_LT(t.elapsed(), 3000) << trickle;
    }

    // A head in time: the deadline is over, and the connection kept alive
    // between requests has the idle time only.
    RawHttpClient c;
    ASSERT_TRUE(c.connect(s.port()));
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    settle(kDeadlineMs + 150);
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    EXPECT_EQ(c.socket().state(), QAbstractSocket::ConnectedState);
}

TEST(HttpServer, AFullServerClosesTheConnectionThatHasDoneLeastForANewcomer) {
    bool release = false;
    int started = 0;
    Served s(
        [&](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
            ++started;
            if (rq.path == "/kept") {
                rq.keepSlot();
            }
            const QByteArray body = co_await rq.readAll(1 << 20);
            while (rq.path == "/busy" && !release) {
                co_await sleepMs(10);
            }
            rs.send(200, rq.path + " " + QByteArray::number(body.size()));
        },
        HttpServerOptions{.label = "Test",
                          .maxConnections = 4,
                          .maxConnectionsPerSource = 8,
                          .requestTimeoutMs = 60'000});
    // A handler at work on a whole request, a kept request still in its
    // body, a connection that sent nothing, and a small body trickling in.
    RawHttpClient busy, kept, silent, trickling;
    ASSERT_TRUE(busy.connect(s.port()));
    busy.send("GET /busy HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(kept.connect(s.port()));
    kept.send("POST /kept HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    ASSERT_TRUE(silent.connect(s.port()));
    ASSERT_TRUE(trickling.connect(s.port()));
    trickling.send("POST /small HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    ASSERT_TRUE(waitUntil([&] { return started == 3 && s.server.openConnections() == 4; }));

    // Each newcomer is served in the place of the one that has waited
    // longest with nothing for its handler: first the silent one, then the
    // trickling body (the first newcomer, answered since, waits for less).
    RawHttpClient newcomers[2];
    RawHttpClient* gone[] = {&silent, &trickling};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(newcomers[i].connect(s.port()));
        EXPECT_TRUE(gone[i]->waitClosed(2000)) << i;
        newcomers[i].send("GET /new HTTP/1.1\r\n\r\n");
        EXPECT_EQ(newcomers[i].read().body, "/new 0");
    }
    // Once every handler has a whole request to work on, a newcomer finds
    // no one to give way and is refused.
    for (RawHttpClient& c : newcomers) {
        c.send("GET /busy HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(waitUntil([&] { return started == 7; }));
    RawHttpClient refused;
    refused.connect(s.port());
    EXPECT_TRUE(refused.waitClosed(2000));
    EXPECT_EQ(s.server.openConnections(), 4);
    release = true;
    EXPECT_EQ(busy.read().body, "/busy 0");
    // Every handler ends before the test does: they read its locals.
    for (RawHttpClient& c : newcomers) {
        EXPECT_EQ(c.read().body, "/busy 0");
    }
    kept.send("def");
    EXPECT_EQ(kept.read().body, "/kept 6");
}

TEST(HttpServer, ARequestNotKeptByItsHandlerMustArriveWholeInTime) {
    constexpr int kDeadlineMs = 300;
    Served s(
        [](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
            if (rq.path == "/kept") {
                rq.keepSlot();
            }
            const QByteArray body = co_await rq.readAll(1 << 20);
            if (rq.path == "/waits") {
                co_await sleepMs(2 * kDeadlineMs);  // after the whole request: not bound
            }
            rs.send(200, rq.path + " " + QByteArray::number(body.size()));
        },
        HttpServerOptions{.label = "Test", .idleTimeoutMs = 10'000, .requestTimeoutMs = kDeadlineMs});
    const struct {
        QByteArray path;
        bool trickle;
        bool served;
    } cases[] = {
        {"/small", true, false},
        {"/kept", true, true},
        {"/waits", false, true},
    };
    for (const auto& c : cases) {
        RawHttpClient client;
        ASSERT_TRUE(client.connect(s.port()));
        const QByteArray body(20, 'x');
        client.send("POST " + c.path + " HTTP/1.1\r\nContent-Length: 20\r\n\r\n" + (c.trickle ? "" : body));
        int sent = 0;
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] {
            if (sent < body.size()) {
                client.send(body.mid(sent++, 1));
            }
        });
        if (c.trickle) {
            drip.start(4 * kDeadlineMs / body.size());
        }
        const RawHttpClient::Answer answer = client.read(5000);
        EXPECT_EQ(answer.status, c.served ? 200 : 0) << c.path.constData();
        if (c.served) {
            EXPECT_EQ(answer.body, c.path + " 20");
        } else {
            EXPECT_LT(sent, body.size()) << "closed only once the body was whole";
        }
    }
}

TEST(HttpServer, BodyCutOffFailsTheReadAndHandlerErrorsAnswer500) {
    QString readError;
    bool reading = false;
    Served s(
        [&](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
            if (rq.path == "/throw") {
                throw StateError("boom");
            }
            reading = true;
            try {
                co_await rq.readAll(1 << 20);
            } catch (const std::exception& e) {
                readError = errorText(e);
            }
            rs.send(200);
        },
        HttpServerOptions{"TestServer"});
    RawHttpClient c;
    ASSERT_TRUE(c.connect(s.port()));
    c.send("POST /cut HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly-part");
    ASSERT_TRUE(waitUntil([&] { return reading; }));
    c.close();
    EXPECT_TRUE(waitUntil([&] { return !readError.isEmpty(); }));
    EXPECT_EQ(readError, "connection closed before the request body ended");

    RawHttpClient d;
    ASSERT_TRUE(d.connect(s.port()));
    d.send("GET /throw HTTP/1.1\r\n\r\n");
    EXPECT_EQ(d.read().status, 500);
    EXPECT_TRUE(dumpLogs().last().endsWith("TestServer: handler error: boom"));
}

TEST(HttpServer, ARequestParsedJustBeforeTheServerGoesStartsNoHandler) {
    // The handler of a parsed request starts from the event loop; the server
    // (and whoever owns the handler) may be destroyed in between. The server
    // is destroyed exactly there: when the queued start reaches its
    // connection, a plain object that holds the accepted socket.
    bool ran = false;
    auto server = std::make_unique<HttpServer>([&](HttpRequest&, HttpResponseWriter& rs) -> QCoro::Task<void> {
        ran = true;
        rs.send(200);
        co_return;
    });
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    struct DestroyOnQueuedStart : QObject {
        std::unique_ptr<HttpServer>* server = nullptr;
        bool eventFilter(QObject* target, QEvent* event) override {
            if (*server && event->type() == QEvent::MetaCall &&
                target->metaObject() == &QObject::staticMetaObject && target->findChild<StreamSocket*>()) {
                server->reset();
            }
            return false;
        }
    } filter;
    filter.server = &server;
    QCoreApplication::instance()->installEventFilter(&filter);
    RawHttpClient c;
    ASSERT_TRUE(c.connect(server->serverPort()));
    c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.waitClosed());
    QCoreApplication::instance()->removeEventFilter(&filter);
    EXPECT_FALSE(server);
    settle(50);
    EXPECT_FALSE(ran);
}

TEST(HttpServer, AnOfferedUpgradeIsIgnoredButItsBodyIsServed) {
    // A client may offer an upgrade on a request with a body (h2c does); the
    // server stays with HTTP/1.1 and reads that body however it arrives.
    bool started = false;
    Served s([&](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
        started = true;
        co_await echo(rq, rs);
    });
    const struct {
        const char* what;
        QByteArray head;
        QByteArray body;
    } cases[] = {
        {"length", "POST /u HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\nContent-Length: 5\r\n\r\n",
         "hello"},
        {"chunked",
         "POST /u HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        started = false;
        RawHttpClient client;
        ASSERT_TRUE(client.connect(s.port()));
        client.send(c.head);
        ASSERT_TRUE(waitUntil([&] { return started; })) << c.what;
        client.send(c.body);
        const RawHttpClient::Answer answer = client.read();
        EXPECT_EQ(answer.body, "POST /u ? 5 ") << c.what;
        EXPECT_TRUE(client.waitClosed()) << c.what;
    }
}

TEST(HttpServer, AnAnswerGivenBeforeTheBodyEndedIsTheOnlyOne) {
    // The rest of the body is read and dropped after the answer; whether it
    // then ends well or breaks off, the client hears nothing more.
    Served s([](HttpRequest&, HttpResponseWriter& rs) -> QCoro::Task<void> {
        rs.send(413);
        co_return;
    });
    const struct {
        const char* what;
        QByteArray rest;
    } cases[] = {
        {"rest ends well", "2\r\nde\r\n0\r\n\r\n"},
        {"rest is malformed", "zz\r\n"},
    };
    for (const auto& c : cases) {
        RawHttpClient client;
        ASSERT_TRUE(client.connect(s.port()));
        client.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
        const RawHttpClient::Answer answer = client.read();
        EXPECT_EQ(answer.status, 413) << c.what;
        EXPECT_TRUE(answer.head.contains("Connection: close")) << c.what;
        client.send(c.rest);
        EXPECT_TRUE(client.waitClosed()) << c.what;
        EXPECT_EQ(client.read(100).status, 0) << c.what;
    }
}

TEST(HttpServer, BodyPiecesStayIntactWhenAHandlerChangesOne) {
    // Body pieces share the connection's read buffer with the bytes after
    // them; scribbling on one must touch neither the rest of the body nor
    // the next pipelined request.
    Served s([](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
        QByteArray seen;
        while (auto piece = co_await rq.readChunk()) {
            seen += QByteArray(piece->constData(), piece->size());
            (*piece)[0] = '#';
            piece->append("!!!!!!!!");
        }
        rs.send(200, rq.path + " " + seen, "text/plain");
    });
    RawHttpClient c;
    ASSERT_TRUE(c.connect(s.port()));
    c.send(
        "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
        "POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ(c.read().body, "/a hello");
    EXPECT_EQ(c.read().body, "/b abcde");
    EXPECT_EQ(c.read().body, "/c xyz");
}

TEST(HttpServer, LargeAnswersWaitForASlowReaderAndArriveWhole) {
    constexpr qint64 kSize = 64 * 1024 * 1024;
    qint64 written = 0;
    bool inWrite = false;  // seen from outside only while a write waits for the socket
    quint16 seenPort = 0;
    QHostAddress seenAddress;
    Served s([&](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
        seenPort = rq.peerPort;
        seenAddress = rq.peerAddress;
        rs.writeHead(200, {}, kSize);
        for (qint64 i = 0; written < kSize; ++i) {
            QByteArray piece(256 * 1024, char('a' + i % 26));
            written += piece.size();
            inWrite = true;
            co_await rs.write(std::move(piece));
            inWrite = false;
        }
        rs.end();
    });
    RawHttpClient c;
    c.socket().setReadBufferSize(64 * 1024);  // the client holds back
    ASSERT_TRUE(c.connect(s.port()));
    c.send("GET /big HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return inWrite; }));
    // Held back once; a writer that is let go again too early would run on.
    settle(200);
    EXPECT_EQ(seenPort, c.socket().localPort());
    EXPECT_EQ(seenAddress, QHostAddress(QHostAddress::LocalHost));
    // Only the kernel's buffers and one bounded backlog were taken.
    EXPECT_LT(written, kSize / 2);
    c.socket().setReadBufferSize(0);
    const RawHttpClient::Answer answer = c.read(20000);
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body.size(), kSize);
    for (qint64 at = 0, i = 0; at < kSize; at += 256 * 1024, ++i) {
        ASSERT_EQ(answer.body.at(at), char('a' + i % 26)) << at;
        ASSERT_EQ(answer.body.at(at + 256 * 1024 - 1), char('a' + i % 26)) << at;
    }
}
