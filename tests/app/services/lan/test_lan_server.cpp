#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "deep_json.h"
#include "lan_test_peer.h"
#include "log_capture.h"
#include "raw_http_client.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/safe_compute.h"

using namespace kovra;
using namespace kovra::test;

namespace {

RawHttpClient::Answer post(quint16 port, const QByteArray& path, const QByteArray& body,
                           const QList<QPair<QByteArray, QByteArray>>& headers = {},
                           const QHostAddress& from = {}) {
    RawHttpClient c;
    if (!c.connect(port, from)) {
        return {};
    }
    QByteArray head = "POST " + path +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) {
        head += k + ": " + v + "\r\n";
    }
    c.send(head + "\r\n" + body);
    return c.read();
}

RawHttpClient::Answer request(quint16 port, const QByteArray& raw) {
    RawHttpClient c;
    if (!c.connect(port)) {
        return {};
    }
    c.send(raw);
    return c.read();
}

class LanServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver.server->acceptRequestHandler =
            [this](std::shared_ptr<LanAcceptRequest> r) -> QCoro::Task<void> {
            lastRequest = r;
            if (decide) {
                decide(*r);
            }
            co_return;
        };
        receiver.server->onFileReceived = [this](const QString& sender, const QString& path,
                                                 const QString& name, bool) {
            received.push_back({sender, path, name});
        };
        receiver.server->onUploadFailed = [this](const QString& sender, const QString& name,
                                                 const QString& error) {
            failed.push_back({sender, name, error});
        };
    }

    quint16 port() const { return receiver.server->port(); }

    // An accepted session for `sender` announcing `files` files.
    void acceptSession(qint64 files = 5, const QHostAddress& from = {}) {
        decide = [](LanAcceptRequest& r) { r.accept(); };
        ASSERT_EQ(post(port(), "/accept", toJsonBytes(lanAcceptJson(sender, files, 100)), {}, from).status,
                  200);
        fileKey = lanFileKey(runTask(sender.deriveLanSharedSecret(receiver.identity.ephemeralPublicKey())));
    }

    RawHttpClient::Answer upload(const QByteArray& body, const QByteArray& nameHeader = {},
                                 const QByteArray& query = {}, const QHostAddress& from = {}) {
        QList<QPair<QByteArray, QByteArray>> headers{{"X-Kovra-Sender-Id", sender.deviceId().toUtf8()}};
        if (!nameHeader.isEmpty()) {
            headers.append({"X-Kovra-Filename", nameHeader});
        }
        return post(port(), "/upload" + query, body, headers, from);
    }

    static QByteArray nameHeader(const QString& name) { return base64UrlPadded(name.toUtf8()).toLatin1(); }

    QByteArray fileContent(const QString& name) {
        QFile f(receiver.folder.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    struct Received {
        QString sender, path, name;
    };
    struct Failed {
        QString sender, name, error;
    };
    LogCapture log;  // first: what the receiver logs on start is this test's
    LanReceiver receiver;
    FakeLanIdentity sender{QStringLiteral("kovra-sender")};
    std::function<void(LanAcceptRequest&)> decide;
    std::shared_ptr<LanAcceptRequest> lastRequest;
    std::vector<Received> received;
    std::vector<Failed> failed;
    QByteArray fileKey;
};

}  // namespace

