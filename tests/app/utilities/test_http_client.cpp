// How the local client's failures are told apart: by the kind the socket
// layer gives them where they arise, on real loopback connections.
#include <gtest/gtest.h>

#include <QTcpServer>

#include "run_task.h"
#include "scripted_http_peer.h"
#include "utilities/errors.h"
#include "utilities/http/http_client.h"

using namespace kovra;
using test::PeerAction;
using test::ScriptedHttpPeer;

namespace {

// A port nothing listens on: bound, then let go.
quint16 closedPort() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace

TEST(HttpClientFailures, EachFailureCarriesItsKindAndKeepsItsText) {
    const struct {
        const char* name;
        std::optional<PeerAction> peer;  // none: nothing listens
        bool timeout;                    // a TimeoutException rather than a SocketException
        SocketFailure failure;
        const char* text;
    } cases[] = {
        {"nothing listens", std::nullopt, false, SocketFailure::refused, "Connection refused"},
        {"reset in mid-body",
         PeerAction{{{0, PeerAction::head(200, 100, "text/plain") + "0123456789"}}}.ending(
             PeerAction::Then::Reset),
         false, SocketFailure::closed, "Connection closed before full header was received"},
        {"closed before the head", PeerAction::silence().ending(PeerAction::Then::Close), false,
         SocketFailure::closed, "Connection closed before full header was received"},
        {"no answer in time", PeerAction::silence(), true, SocketFailure::other, "No answer within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptedHttpPeer> peer;
        quint16 port = 0;
        if (c.peer) {
            peer = std::make_unique<ScriptedHttpPeer>([&](const test::PeerRequest&) { return *c.peer; });
            port = peer->port();
        } else {
            port = closedPort();
        }
        auto run = [&] {
            test::runTask(
                http::HttpClient::request(QStringLiteral("127.0.0.1"), port, "GET", "/", {}, {}, 2000, 300));
        };
        try {
            run();
            ADD_FAILURE() << "no failure";
        } catch (const SocketException& e) {
            EXPECT_FALSE(c.timeout);
            EXPECT_EQ(e.failure(), c.failure);
            EXPECT_EQ(e.message(), QString::fromUtf8(c.text));
        } catch (const TimeoutException& e) {
            EXPECT_TRUE(c.timeout);
            EXPECT_EQ(e.message(), QString::fromUtf8(c.text));
        }
    }
}
