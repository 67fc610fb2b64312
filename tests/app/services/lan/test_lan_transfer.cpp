#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>

#include "keep_awake/keep_awake_backend.h"
#include "lan_test_peer.h"
#include "no_keep_awake.h"
#include "raw_http_client.h"
#include "services/desktop/wakelock.h"
#include "services/lan/lan_transfer_service.h"
#include "utilities/async.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using namespace kovra::test;

namespace {

// Files on disk to send, with their contents remembered.
struct SourceFiles {
    OutgoingFile add(const QString& name, const QByteArray& content, const QString& sub = {}) {
        QDir(dir.path()).mkpath(sub.isEmpty() ? "." : sub);
        const QString path = QDir(dir.filePath(sub.isEmpty() ? "." : sub)).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        f.close();
        files.push_back(OutgoingFile{path, name, content.size(), {}});
        return files.back();
    }
    QTemporaryDir dir;
    std::vector<OutgoingFile> files;
};

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct Outcome {
    double rate = -1;
    QString error;
    std::exception_ptr failure;
};

Outcome runSend(QCoro::Task<double> task, int timeoutMs = 30000) {
    Outcome o;
    try {
        o.rate = runTask(std::move(task), timeoutMs);
    } catch (const std::exception& e) {
        o.error = errorText(e);
        o.failure = std::current_exception();
    }
    return o;
}

class LanTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        Wakelock::setBackendForTest(&keepAwake);
        LanServer& s = *receiver.server;
        s.acceptRequestHandler = [this](std::shared_ptr<LanAcceptRequest> r) -> QCoro::Task<void> {
            requests.push_back(r);
            if (autoDecision) {
                *autoDecision ? r->accept() : r->decline();
            }
            co_return;
        };
        s.onBytesReceived = [this](const QString& sender, qint64 n) { bytesBySender[sender] += n; };
        s.onFileReceived = [this](const QString& sender, const QString& path, const QString& name, bool) {
            filesBySender[sender].push_back(name);
            paths[name] = path;
        };
        s.onBatchDone = [this](const QString& sender) { done.push_back(sender); };
    }

    void TearDown() override {
        EXPECT_EQ(Wakelock::count(), 0);  // every send let go of its hold
        Wakelock::setBackendForTest(nullptr);
    }

    NoKeepAwake keepAwake;
    LanReceiver receiver;
    FakeLanIdentity me{QStringLiteral("kovra-me")};
    LanTransferService service;
    std::optional<bool> autoDecision = true;
    std::vector<std::shared_ptr<LanAcceptRequest>> requests;
    std::map<QString, qint64> bytesBySender;
    std::map<QString, std::vector<QString>> filesBySender;
    std::map<QString, QString> paths;
    std::vector<QString> done;
};

}  // namespace