TEST_F(LanServerTest, RoutesAndTheirPlainAnswers) {
    const struct {
        QByteArray raw;
        int status;
    } cases[] = {
        {"GET /health HTTP/1.1\r\n\r\n", 200},
        {"GET /health?x=1 HTTP/1.1\r\n\r\n", 200},
        {"HEAD /health HTTP/1.1\r\n\r\n", 404},
        {"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404},
        {"GET /accept HTTP/1.1\r\n\r\n", 404},
        {"GET /nothing HTTP/1.1\r\n\r\n", 404},
        {"POST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
        {"POST /upload HTTP/1.1\r\nX-Kovra-Sender-Id: \r\nContent-Length: 0\r\n\r\n", 400},
        {"POST /upload HTTP/1.1\r\nX-Kovra-Sender-Id: nobody\r\nContent-Length: 0\r\n\r\n", 403},
        {"POST /done HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200},
        {"POST /done HTTP/1.1\r\nX-Kovra-Sender-Id: nobody\r\nContent-Length: 3\r\n\r\nabc", 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(port(), c.raw).status, c.status) << c.raw.toStdString();
    }

    const auto device = request(port(), "GET /device?q HTTP/1.1\r\n\r\n");
    ASSERT_EQ(device.status, 200);
    EXPECT_TRUE(device.head.contains("Content-Type: application/json; charset=utf-8"));
    const Json j = parseJsonObject(device.body);
    EXPECT_EQ(toJsonBytes(j),
              toJsonBytes(Json{
                  {"device",
                   {{"id", "kovra-receiver"},
                    {"name", "Receiver"},
                    {"platform", "linux"},
                    {"identity", utf8(receiver.identity.identityPublicKey())}}},
                  {"lan", {{"port", port()}, {"ephemeral", utf8(receiver.identity.ephemeralPublicKey())}}},
              }));
}

TEST_F(LanServerTest, AcceptRequestValidation) {
    decide = [](LanAcceptRequest& r) { r.accept(); };
    FakeLanIdentity stranger;
    using Mutation = std::function<void(Json&)>;
    const struct {
        const char* what;
        Mutation mutate;
        int status;
    } cases[] = {
        {"valid", [](Json&) {}, 200},
        {"no hdr", [](Json& j) { j.erase("hdr"); }, 400},
        {"sig not a string", [](Json& j) { j["hdr"]["sig"] = 5; }, 400},
        {"empty nonce", [](Json& j) { j["hdr"]["nonce"] = ""; }, 400},
        {"no transfer", [](Json& j) { j["body"].erase("transfer"); }, 400},
        {"count as text", [](Json& j) { j["body"]["transfer"]["file_count"] = "3"; }, 400},
        {"count as float", [](Json& j) { j["body"]["transfer"]["file_count"] = 3.0; }, 400},
        {"negative count", [](Json& j) { j["body"]["transfer"]["file_count"] = -1; }, 400},
        {"negative total", [](Json& j) { j["body"]["transfer"]["total_bytes"] = -5; }, 400},
        {"malformed sig", [](Json& j) { j["hdr"]["sig"] = "not*base64"; }, 400},
        {"malformed identity", [](Json& j) { j["body"]["device"]["identity"] = "%%%"; }, 400},
        {"malformed ephemeral", [](Json& j) { j["body"]["lan"]["ephemeral"] = "@@"; }, 400},
        {"name changed after signing", [](Json& j) { j["body"]["device"]["name"] = "Mallory"; }, 400},
        {"other identity",
         [&](Json& j) { j["body"]["device"]["identity"] = utf8(stranger.identityPublicKey()); }, 400},
        {"description absent", [](Json& j) { j["body"]["transfer"].erase("description"); }, 200},
        {"description null", [](Json& j) { j["body"]["transfer"]["description"] = nullptr; }, 200},
        {"description a number", [](Json& j) { j["body"]["transfer"]["description"] = 1; }, 500},
    };
    for (const auto& c : cases) {
        Json j = lanAcceptJson(sender, 1, 10);
        c.mutate(j);
        EXPECT_EQ(post(port(), "/accept", toJsonBytes(j)).status, c.status) << c.what;
    }
    EXPECT_EQ(post(port(), "/accept", "[1,2]").status, 500);
    EXPECT_EQ(post(port(), "/accept", "{\"a\":\"\xff\"}").status, 500);
    EXPECT_EQ(post(port(), "/accept", QByteArray(65 * 1024, ' ')).status, 400);
    EXPECT_TRUE(log.logged("LanServer: handler error: "));
}

// The body is parsed on a worker; give the workers a small stack so that a
// body copied or destroyed one level per call would crash the test.
TEST_F(LanServerTest, DeeplyNestedAcceptBodiesAreRefusedLikeMalformedJson) {
    struct SmallWorkerStacks {
        QThreadPool& pool = computePool();
        const uint before = pool.stackSize();
        SmallWorkerStacks() {
            pool.waitForDone();  // retires the workers made with the default stack
            pool.setStackSize(kSmallStack);
        }
        ~SmallWorkerStacks() {
            pool.waitForDone();
            pool.setStackSize(before);
        }
    } smallStacks;

    decide = [](LanAcceptRequest& r) { r.accept(); };
    // The nesting goes into the transfer, three levels down in the body.
    const auto body = [this](int levels) {
        QByteArray text = toJsonBytes(lanAcceptJson(sender, 1, 10));
        text.replace("\"description\":\"x\"", "\"description\":\"x\",\"extra\":" + nestedArrays(levels - 3));
        return text;
    };
    ASSERT_EQ(post(port(), "/accept", body(32)).status, 200);
    LogCapture log;
    for (int levels : {33, 10'000, int(kLanAcceptBodyLimit / 2 - 400)}) {
        const QByteArray text = body(levels);
        ASSERT_LE(text.size(), kLanAcceptBodyLimit);
        EXPECT_EQ(post(port(), "/accept", text).status, 500) << levels;
    }
    EXPECT_TRUE(log.logged("LanServer: handler error: JSON is nested deeper than 32 levels"));
    EXPECT_EQ(post(port(), "/accept", body(32)).status, 200);
}

TEST_F(LanServerTest, DecisionsAndTheirAnswers) {
    const QByteArray body = toJsonBytes(lanAcceptJson(sender, 2, 300));

    receiver.server->acceptRequestHandler = nullptr;
    EXPECT_EQ(post(port(), "/accept", body).status, 503);
    SetUp();

    decide = [](LanAcceptRequest& r) { r.decline(); };
    EXPECT_EQ(post(port(), "/accept", toJsonBytes(lanAcceptJson(sender, 2, 300))).status, 403);
    EXPECT_FALSE(receiver.server->hasSession(sender.deviceId()));

    decide = [](LanAcceptRequest& r) {
        r.accept();
        r.decline();  // the first decision holds
    };
    const auto answer = post(port(), "/accept", toJsonBytes(lanAcceptJson(sender, 2, 300)));
    ASSERT_EQ(answer.status, 200);
    const Json j = parseJsonObject(answer.body);
    EXPECT_EQ(j["status"], "received");
    EXPECT_EQ(j["device"]["id"], "kovra-receiver");
    EXPECT_EQ(j["lan"]["port"], port());
    EXPECT_TRUE(receiver.server->hasSession(sender.deviceId()));
    ASSERT_TRUE(lastRequest);
    EXPECT_EQ(lastRequest->id, "kovra-sender");
    EXPECT_EQ(lastRequest->name, "Sender");
    EXPECT_EQ(lastRequest->fileCount, 2);
    EXPECT_EQ(lastRequest->totalBytes, 300);
    EXPECT_EQ(lastRequest->address, "127.0.0.1");

    // The same request again is a replay, and so is a nonce first heard in
    // a discovery announcement.
    EXPECT_EQ(post(port(), "/accept", body).status, 400);
    receiver.server->noteDiscoveryNonce("announced-nonce");
    EXPECT_EQ(post(port(), "/accept", toJsonBytes(lanAcceptJson(sender, 1, 1, "announced-nonce"))).status,
              400);
}

TEST_F(LanServerTest, UnansweredRequestsTimeOutAndOnePendsPerSender) {
    LanReceiver quick(LanServerOptions{{}, nullptr, nullptr, 300});
    std::vector<std::shared_ptr<LanAcceptRequest>> seen;
    quick.server->acceptRequestHandler = [&](std::shared_ptr<LanAcceptRequest> r) -> QCoro::Task<void> {
        seen.push_back(r);
        co_return;
    };
    EXPECT_EQ(post(quick.server->port(), "/accept", toJsonBytes(lanAcceptJson(sender, 1, 1))).status, 403);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]->isExpired());
    seen[0]->accept();  // too late: nothing changes
    EXPECT_FALSE(quick.server->hasSession(sender.deviceId()));

    // While one decision pends, a second request of that sender is refused;
    // when the first sender goes away its request expires.
    decide = nullptr;
    RawHttpClient first;
    ASSERT_TRUE(first.connect(port()));
    const QByteArray body = toJsonBytes(lanAcceptJson(sender, 1, 1));
    first.send("POST /accept HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
               body);
    ASSERT_TRUE(waitUntil([&] { return lastRequest != nullptr; }));
    EXPECT_EQ(post(port(), "/accept", toJsonBytes(lanAcceptJson(sender, 1, 1))).status, 403);
    bool expired = false;
    QObject::connect(lastRequest.get(), &LanAcceptRequest::expired, [&] { expired = true; });
    first.close();
    EXPECT_TRUE(waitUntil([&] { return expired; }));
    acceptSession();
}

TEST_F(LanServerTest, UploadsStoreFilesAndNameFallbacks) {
    acceptSession(8);
    const QByteArray content = crypto::randomBytes(300'000);
    const QByteArray body = lanChunk(fileKey, content.left(100'000)) + lanChunk(fileKey, {}) +
                            lanChunk(fileKey, content.mid(100'000));
    EXPECT_EQ(upload(body, nameHeader("Grüße 日本.bin")).status, 200);
    EXPECT_EQ(fileContent("Grüße 日本.bin"), content);

    EXPECT_EQ(upload({}, nameHeader("empty.txt")).status, 200);
    EXPECT_EQ(fileContent("empty.txt"), "");

    // Same name again, a cleaned name, and the fallbacks.
    EXPECT_EQ(upload({}, nameHeader("empty.txt")).status, 200);
    EXPECT_EQ(upload({}, nameHeader("a/b:c?.txt")).status, 200);
    EXPECT_EQ(upload({}, "YWI", "?name=q%C3%A9+1.txt").status, 200);  // "ab" without its padding
    EXPECT_TRUE(log.logged("LanServer: invalid filename header: "));
    EXPECT_EQ(upload({}, "_w==").status, 200);  // decodes to a lone 0xff: not UTF-8
    EXPECT_EQ(upload({}).status, 200);

    std::vector<QString> names;
    for (const auto& r : received) {
        EXPECT_EQ(r.sender, "kovra-sender");
        names.push_back(r.name);
    }
    EXPECT_EQ(names, (std::vector<QString>{"Grüße 日本.bin", "empty.txt", "empty (1).txt", "a_b_c_.txt",
                                           "qé+1.txt", "received_file", "received_file (1)"}));
    EXPECT_EQ(received[0].path, receiver.folder.filePath("Grüße 日本.bin"));
    EXPECT_EQ(receiver.entries().size(), 7);  // nothing hidden left behind
}

TEST_F(LanServerTest, BrokenUploadsLeaveNoFile) {
    acceptSession(20);
    const QByteArray good = lanChunk(fileKey, "hello world");
    QByteArray badTag = good;
    badTag[badTag.size() - 1] = char(badTag.back() ^ 1);
    QByteArray mismatch = good;
    mismatch[3] = char(mismatch[3] + 1);  // plain length one more than sealed holds
    const QByteArray otherKey = lanChunk(crypto::randomBytes(32), "hello world");
    const struct {
        const char* what;
        QByteArray body;
        qint64 queued;  // plain bytes handed to the writer before it failed
        QString error;
    } cases[] = {
        {"seven-byte tail", good + QByteArray(7, '\0'), 11, "truncated LAN chunk header"},
        {"bad tag", good + badTag, 22, "AES-GCM authentication failed"},
        {"other key", otherKey, 11, "AES-GCM authentication failed"},
        {"length mismatch", mismatch, 12, "LAN chunk length mismatch"},
        {"too long", encodeLanChunkHeader(33'554'433, 40) + QByteArray(40, 'x'), 0,
         "invalid LAN chunk length"},
        {"cut sealed part", good.left(good.size() - 1), 0, "truncated LAN upload body"},
    };
    for (const auto& c : cases) {
        log.clear();
        failed.clear();
        EXPECT_EQ(upload(c.body, nameHeader("broken.bin")).status, 500) << c.what;
        ASSERT_EQ(failed.size(), 1u) << c.what;
        EXPECT_EQ(failed[0].sender, "kovra-sender") << c.what;
        EXPECT_EQ(failed[0].name, "broken.bin") << c.what;
        EXPECT_EQ(failed[0].error, c.error) << c.what;
        EXPECT_TRUE(
            log.loggedLine(QStringLiteral("LanServer: /upload failed name=broken.bin after %1 bytes: %2")
                               .arg(c.queued)
                               .arg(c.error)))
            << c.what;
        EXPECT_TRUE(log.loggedLine("LanServer: handler error: " + c.error)) << c.what;
    }

    // The connection ends exactly between two chunks: not a complete file.
    failed.clear();
    qint64 cutReceived = 0;
    receiver.server->onBytesReceived = [&](const QString&, qint64 n) { cutReceived += n; };
    RawHttpClient cut;
    ASSERT_TRUE(cut.connect(port()));
    cut.send("POST /upload HTTP/1.1\r\nX-Kovra-Sender-Id: kovra-sender\r\nX-Kovra-Filename: " +
             nameHeader("cut.bin") + "\r\nContent-Length: " + QByteArray::number(good.size() * 2) +
             "\r\n\r\n" + good);
    // The whole first chunk is in before the connection goes.
    ASSERT_TRUE(waitUntil([&] { return cutReceived == 11; }));
    cut.close();
    ASSERT_TRUE(waitUntil([&] { return !failed.empty(); }));
    EXPECT_EQ(failed[0].name, "cut.bin");
    EXPECT_TRUE(log.logged("LanServer: /upload failed name=cut.bin after 11 bytes: "));

    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(receiver.entries().isEmpty()) << receiver.entries().join(",").toStdString();
}

// A session opens its small files' chunks with one context and one buffer
// kept from upload to upload: after a large chunk, after a failed upload and
// around uploads of several chunks, each file holds exactly its own bytes.
TEST_F(LanServerTest, OneSessionsUploadsKeepNothingOfEachOther) {
    acceptSession(20);
    const QByteArray big = crypto::randomBytes(900'000);
    const QByteArray small = crypto::randomBytes(11);
    const QByteArray twoChunks = crypto::randomBytes(200'000);
    QByteArray badTag = lanChunk(fileKey, crypto::randomBytes(5000));
    badTag[badTag.size() - 1] = char(badTag.back() ^ 1);
    const struct {
        const char* name;
        QByteArray body;
        int status;
        QByteArray content;  // what the file holds when stored
    } cases[] = {
        {"big.bin", lanChunk(fileKey, big), 200, big},
        {"small.bin", lanChunk(fileKey, small), 200, small},
        {"bad.bin", badTag, 500, {}},
        {"after-bad.bin", lanChunk(fileKey, small), 200, small},
        {"empty.bin", {}, 200, {}},
        {"two.bin", lanChunk(fileKey, twoChunks.left(150'000)) + lanChunk(fileKey, twoChunks.mid(150'000)),
         200, twoChunks},
        {"empty-chunk.bin", lanChunk(fileKey, {}), 200, {}},
        {"after-two.bin", lanChunk(fileKey, "xyz"), 200, "xyz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload(c.body, nameHeader(c.name)).status, c.status) << c.name;
        EXPECT_EQ(fileContent(c.name), c.status == 200 ? c.content : QByteArray("<missing>")) << c.name;
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].name, "bad.bin");
    EXPECT_EQ(failed[0].error, "AES-GCM authentication failed");
    EXPECT_EQ(receiver.entries().size(), 7);  // nothing hidden left behind
}

TEST_F(LanServerTest, SessionsAreBoundToSenderAddressAndAnnouncedCount) {
    acceptSession(2);
    const QHostAddress other("127.0.0.2");
    EXPECT_EQ(upload({}, nameHeader("a"), {}, other).status, 403);
    EXPECT_EQ(post(port(), "/done", {}, {{"X-Kovra-Sender-Id", "kovra-sender"}}, other).status, 403);
    EXPECT_TRUE(receiver.server->hasSession("kovra-sender"));

    EXPECT_EQ(upload({}, nameHeader("a")).status, 200);
    EXPECT_EQ(upload({}, nameHeader("b")).status, 200);
    EXPECT_EQ(upload({}, nameHeader("c")).status, 403);  // beyond the announced two

    QStringList done;
    receiver.server->onBatchDone = [&](const QString& s) { done << s; };
    EXPECT_EQ(post(port(), "/done", {}).status, 200);  // names no batch: ends nothing
    EXPECT_TRUE(done.isEmpty());
    EXPECT_TRUE(receiver.server->hasSession("kovra-sender"));
    EXPECT_EQ(post(port(), "/done", {}, {{"X-Kovra-Sender-Id", "kovra-sender"}}).status, 200);
    EXPECT_EQ(done, QStringList{"kovra-sender"});
    EXPECT_FALSE(receiver.server->hasSession("kovra-sender"));
    EXPECT_EQ(upload({}, nameHeader("d")).status, 403);
}

TEST_F(LanServerTest, HostsTricklingSmallRequestsCannotLockOutANearbySender) {
    // Five addresses, ten connections each: every one a whole /accept head
    // announcing a 50,000-byte body, then one body byte at a time.
    std::vector<std::unique_ptr<RawHttpClient>> crowd;
    const auto trickleFrom = [&](const QHostAddress& from) {
        auto c = std::make_unique<RawHttpClient>();
        if (c->connect(port(), from)) {
            c->send("POST /accept HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n{");
            crowd.push_back(std::move(c));
        }
    };
    for (int a = 2; a <= 6; ++a) {
        for (int i = 0; i < 10; ++i) {
            trickleFrom(QHostAddress(QStringLiteral("127.0.0.%1").arg(a)));
        }
    }
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] {
        for (auto& c : crowd) {
            if (c->socket().state() == QAbstractSocket::ConnectedState) {
                c->send(" ");
            }
        }
    });
    drip.start(100);
    http::HttpServer& server = *receiver.server->httpServer().server();
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == kLanMaxConnections; }));

    // A nearby sender's whole batch goes through, each request in the place
    // of a connection that had given nothing whole.
    acceptSession(2);
    EXPECT_EQ(upload(lanChunk(fileKey, "first"), nameHeader("first.txt")).status, 200);
    EXPECT_EQ(fileContent("first.txt"), "first");

    // An upload of the accepted batch keeps its slot, however long it takes
    // and however many newcomers arrive meanwhile.
    RawHttpClient slow;
    ASSERT_TRUE(slow.connect(port()));
    const QByteArray body = lanChunk(fileKey, "second");
    slow.send("POST /upload HTTP/1.1\r\nHost: x\r\nX-Kovra-Sender-Id: kovra-sender\r\nX-Kovra-Filename: " +
              nameHeader("second.txt") + "\r\nContent-Length: " + QByteArray::number(body.size()) +
              "\r\n\r\n" + body.left(4));
    ASSERT_TRUE(waitUntil([&] { return receiver.entries().size() == 2; }));  // its part file is open
    for (int i = 0; i < 2 * kLanMaxConnections; ++i) {
        trickleFrom(QHostAddress(QStringLiteral("127.0.1.%1").arg(i / 4 + 1)));
    }
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == kLanMaxConnections; }));
    slow.send(body.mid(4));
    EXPECT_EQ(slow.read().status, 200);
    EXPECT_EQ(fileContent("second.txt"), "second");
    EXPECT_EQ(post(port(), "/done", {}, {{"X-Kovra-Sender-Id", "kovra-sender"}}).status, 200);
    drip.stop();
}

TEST(LanServerDeadline, ASmallRequestTricklingInIsClosedAtItsDeadline) {
    LanReceiver receiver(LanServerOptions{.requestTimeoutMs = 300});
    for (const QByteArray& head : {QByteArray("POST /accept HTTP/1.1\r\nContent-Length: 50000\r\n\r\n{"),
                                   QByteArray("POST /done HTTP/1.1\r\nContent-Length: 1000\r\n\r\n")}) {
        RawHttpClient c;
        ASSERT_TRUE(c.connect(receiver.server->port()));
        c.send(head);
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] { c.send(" "); });
        drip.start(50);
        EXPECT_TRUE(c.waitClosed(3000)) << head.constData();
    }
}

