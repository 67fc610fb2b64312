// The update check against a loopback stub, and which download addresses
// may be offered.
#include <gtest/gtest.h>

#include "expect_throws.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scripted_http_peer.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/desktop/updates_service.h"
#include "utilities/errors.h"

using namespace kovra;
using test::PeerAction;
using test::runTask;

TEST(UpdatesService, OnlyTheMakersSecureSiteMayBeOffered) {
    const QString origin = QStringLiteral("https://kovra.example");
    const struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"https://kovra.example/download/kovra-2.0.tar.gz", true},
        {"https://kovra.example/", true},
        {"", false},
        {"https://kovra.example", false},
        {"http://kovra.example/download", false},
        {"https://kovra.example.evil/download", false},
        {"https://kovra.example@evil.test/download", false},
        {"https://evil.test/https://kovra.example/", false},
        {"HTTPS://kovra.example/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdatesService::isValidUpdateUrl(QString::fromUtf8(c.url), origin), c.valid) << c.url;
    }
    // A maker origin without the secure scheme makes nothing valid.
    EXPECT_FALSE(UpdatesService::isValidUpdateUrl(QStringLiteral("http://kovra.example/x"),
                                                  QStringLiteral("http://kovra.example")));
    // The build's own origin and manifest name.
    EXPECT_TRUE(UpdatesService::isValidUpdateUrl(makerWebOrigin() + QStringLiteral("/get")));
    EXPECT_EQ(updateManifestAddress().toString(), makerWebOrigin() + QStringLiteral("/kovra-app-linux.json"));
}

TEST(UpdatesService, ManifestMembersReadAsTexts) {
    const struct {
        const char* body;
        UpdatesInfo info;
    } cases[] = {
        {R"({"version":"2.1.0","url":"https://kovra.example/d"})", {"2.1.0", "https://kovra.example/d"}},
        {R"({"version":"2.1.0"})", {"2.1.0", ""}},
        {R"({"version":null,"url":null,"extra":1})", {"", ""}},
        {R"({})", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUpdatesInfo(QByteArray(c.body)), c.info) << c.body;
    }
    for (const char* body :
         {R"([{"version":"2.1.0"}])", R"("2.1.0")", R"({"version":2})", R"({"url":["x"]})"}) {
        test::expectThrows<TypeError>([&] { decodeUpdatesInfo(QByteArray(body)); });
    }
    test::expectThrows<FormatException>([] { decodeUpdatesInfo("{not json"); });
}

TEST(UpdatesService, ChecksTheManifestOverHttp) {
    QByteArray body;
    int status = 200;
    test::ScriptedHttpPeer stub([&](const test::PeerRequest&) { return PeerAction::answer(status, body); });
    const QUrl manifest = stub.address().resolved(QUrl(QStringLiteral("/kovra-app-linux.json")));

    body = R"({"version":"2.1.0","url":"https://kovra.example/d"})";
    EXPECT_EQ(runTask(UpdatesService::checkForUpdates(manifest)),
              (UpdatesInfo{QStringLiteral("2.1.0"), QStringLiteral("https://kovra.example/d")}));
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests().front().method, QByteArray("GET"));
    EXPECT_EQ(stub.requests().front().target, QByteArray("/kovra-app-linux.json"));

    body = R"({"version":"2.1.0"})";
    const UpdatesInfo noUrl = runTask(UpdatesService::checkForUpdates(manifest));
    EXPECT_TRUE(noUrl.url.isEmpty());
    EXPECT_FALSE(UpdatesService::isValidUpdateUrl(noUrl.url));

    status = 404;
    body = R"({"error":"not found"})";
    EXPECT_EQ(test::expectThrows<HttpClientException>([&] {
                  runTask(UpdatesService::checkForUpdates(manifest));
              }).message(),
              QStringLiteral("Failed to check for updates: 404"));

    status = 200;
    body = R"(["2.1.0"])";
    test::expectThrows<TypeError>([&] { runTask(UpdatesService::checkForUpdates(manifest)); });
    body = "<html>";
    test::expectThrows<FormatException>([&] { runTask(UpdatesService::checkForUpdates(manifest)); });
}

TEST(UpdatesService, NetworkErrorsReachTheCaller) {
    quint16 closedPort = 0;
    {
        test::ScriptedHttpPeer gone([](const test::PeerRequest&) { return PeerAction::answer(200); });
        closedPort = gone.port();
    }
    const QUrl manifest(QStringLiteral("http://127.0.0.1:%1/kovra-app-linux.json").arg(closedPort));
    test::expectThrows<HttpClientException>([&] { runTask(UpdatesService::checkForUpdates(manifest)); });

    // A server that hangs up without an answer.
    test::ScriptedHttpPeer rude(
        [](const test::PeerRequest&) { return PeerAction::silence().ending(PeerAction::Then::Close); });
    const QUrl rudeManifest = rude.address().resolved(QUrl(QStringLiteral("/kovra-app-linux.json")));
    test::expectThrows<HttpClientException>([&] { runTask(UpdatesService::checkForUpdates(rudeManifest)); });
}