TEST_F(LanTransferTest, ABatchArrivesByteForByte) {
    SourceFiles src;
    src.add("empty.txt", {});
    src.add("block.bin", crypto::randomBytes(131'072));
    src.add("block+1.bin", crypto::randomBytes(131'073));
    src.add("Grüße 日本.dat", crypto::randomBytes(5 * 1024 * 1024 + 17));
    src.add("dup.txt", "first", "a");
    src.add("dup.txt", "second", "b");
    qint64 total = 0;
    for (const auto& f : src.files) {
        total += f.size;
    }

    int accepted = 0;
    int holdsWhileSending = 0;
    std::vector<LanSendProgress> reports;
    const Outcome o = runSend(service.send(
        receiver.asDiscovered(), src.files, [] { return false; },
        [&] {
            ++accepted;
            holdsWhileSending = Wakelock::count();
        },
        [&](const LanSendProgress& p) { reports.push_back(p); }, me, QStringLiteral("My PC")));
    ASSERT_TRUE(o.error.isEmpty()) << o.error.toStdString();
    EXPECT_GT(o.rate, 0);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(holdsWhileSending, 1);

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->name, "My PC");
    EXPECT_EQ(requests[0]->description, "6 files");
    EXPECT_EQ(requests[0]->fileCount, 6);
    EXPECT_EQ(requests[0]->totalBytes, total);

    const std::map<QString, QByteArray> expected = {
        {"empty.txt", {}},
        {"block.bin", contentOf(src.files[1].path)},
        {"block+1.bin", contentOf(src.files[2].path)},
        {"Grüße 日本.dat", contentOf(src.files[3].path)},
        {"dup.txt", "first"},
        {"dup (1).txt", "second"},
    };
    EXPECT_EQ(paths.size(), expected.size());
    for (const auto& [name, content] : expected) {
        ASSERT_TRUE(paths.count(name)) << name.toStdString();
        EXPECT_EQ(crypto::sha256(contentOf(paths[name])), crypto::sha256(content)) << name.toStdString();
    }
    EXPECT_EQ(receiver.entries().size(), 6);
    EXPECT_EQ(bytesBySender["kovra-me"], total);
    EXPECT_EQ(done, std::vector<QString>{"kovra-me"});
    EXPECT_FALSE(receiver.server->hasSession("kovra-me"));

    // One forced report per file, the last one complete.
    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(reports.back().filesDone, 6);
    EXPECT_EQ(reports.back().filesTotal, 6);
    EXPECT_EQ(reports.back().bytesDone, total);
    EXPECT_EQ(reports.back().bytesTotal, total);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].filesDone, reports[i - 1].filesDone);
    }
}