TEST_F(LanServerTest, CancelAndRebindEndSessions) {
    acceptSession();
    receiver.server->cancelReceive("kovra-sender");
    EXPECT_EQ(upload({}, nameHeader("a")).status, 403);

    acceptSession();
    receiver.server->rebind();
    EXPECT_FALSE(receiver.server->hasSession("kovra-sender"));
    EXPECT_GE(port(), 28073);
    EXPECT_LE(port(), 28082);
    EXPECT_EQ(upload({}, nameHeader("a")).status, 403);

    // A healthy server stays as it is; a stopped one is started again.
    runTask(receiver.server->ensureHealthy());
    EXPECT_EQ(request(port(), "GET /health HTTP/1.1\r\n\r\n").status, 200);
    receiver.server->httpServer().server()->close();
    runTask(receiver.server->ensureHealthy());
    EXPECT_TRUE(log.logged("LanServer: health check found server stopped; starting"));
    EXPECT_EQ(request(port(), "GET /health HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(LanServerTest, AcceptErrorsBackOffAndRebindOnlyADeadListener) {
    acceptSession();
    const quint16 bound = port();
    // Out of descriptors, say: the listener is fine, so wait and go on.
    Q_EMIT receiver.server->httpServer().server()->acceptFailed("Too many open files");
    EXPECT_TRUE(log.logged("LanServer: error: Too many open files - accepting again in 1000 ms"));
    EXPECT_EQ(port(), bound);
    EXPECT_TRUE(receiver.server->hasSession("kovra-sender"));
    EXPECT_TRUE(
        waitUntil([&] { return request(port(), "GET /health HTTP/1.1\r\n\r\n").status == 200; }, 3000));

    // A listener that is gone is bound again.
    receiver.server->httpServer().server()->close();
    Q_EMIT receiver.server->httpServer().server()->acceptFailed("Bad file descriptor");
    EXPECT_TRUE(log.logged("LanServer: error: Bad file descriptor - rebinding"));
    EXPECT_FALSE(receiver.server->hasSession("kovra-sender"));
    EXPECT_EQ(request(port(), "GET /health HTTP/1.1\r\n\r\n").status, 200);
}

TEST(LanServerPorts, TakesTheNextFreePortAndFailsWhenAllAreTaken) {
    LogCapture log;
    std::vector<std::unique_ptr<QTcpServer>> blockers;
    auto block = [&](quint16 p) {
        auto s = std::make_unique<QTcpServer>();
        if (s->listen(QHostAddress::AnyIPv4, p)) {
            blockers.push_back(std::move(s));
        }
    };
    LanReceiver first;
    const quint16 p1 = first.server->port();
    ASSERT_GE(p1, 28073);
    LanReceiver second;
    EXPECT_GT(second.server->port(), p1);
    EXPECT_TRUE(log.logged(QStringLiteral("LanServer: port %1 in use, trying %2").arg(p1).arg(p1 + 1)));
    EXPECT_TRUE(log.logged(QStringLiteral("LanServer: listening on port %1").arg(second.server->port())));

    for (quint16 p = 28073; p <= 28082; ++p) {
        block(p);
    }
    FakeLanIdentity id;
    LanServer third(QStringLiteral("Third"), id, LanServerOptions{});
    try {
        third.start();
        FAIL() << "started on " << third.port();
    } catch (const SocketException& e) {
        EXPECT_EQ(e.message(), "LanServer: no available port in 28073-28082");
    }
    EXPECT_EQ(third.port(), 0);
}
