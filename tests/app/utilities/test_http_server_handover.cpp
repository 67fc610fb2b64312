// Handing a connection over after its upgrade head, and ending a connection
// in the middle of an answer (orderly or with a reset).
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <cerrno>

#include "posix_tcp_client.h"
#include "raw_http_client.h"
#include "run_task.h"
#include "utilities/http/http_server.h"

using namespace kovra;
using namespace kovra::http;
using kovra::test::PosixTcpClient;
using kovra::test::RawHttpClient;
using kovra::test::waitUntil;

namespace {

constexpr char kUpgradeHead[] =
    "GET /up HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Who: me\r\n\r\n";

// Takes over /up when the header X-Who is "me", refuses it otherwise; any
// other path is echoed.
struct Handover {
    Handover()
        : server(
              [this](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
                  if (rq.path != "/up") {
                      rs.send(200, rq.path, "text/plain");
                  } else if (rq.header("x-who") == "me") {
                      taken = rs.takeOverConnection();
                      if (taken < 0) {
                          rs.send(409);
                      }
                  } else {
                      rs.send(401, "no", "text/plain");
                  }
                  co_return;
              },
              options()) {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    static HttpServerOptions options() {
        HttpServerOptions o;
        o.peekFirstUpgrade = true;
        return o;
    }
    HttpServer server;
    qintptr taken = -2;
};

// What the new owner of a descriptor reads from it within the time given.
QByteArray readFromTaken(qintptr descriptor, qsizetype atLeast) {
    QTcpSocket socket;
    EXPECT_TRUE(socket.setSocketDescriptor(descriptor));
    QByteArray seen;
    waitUntil(
        [&] {
            seen += socket.readAll();
            return seen.size() >= atLeast;
        },
        3000);
    socket.write("taken");
    socket.flush();
    socket.disconnectFromHost();
    waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 1000);
    return seen;
}

}  // namespace

TEST(HttpServerHandover, AnUpgradeHeadIsStillUnreadForTheNewOwner) {
    Handover h;
    RawHttpClient c;
    ASSERT_TRUE(c.connect(h.server.serverPort()));
    // The head arrives in two pieces; the bytes after it belong to the new owner.
    const QByteArray head(kUpgradeHead);
    c.send(head.left(30));
    c.socket().flush();
    waitUntil([] { return false; }, 50);
    c.send(head.mid(30) + "after");
    ASSERT_TRUE(waitUntil([&] { return h.taken != -2; }));
    ASSERT_GE(h.taken, 0);
    EXPECT_EQ(readFromTaken(h.taken, head.size() + 5), head + "after");
    EXPECT_TRUE(waitUntil([&] {
        c.socket().waitForReadyRead(20);
        return c.socket().bytesAvailable() >= 5;
    }));
    EXPECT_EQ(c.socket().readAll(), "taken");
    EXPECT_TRUE(waitUntil([&] { return h.server.openConnections() == 0; }));
}

TEST(HttpServerHandover, ARefusedUpgradeIsAnsweredAndClosedInOrder) {
    Handover h;
    PosixTcpClient c;
    ASSERT_TRUE(c.connect(h.server.serverPort()));
    QByteArray head(kUpgradeHead);
    head.replace("X-Who: me", "X-Who: someone");
    ASSERT_TRUE(c.send(head));
    // Read only once the server is done, so a reset would have arrived.
    ASSERT_TRUE(waitUntil([&] { return h.server.openConnections() == 0; }));
    int error = -1;
    const QByteArray answer = c.readToEnd(error);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401 Unauthorized\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("\r\n\r\nno"));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(c.state(), TCP_CLOSE_WAIT) << "the unread head must not make the close a reset";
}

TEST(HttpServerHandover, OnlyTheFirstHeadOfAConnectionCanBeHandedOver) {
    Handover h;
    RawHttpClient c;
    ASSERT_TRUE(c.connect(h.server.serverPort()));
    c.send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "/plain");
    // Read through the parser already: nothing left to hand over.
    c.send(kUpgradeHead);
    EXPECT_EQ(c.read().status, 409);
    EXPECT_EQ(h.taken, -1);
    // A first request that is no upgrade is served as usual.
    RawHttpClient d;
    ASSERT_TRUE(d.connect(h.server.serverPort()));
    d.send("POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(d.read().body, "/p");
}

TEST(HttpServerHandover, AnAnswerCanEndWithACloseOrAResetAfterPartOfItsBody) {
    HttpServer server([](HttpRequest& rq, HttpResponseWriter& rs) -> QCoro::Task<void> {
        rs.writeHead(200, {}, 100);
        co_await rs.write("0123456789");
        if (rq.path == "/reset") {
            rs.resetConnection();
        } else {
            rs.closeConnection();
        }
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const struct {
        const char* path;
        int error;
    } cases[] = {{"/close", 0}, {"/reset", ECONNRESET}};
    for (const auto& c : cases) {
        PosixTcpClient client;
        ASSERT_TRUE(client.connect(server.serverPort()));
        ASSERT_TRUE(client.send(QByteArray("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        int error = -1;
        const QByteArray answer = client.readToEnd(error);
        EXPECT_EQ(error, c.error) << c.path;
        if (c.error == 0) {
            EXPECT_TRUE(answer.endsWith("\r\n\r\n0123456789")) << answer.toStdString();
            EXPECT_TRUE(answer.contains("Content-Length: 100"));
        }
    }
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}