// Each upload lane reads and seals its small files in one buffer it keeps:
// a file after a larger one, an empty one, one of a block and a byte, and
// files whose size on disk is not the one announced must each arrive as
// they are on disk, with nothing of the file before them.
TEST_F(LanTransferTest, MixedSizesOnReusedLanesArriveExactly) {
    SourceFiles src;
    const std::vector<qint64> sizes = {
        kLanInlineFileBytes,     0, 10, 131'073, 3, 6 * 1024 * 1024 + 5, 131'072, 1,
        kLanInlineFileBytes + 1, 0, 7,  200'000, 2};
    for (size_t i = 0; i < sizes.size(); ++i) {
        src.add(QStringLiteral("f%1.bin").arg(i), crypto::randomBytes(int(sizes[i])));
    }
    // Listed before they changed on disk: one grew, one shrank.
    src.add("grew.bin", crypto::randomBytes(300'000));
    src.files.back().size = 1000;
    src.add("shrank.bin", crypto::randomBytes(50));
    src.files.back().size = 60'000;

    const Outcome o = runSend(service.send(
        receiver.asDiscovered(), src.files, [] { return false; }, {}, {}, me, QStringLiteral("Me")));
    ASSERT_TRUE(o.error.isEmpty()) << o.error.toStdString();
    ASSERT_EQ(paths.size(), src.files.size());
    for (const OutgoingFile& f : src.files) {
        ASSERT_TRUE(paths.count(f.name)) << f.name.toStdString();
        EXPECT_EQ(crypto::sha256(contentOf(paths[f.name])), crypto::sha256(contentOf(f.path)))
            << f.name.toStdString();
    }
    EXPECT_EQ(receiver.entries().size(), qsizetype(src.files.size()));
}

TEST_F(LanTransferTest, OneFileBatchAnnouncesItsName) {
    SourceFiles src;
    src.add("only.pdf", "pdf");
    const Outcome o = runSend(service.send(receiver.asDiscovered(), src.files, {}, {}, {}, me, "Me"));
    ASSERT_TRUE(o.error.isEmpty()) << o.error.toStdString();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->description, "only.pdf");
}

TEST_F(LanTransferTest, DeclineAndRefusals) {
    SourceFiles src;
    src.add("a.txt", "a");
    autoDecision = false;
    Outcome o = runSend(service.send(receiver.asDiscovered(), src.files, {}, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "Receiver declined the transfer request (403)");
    try {
        std::rethrow_exception(o.failure);
    } catch (const LanTransferDeclined& e) {
        EXPECT_EQ(e.peerName, "Receiver");
        EXPECT_EQ(e.statusCode, 403);
    } catch (...) {
        ADD_FAILURE() << "not a LanTransferDeclined";
    }

    receiver.server->acceptRequestHandler = nullptr;
    o = runSend(service.send(receiver.asDiscovered(), src.files, {}, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "LAN v2 accept rejected (503)");

    // Nothing listening at all.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    DiscoveredDevice nowhere = receiver.asDiscovered();
    nowhere.discovery.port = probe.serverPort();
    probe.close();
    o = runSend(service.send(nowhere, src.files, {}, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "Connection refused");

    // A file without a path.
    autoDecision = true;
    SetUp();
    std::vector<OutgoingFile> inMemory{OutgoingFile{{}, "mem.txt", 3, QByteArray("abc")}};
    o = runSend(service.send(receiver.asDiscovered(), inMemory, {}, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "In-memory files not supported on this platform");
}

// A file that cannot be read fails its batch with the system's words, from
// the read on the event loop (small files) and on the worker (large ones).
TEST_F(LanTransferTest, UnreadableFilesFailWithTheSystemsWords) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("gone.txt");
    const QString folder = dir.filePath("folder.bin");
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct {
        QString path;
        qint64 size;
        QString error;
    } cases[] = {
        {missing, 5, "cannot open " + missing + ": No such file or directory"},
        {folder, 10, "cannot read " + folder + ": Is a directory"},
        {folder, kLanInlineFileBytes + 1, "cannot read " + folder + ": Is a directory"},
    };
    for (const auto& c : cases) {
        LanReceiver peer;
        peer.server->acceptRequestHandler = [](std::shared_ptr<LanAcceptRequest> r) -> QCoro::Task<void> {
            r->accept();
            co_return;
        };
        LanTransferService sender;
        const std::vector<OutgoingFile> files{OutgoingFile{c.path, "file.bin", c.size, {}}};
        const Outcome o = runSend(sender.send(peer.asDiscovered(), files, {}, {}, {}, me, "Me"));
        EXPECT_EQ(o.error, c.error) << c.size;
    }
}

TEST_F(LanTransferTest, CancelMidFileLeavesNoPartialFile) {
    SourceFiles src;
    src.add("big.bin", QByteArray(64 * 1024 * 1024, 'b'));
    src.add("small.bin", "small");
    bool cancelled = false;
    std::vector<QString> failed;
    receiver.server->onUploadFailed = [&](const QString&, const QString& name, const QString&) {
        failed.push_back(name);
    };
    receiver.server->onBytesReceived = [&](const QString&, qint64 n) {
        bytesBySender["x"] += n;
        if (bytesBySender["x"] > 2 * 1024 * 1024) {
            cancelled = true;
        }
    };
    const Outcome o = runSend(service.send(
        receiver.asDiscovered(), src.files, [&] { return cancelled; }, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "LAN v2 transfer cancelled");
    EXPECT_TRUE(waitUntil([&] { return std::ranges::count(failed, QStringLiteral("big.bin")) == 1; }));
    EXPECT_EQ(paths.count("big.bin"), 0u);
    // small.bin went up beside it and may still be ending either way; once
    // it has, nothing but a finished small.bin is left.
    QStringList left;
    EXPECT_TRUE(waitUntil([&] {
        left = receiver.entries();
        left.removeAll("small.bin");
        return left.isEmpty();
    })) << left.join(",").toStdString();
}

TEST_F(LanTransferTest, CancelWhileThePeerDecides) {
    autoDecision.reset();  // nobody answers
    SourceFiles src;
    src.add("a.txt", "a");
    QElapsedTimer t;
    t.start();
    const Outcome o = runSend(service.send(
        receiver.asDiscovered(), src.files, [&] { return t.elapsed() > 300; }, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "LAN v2 transfer cancelled");
    EXPECT_LT(t.elapsed(), 1500);
    // The receiver stops waiting too: the sender went away.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return requests[0]->isExpired(); }));
}

TEST_F(LanTransferTest, AcceptedThenCancelledBeforeUploads) {
    SourceFiles src;
    src.add("a.txt", "a");
    bool cancel = false;
    receiver.server->acceptRequestHandler = [&](std::shared_ptr<LanAcceptRequest> r) -> QCoro::Task<void> {
        cancel = true;  // the user cancels while the answer is on its way
        r->accept();
        co_return;
    };
    int accepted = 0;
    const Outcome o = runSend(service.send(
        receiver.asDiscovered(), src.files, [&] { return cancel; }, [&] { ++accepted; }, {}, me, "Me"));
    EXPECT_EQ(o.error, "LAN v2 transfer cancelled");
    EXPECT_EQ(accepted, 0);
    EXPECT_TRUE(receiver.entries().isEmpty());
}

TEST_F(LanTransferTest, TwoBatchesAtOnceStayApart) {
    FakeLanIdentity other(QStringLiteral("kovra-other"));
    SourceFiles a, b;
    a.add("a1.bin", crypto::randomBytes(700'000));
    a.add("a2.bin", crypto::randomBytes(300'000));
    b.add("b1.bin", crypto::randomBytes(500'000));
    b.add("b2.bin", crypto::randomBytes(900'001));
    b.add("b3.bin", {});

    LanTransferService secondService;
    auto both = [&]() -> QCoro::Task<double> {
        auto first = service.send(receiver.asDiscovered(), a.files, {}, {}, {}, me, "Me");
        auto second = secondService.send(receiver.asDiscovered(), b.files, {}, {}, {}, other, "Other");
        const auto [r1, r2] = co_await whenAllOf(std::move(first), std::move(second));
        co_return r1 + r2;
    };
    const Outcome o = runSend(both());
    ASSERT_TRUE(o.error.isEmpty()) << o.error.toStdString();

    EXPECT_EQ(bytesBySender["kovra-me"], 1'000'000);
    EXPECT_EQ(bytesBySender["kovra-other"], 1'400'001);
    auto sorted = [](std::vector<QString> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(filesBySender["kovra-me"]), (std::vector<QString>{"a1.bin", "a2.bin"}));
    EXPECT_EQ(sorted(filesBySender["kovra-other"]), (std::vector<QString>{"b1.bin", "b2.bin", "b3.bin"}));
    EXPECT_EQ(sorted(done), (std::vector<QString>{"kovra-me", "kovra-other"}));
    for (const auto* src : {&a, &b}) {
        for (const auto& f : src->files) {
            EXPECT_EQ(contentOf(paths[f.name]), contentOf(f.path)) << f.name.toStdString();
        }
    }
}

// The receiver keeps one batch per sender, and a batch's end closes it: a
// second batch of the same sender started before the first has ended waits
// its turn instead of being cut off.
TEST_F(LanTransferTest, ASendersSecondBatchWaitsForItsFirstToEnd) {
    SourceFiles a, b;
    a.add("first.bin", crypto::randomBytes(900'000));
    b.add("second.bin", crypto::randomBytes(400'000));
    auto both = [&]() -> QCoro::Task<double> {
        auto first = service.send(receiver.asDiscovered(), a.files, {}, {}, {}, me, "Me");
        auto second = service.send(receiver.asDiscovered(), b.files, {}, {}, {}, me, "Me");
        const auto [r1, r2] = co_await whenAllOf(std::move(first), std::move(second));
        co_return r1 + r2;
    };
    const Outcome o = runSend(both());
    ASSERT_TRUE(o.error.isEmpty()) << o.error.toStdString();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]->description, "first.bin");
    EXPECT_EQ(requests[1]->description, "second.bin");
    EXPECT_EQ(filesBySender["kovra-me"], (std::vector<QString>{"first.bin", "second.bin"}));
    EXPECT_EQ(done, (std::vector<QString>{"kovra-me", "kovra-me"}));
    EXPECT_EQ(contentOf(paths["first.bin"]), contentOf(a.files[0].path));
    EXPECT_EQ(contentOf(paths["second.bin"]), contentOf(b.files[0].path));
}

TEST_F(LanTransferTest, IdleConnectionsOfOneHostLeaveRoomForEveryoneElse) {
    // Another host tries to take every slot and leaves each connection idle:
    // it gets its share, the rest of its attempts are refused, and a batch
    // from here goes through whole meanwhile.
    http::HttpServer& http = *receiver.server->httpServer().server();
    const QHostAddress idleHost("127.0.0.2");
    const int share = http.options().perSourceLimit();
    EXPECT_EQ(share, kLanMaxConnections / 4);
    std::vector<std::unique_ptr<RawHttpClient>> attempts;  // all kept open from this side
    for (int i = 0; i < kLanMaxConnections; ++i) {
        attempts.push_back(std::make_unique<RawHttpClient>());
        attempts.back()->connect(receiver.server->port(), idleHost);
        if (i < share) {
            ASSERT_TRUE(waitUntil([&] { return http.openConnectionsFrom(idleHost) == i + 1; })) << i;
        } else {
            EXPECT_TRUE(attempts.back()->waitClosed(2000)) << i;
        }
    }

    SourceFiles src;
    src.add("a.bin", crypto::randomBytes(700'000));
    src.add("b.txt", "b");
    src.add("c.bin", crypto::randomBytes(2 * 1024 * 1024 + 3));
    src.add("d.bin", {});
    const Outcome o = runSend(service.send(receiver.asDiscovered(), src.files, {}, {}, {}, me, "Me"));
    ASSERT_TRUE(o.error.isEmpty()) << o.error.toStdString();
    EXPECT_EQ(done, std::vector<QString>{"kovra-me"});
    for (const auto& f : src.files) {
        ASSERT_TRUE(paths.count(f.name)) << f.name.toStdString();
        EXPECT_EQ(contentOf(paths[f.name]), contentOf(f.path)) << f.name.toStdString();
    }
    // The idle ones were not pushed out to make room.
    EXPECT_EQ(http.openConnectionsFrom(idleHost), share);
    for (int i = 0; i < share; ++i) {
        EXPECT_EQ(attempts[i]->socket().state(), QAbstractSocket::ConnectedState) << i;
    }
}

TEST_F(LanTransferTest, SilentReceiverTimesOutAfterTheBody) {
    // Accepts, then swallows the upload and never answers.
    http::PortBoundHttpServer silent(
        28073, 10, "Silent",
        [&](http::HttpRequest& rq, http::HttpResponseWriter& rs) -> QCoro::Task<void> {
            if (rq.path == "/accept") {
                co_await rq.readAll(1 << 20);
                rs.send(200);
                co_return;
            }
            co_await rq.discardBody(1 << 30);
            co_await Sleeper::system().sleep(5000);
            rs.send(200);
        },
        {});
    silent.start();
    DiscoveredDevice peer = receiver.asDiscovered();
    peer.discovery.port = silent.port();
    LanTransferService impatient(Clock::system(),
                                 LanTransferOptions{10'000, 300'000, 5'000, 400, 60'000, {}});
    SourceFiles src;
    src.add("a.txt", "a");
    QElapsedTimer t;
    t.start();
    const Outcome o = runSend(impatient.send(peer, src.files, {}, {}, {}, me, "Me"));
    EXPECT_EQ(o.error, "No answer within 400 ms");
    EXPECT_LT(t.elapsed(), 3000);
}
