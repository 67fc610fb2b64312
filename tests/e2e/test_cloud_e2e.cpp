// Headless nodes sending files to each other through the cloud stand-in, all
// of them real processes on the loopback of a network namespace of this
// run's own (scripts/netns --inside a). The stand-in is started once and
// reset before every case; every case has fresh nodes and folders.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

#include "e2e_files.h"
#include "emulator_process.h"
#include "node_process.h"
#include "qt_printers.h"
#include "run_task.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"

#ifndef KOVRA_CLOUD_EMULATOR_PATH
#error "KOVRA_CLOUD_EMULATOR_PATH must name the stand-in program"
#endif

using namespace kovra;
using namespace kovra::e2e;

using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::tabbed;

namespace {

// A qint64, so that sizes such as 64 * kMiB + 12345 are worked out in 64 bits. It is also the size
// of one chunk of a file: CloudReceiverStops takes two stored chunks to be 2 * kMiB.
constexpr qint64 kMiB = 1024 * 1024;
// The wildcards stand for the transfer, the file and the chunk number. Sends to one device or by
// code and envelope sends use different routes, so a fault set on one pattern leaves the other
// kind of send alone.
const QString kChunkPut = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
const QString kEnvelopeChunkPut = QStringLiteral("/v1/e-transfers/*/files/*/chunks/*");

// Hidden and system entries are listed too, so a leftover part file shows up in the checks that a
// folder is empty or holds exact names. A folder that was never made gives an empty list, just
// like an empty one.
QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// The pattern must have a group named `at`; without one this gives 0 instead of failing. Values
// from two nodes may be compared because both run on the same machine.
qint64 atOf(const QRegularExpressionMatch& m) {
    return m.captured(QStringLiteral("at")).toLongLong();
}

// Base of all the cases here, including the parameterised suites. GoogleTest makes a new fixture
// object for each case, so `_netns`, `_tmp` and `_files` are fresh every time, while the static
// `_emulator` outlives the cases of a suite.
class CloudEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!netnsFromEnvironment()) {
            return;
        }
        _emulator = new EmulatorProcess(QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH));
        if (_emulator->isListening()) {
            // Set before any case starts a node, since a child process takes over the environment
            // as it is at its start.
            qputenv("KOVRA_CLOUD_ENDPOINT", _emulator->endpoint().toUtf8());
        }
    }
    // Back to null, so that the next suite starts from the same state. Deleting null does nothing,
    // which covers a run without namespaces.
    static void TearDownTestSuite() {
        delete _emulator;
        _emulator = nullptr;
    }

    void SetUp() override {
        // Asked first: on a skip the lines below must not run, because `_emulator` is null then.
        // startNode later reads `_netns` without a check and relies on this test having passed.
        _netns = netnsFromEnvironment();
        if (!_netns) {
            GTEST_SKIP()
                << "needs root and ip netns: run through scripts/netns --inside a (ctest does) as root";
        }
        // A fatal failure in SetUp keeps the body of the case from running, so the bodies can use
        // emu() without checking it.
        ASSERT_TRUE(_emulator && _emulator->isListening())
            << (_emulator ? _emulator->output().toStdString() : "");
        ASSERT_EQ(emu().control("POST", "/_emu/reset").status, 200);
        ASSERT_TRUE(_tmp.isValid());
        // Sources live beside the nodes' homes (`a`, `b` and so on) under the same temporary
        // folder, so no node's receive folder ever holds a file the test made itself.
        _files = QDir(_tmp.filePath(QStringLiteral("files")));
        QDir().mkpath(_files.path());
    }

    static EmulatorProcess& emu() { return *_emulator; }

    // A node on the namespace's loopback; a short inactivity limit, so that a
    // stalled chunk ends within seconds.
    std::unique_ptr<NodeProcess> startNode(const QString& dir, const QString& name, QStringList extra = {}) {
        // `extra` comes after the fixed options. The 2000 ms are repeated in the failure text that
        // the "Stalled" case of CloudChunkFault expects, so the two must change together.
        auto node = std::make_unique<NodeProcess>(
            _netns->a, _tmp.filePath(dir), name,
            QStringList{QStringLiteral("--cloud-idle-ms"), QStringLiteral("2000")} + extra);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one. The node is handed back even when it has no id.
        EXPECT_FALSE(node->deviceId().isEmpty()) << node->dump().toStdString();
        return node;
    }

    // Waits for the events socket, because that is how a receiver learns of a transfer. An ASSERT
    // that fails here ends this helper, not the case that called it.
    static void goOnline(NodeProcess& node) {
        node.command(QStringLiteral("cloud-register"));
        ASSERT_TRUE(node.waitFor(QStringLiteral("^cloud-events-connected"), 10000))
            << node.dump().toStdString();
    }

    // `node` is the folder name given to startNode, such as "b", not the display name "Beta".
    QString receivedDir(const QString& node) const {
        return _tmp.filePath(node + QStringLiteral("/received"));
    }

    // Every chunk upload moves at this rate, so a transfer lasts long enough
    // to act in.
    static void slowUploads(qint64 bytesPerSecond, const QString& route = kChunkPut) {
        // `requestBody` puts the limit on what the node sends, not on the answer. The rate holds
        // for each connection: six of them at 4 MiB/s move about 24 MiB/s together, so 64 MiB take
        // a little under 3 s.
        emu().controlOk("POST", "/_emu/faults",
                        Json{{"method", "PUT"},
                             {"path", route.toStdString()},
                             {"action", "bandwidth"},
                             {"bytesPerSecond", bytesPerSecond},
                             {"requestBody", true}});
    }

    // The one transfer on the stand-in.
    static Json onlyTransfer() {
        // An empty list gives an empty object, so that `list[0]` is not read past the end; the
        // count check has failed the case by then.
        const Json list = emu().controlOk("GET", "/_emu/transfers");
        EXPECT_EQ(list.size(), 1u) << list.dump();
        return list.empty() ? Json::object() : list[0];
    }

    // A receive that never ended in success, and left nothing behind.
    void expectNothingReceived(NodeProcess& receiver, const QString& dir = QStringLiteral("b")) {
        // A timeout of 0 looks at the output so far and does not wait. Callers must therefore
        // first wait for the line that ends the transfer, or this would pass simply by looking too
        // early.
        EXPECT_FALSE(receiver.waitFor(QStringLiteral("^cloud-receive-done "), 0))
            << receiver.dump().toStdString();
        EXPECT_FALSE(receiver.waitFor(QStringLiteral("^cloud-received "), 0));
        EXPECT_TRUE(filesIn(receivedDir(dir)).isEmpty())
            << filesIn(receivedDir(dir)).join(QLatin1Char(' ')).toStdString();
    }

    // The files in a node's receive folder are exactly these, byte for byte.
    void expectReceived(const QString& dir, const QStringList& sentPaths) {
        QStringList names;
        for (const QString& path : sentPaths) {
            names.append(QFileInfo(path).fileName());
        }
        // QDir lists by name ignoring case, while sort() goes by character code. The two orders
        // agree for the lower-case names used here; a mix of cases could make equal sets compare
        // unequal.
        names.sort();
        // The whole list is compared, so an extra file or a leftover part file fails as well as a
        // missing one. It is an ASSERT so that no hash is taken of a file that is not there.
        ASSERT_EQ(filesIn(receivedDir(dir)), names) << dir.toStdString();
        for (const QString& path : sentPaths) {
            EXPECT_EQ(fileHash(QDir(receivedDir(dir)).filePath(QFileInfo(path).fileName())), fileHash(path))
                << dir.toStdString() << " " << path.toStdString();
        }
    }

    static inline EmulatorProcess* _emulator = nullptr;
    std::optional<NetnsPair> _netns;
    // The nodes are locals of the test bodies, so they are gone before this member removes the
    // folder they write to.
    QTemporaryDir _tmp;
    QDir _files;
};

TEST_F(CloudEndToEnd, LargeFileIsReceivedWhileItUploads) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    b->command(QStringLiteral("cloud-auto all"));
    // About 3 s of upload: six connections at 4 MiB/s each.
    slowUploads(4 * kMiB);
    // The odd 12345 bytes make the file end in a chunk that is not full: 64 whole ones and a short
    // last one.
    const QString path = makeFile(_files, QStringLiteral("large.bin"), 64 * kMiB + 12345);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));

    // The `at` group is what atOf() reads below. The space after `send=1` keeps the pattern from
    // matching `send=10`.
    const auto sent = a->waitFor(QStringLiteral("^cloud-send-done send=1 .* at=(?<at>\\d+)"), 30000);
    ASSERT_TRUE(sent) << a->dump().toStdString();
    const auto done =
        b->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 .* at=(?<at>\\d+)"), 15000);
    ASSERT_TRUE(done) << b->dump().toStdString();
    // The receiver had bytes on disk before the sender's complete.
    const auto firstBytes =
        b->waitFor(QStringLiteral("^cloud-receive-progress .* bytes=[1-9]\\d*/\\d+ at=(?<at>\\d+)"), 0);
    // The pattern asks for a first digit from 1 to 9, so a progress line of 0 bytes does not
    // count. The receive has ended by now, so the line must already be in the output and needs no
    // wait.
    ASSERT_TRUE(firstBytes) << b->dump().toStdString();
    // This is the point of the case: a receiver that began only after the upload had ended would
    // still pass the checks on content below.
    EXPECT_LT(atOf(*firstBytes), atOf(*sent));

    const QStringList received = filesIn(receivedDir(QStringLiteral("b")));
    ASSERT_EQ(received, QStringList{QStringLiteral("large.bin")});
    EXPECT_EQ(fileHash(QDir(receivedDir(QStringLiteral("b"))).filePath(received[0])), fileHash(path));
    EXPECT_EQ(onlyTransfer()["state"], "delivered");
}

// One envelope to three devices; the third declines while the files are
// still going up. The decline is that recipient's alone: the send goes on
// and completes, and the other two receive every byte.
TEST_F(CloudEndToEnd, EnvelopeReachesTheRecipientsThatDidNotDecline) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    auto c = startNode(QStringLiteral("c"), QStringLiteral("Gamma"));
    auto d = startNode(QStringLiteral("d"), QStringLiteral("Delta"));
    for (NodeProcess* n : {a.get(), b.get(), c.get(), d.get()}) {
        goOnline(*n);
    }
    // The modes are set before the send, so that each node already knows what to do when the
    // announcement comes: two accept by themselves, and the third prints a question and waits.
    b->command(QStringLiteral("cloud-auto all"));
    c->command(QStringLiteral("cloud-auto all"));
    d->command(QStringLiteral("cloud-auto ask"));
    // One chunk at a time at 2 MiB/s: the send lasts about 2 s.
    slowUploads(2 * kMiB, kEnvelopeChunkPut);
    const QStringList paths{makeFile(_files, QStringLiteral("group.bin"), 3 * kMiB + 4321),
                            makeFile(_files, QStringLiteral("note.txt"), 777)};
    // The three ids are joined by commas into one field, so that everything after the second field
    // is a path, however many recipients there are.
    a->command(tabbed(QStringList{QStringLiteral("cloud-envelope-send"),
                                  QStringList{b->deviceId(), c->deviceId(), d->deviceId()}.join(',')} +
                      paths));

    const auto asked = d->waitFor(QStringLiteral("^cloud-ask transfer=(\\S+) "), 10000);
    ASSERT_TRUE(asked) << d->dump().toStdString();
    // An envelope has one transfer id for all its recipients. The id learnt from the question to
    // `d` is therefore the one that `b` and `c` must report below.
    const QString transferId = asked->captured(1);
    d->command(QStringLiteral("cloud-decline ") + transferId);
    ASSERT_TRUE(d->waitFor(QStringLiteral("^cloud-declined transfer=") + transferId, 5000))
        << d->dump().toStdString();
    // Guards the meaning of the case: had the send ended already, the decline could not show that
    // a running send survives it.
    EXPECT_FALSE(a->waitFor(QStringLiteral("^cloud-send-(done|failed|cancelled) "), 0))
        << "the decline came too late to test anything\n"
        << a->dump().toStdString();

    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-send-done send=1 "), 20000)) << a->dump().toStdString();
    for (NodeProcess* n : {b.get(), c.get()}) {
        ASSERT_TRUE(
            n->waitFor(QStringLiteral("^cloud-receive-done transfer=") + transferId + " files=2 ", 15000))
            << n->dump().toStdString();
        EXPECT_TRUE(n->waitFor(QStringLiteral("^cloud-receive-envelope transfer=") + transferId, 0));
    }
    expectReceived(QStringLiteral("b"), paths);
    expectReceived(QStringLiteral("c"), paths);
    EXPECT_FALSE(a->waitFor(QStringLiteral("^cloud-send-(failed|cancelled) "), 0)) << a->dump().toStdString();
    expectNothingReceived(*d, QStringLiteral("d"));

    // The state is checked for each recipient, keyed by device id, because one envelope ends
    // differently for different devices.
    const Json transfer = onlyTransfer();
    EXPECT_EQ(transfer["recipients"][b->deviceId().toStdString()], "done") << transfer.dump();
    EXPECT_EQ(transfer["recipients"][c->deviceId().toStdString()], "done") << transfer.dump();
    EXPECT_EQ(transfer["recipients"][d->deviceId().toStdString()], "declined") << transfer.dump();
}

// A code reaches whoever claims it first; a later claim by someone else and a
// code that was never given each fail with the receive's text, and neither
// disturbs the transfer.
TEST_F(CloudEndToEnd, CodeSendIsClaimedOnceAndOtherClaimsFail) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    auto c = startNode(QStringLiteral("c"), QStringLiteral("Gamma"));
    const QStringList paths{makeFile(_files, QStringLiteral("for-a-stranger.bin"), 2 * kMiB + 99)};
    // The code send registers by itself; only the claimers' nodes start cold.
    a->command(tabbed(QStringList{QStringLiteral("cloud-code-send")} + paths));
    const auto created =
        a->waitFor(QStringLiteral("^cloud-code-created send=1 transfer=\\S+ code=(\\S+)$"), 10000);
    ASSERT_TRUE(created) << a->dump().toStdString();
    const QString code = created->captured(1);
    // The made-up code further down has this same shape, so it is refused for being unknown and
    // not for being malformed.
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(code).hasMatch())
        << code.toStdString();

    b->command(QStringLiteral("cloud-claim ") + code);
    // Waited for before `c` tries, so that it is certain which of the two claims was first.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-claimed claim=1 "), 10000)) << b->dump().toStdString();

    struct LateClaim {
        QString code;
        QString text;
    };
    const LateClaim lateClaims[] = {
        {code, QStringLiteral("Cloud receive failed (409).")},
        {QStringLiteral("ZZZZ-ZZZ9") == code ? QStringLiteral("ZZZZ-ZZZ8") : QStringLiteral("ZZZZ-ZZZ9"),
         QStringLiteral("This cloud transfer is not available.")},
    };
    // The node numbers its claims from 1. Counting along makes the second wait look for `claim=2`,
    // so it cannot be satisfied by the line of the first failure.
    int claimNo = 0;
    for (const LateClaim& late : lateClaims) {
        c->command(QStringLiteral("cloud-claim ") + late.code);
        const auto failed =
            c->waitFor(QStringLiteral("^cloud-claim-failed claim=%1 error=\"(.*)\"$").arg(++claimNo), 10000);
        ASSERT_TRUE(failed) << c->dump().toStdString();
        EXPECT_EQ(failed->captured(1), late.text) << late.code.toStdString();
    }

    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-send-done send=1 "), 15000)) << a->dump().toStdString();
    EXPECT_TRUE(a->waitFor(QStringLiteral("^cloud-code-claimed send=1"), 0));
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 "), 15000))
        << b->dump().toStdString();
    expectReceived(QStringLiteral("b"), paths);
    // Checked after the delivery to `b`, so it covers both of the failed claims and all the time
    // the transfer took.
    EXPECT_FALSE(c->waitFor(QStringLiteral("^cloud-claimed "), 0)) << c->dump().toStdString();
    expectNothingReceived(*c, QStringLiteral("c"));
    EXPECT_EQ(onlyTransfer()["state"], "delivered");
}

struct CancelCase {
    // Becomes the last part of the test's name through the lambda at the INSTANTIATE call, so it
    // must be unique in its suite and hold letters and digits only. The other case structs below
    // follow the same rule.
    const char* name;
    bool bySender;
};

class CloudCancel : public CloudEndToEnd, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CloudCancel, MidTransferEndsCancelledOnBothSidesWithNoPartialFile) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    b->command(QStringLiteral("cloud-auto all"));
    slowUploads(2 * kMiB);
    // 48 MiB at 2 MiB/s on each of six connections take about 4 s, which leaves time to cancel
    // once the first bytes have arrived.
    const QString path = makeFile(_files, QStringLiteral("cancelled.bin"), 48 * kMiB);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));
    // Cancelling before any byte was stored would not show that a partial file is cleaned up.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-progress .* bytes=[1-9]"), 15000))
        << b->dump().toStdString();

    // With `bySender` true, `a` cancels and must report `by=self`, while `b` must report
    // `by=peer`. With false the roles and both patterns swap.
    NodeProcess& canceller = GetParam().bySender ? *a : *b;
    NodeProcess& other = GetParam().bySender ? *b : *a;
    canceller.command(GetParam().bySender ? QStringLiteral("cloud-cancel-send 1")
                                          : QStringLiteral("cloud-cancel-receive"));
    const QString self = GetParam().bySender
                             ? QStringLiteral("^cloud-send-cancelled send=1 by=self")
                             : QStringLiteral("^cloud-receive-cancelled transfer=\\S+ by=self");
    const QString peer = GetParam().bySender
                             ? QStringLiteral("^cloud-receive-cancelled transfer=\\S+ by=peer")
                             : QStringLiteral("^cloud-send-cancelled send=1 by=peer");
    ASSERT_TRUE(canceller.waitFor(self, 5000)) << canceller.dump().toStdString();
    ASSERT_TRUE(other.waitFor(peer, 10000)) << other.dump().toStdString();

    // Both sides have reported the cancel by now, so looking at the output without waiting is
    // enough.
    EXPECT_FALSE(a->waitFor(QStringLiteral("^cloud-send-(done|failed) "), 0)) << a->dump().toStdString();
    expectNothingReceived(*b);
    EXPECT_EQ(onlyTransfer()["state"], "cancelled");
}

INSTANTIATE_TEST_SUITE_P(BySide, CloudCancel,
                         ::testing::Values(CancelCase{"BySender", true}, CancelCase{"ByReceiver", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChunkFaultCase {
    const char* name;
    const char* action;
    const char* error;  // the sender's failure text, as a pattern
};

class CloudChunkFault : public CloudEndToEnd, public ::testing::WithParamInterface<ChunkFaultCase> {};

// One chunk upload goes wrong: the send fails, cancels the transfer for the
// receiver, and neither side reports success or keeps a partial file.
TEST_P(CloudChunkFault, FailsBothSidesWithinBoundedTime) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    b->command(QStringLiteral("cloud-auto all"));
    // Chunks are numbered from 0, so this is the fifth of the 16 chunks of the file below. Earlier
    // ones can pass, and the failure falls inside a transfer that is under way.
    Json rule{{"method", "PUT"},
              {"path", "/v1/transfers/*/files/*/chunks/4"},
              {"times", 1},
              {"action", GetParam().action}};
    // Made a std::string because comparing the plain pointers would compare addresses, not text.
    if (std::string(GetParam().action) == "respond") {
        rule["status"] = 500;
        rule["body"] = R"({"error":"injected"})";
    } else {
        // The other faults let 65536 bytes of the chunk through and then act. `requestBody` makes
        // that count the bytes going up; the faults on downloads in this file leave it out.
        rule["afterBytes"] = 65536;
        rule["requestBody"] = true;
    }
    // Qt sends a PUT cut by a reset again by itself (at most twice), which a
    // whole sealed chunk allows; every copy of this chunk is cut here.
    if (std::string(GetParam().action) == "reset") {
        // Lifts the limit of one use. With it, the repeated PUT would get through and the send
        // would succeed.
        rule["times"] = -1;
    }
    emu().controlOk("POST", "/_emu/faults", rule);
    slowUploads(8 * kMiB);
    const QString path = makeFile(_files, QStringLiteral("faulty.bin"), 16 * kMiB);
    // Started before the send, so that the bound below covers both the sender's failure and the
    // receiver's end.
    QElapsedTimer clock;
    clock.start();
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));

    // The inactivity limit is 2 s here; everything else ends at once.
    const auto failed = a->waitFor(QStringLiteral("^cloud-send-failed send=1 .*error=\"(.*)\"$"), 15000);
    ASSERT_TRUE(failed) << a->dump().toStdString();
    EXPECT_TRUE(
        QRegularExpression(QString::fromLatin1(GetParam().error)).match(failed->captured(1)).hasMatch())
        << failed->captured(1).toStdString();
    // Either ending is accepted, as the receiver may hear of the cancel or run into it with a
    // request of its own.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-(cancelled|failed) "), 10000))
        << b->dump().toStdString();
    // The two waits alone would allow 25 s together; this holds the whole course to 15 s.
    EXPECT_LT(clock.elapsed(), 15000);
    expectNothingReceived(*b);
    EXPECT_EQ(onlyTransfer()["state"], "cancelled");
}

// The patterns depend on values set elsewhere: 500 is the status put into the rule, and 2000 ms
// the limit given in startNode. For the reset, "." asks only that there is some text.
INSTANTIATE_TEST_SUITE_P(Faults, CloudChunkFault,
                         ::testing::Values(ChunkFaultCase{"ServerError", "respond",
                                                          "^Cloud transfer failed \\(500\\)\\.$"},
                                           ChunkFaultCase{"Stalled", "stall", "^No data moved for 2000 ms$"},
                                           ChunkFaultCase{"ResetMidBody", "reset", "."}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunk download cut by a reset is a transport failure the receive waits
// out: the file still arrives whole, once.
TEST_F(CloudEndToEnd, ReceiveRidesOutAChunkDownloadCutMidBody) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    b->command(QStringLiteral("cloud-auto all"));
    // The answer is kept for its `id`, by which the rule is recognised at the end of the case.
    const Json rule = emu().controlOk("POST", "/_emu/faults",
                                      Json{{"method", "GET"},
                                           {"path", "/v1/transfers/*/files/*/chunks/2"},
                                           {"times", 1},
                                           {"action", "reset"},
                                           {"afterBytes", 65536}});
    // Six whole chunks and one of 77 bytes, so the cut chunk 2 has whole chunks before and after
    // it.
    const QString path = makeFile(_files, QStringLiteral("bumpy.bin"), 6 * kMiB + 77);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));
    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-send-done send=1 "), 15000)) << a->dump().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 "), 15000))
        << b->dump().toStdString();
    // The fault did act: its one use is spent.
    const Json faults = emu().controlOk("GET", "/_emu/faults");
    // Without this check the case would also pass if the fault had never matched a request, and
    // would then say nothing about recovery.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["id"], rule["id"]);
    EXPECT_EQ(faults[0]["times"], 0) << faults.dump();
    const QStringList received = filesIn(receivedDir(QStringLiteral("b")));
    ASSERT_EQ(received, QStringList{QStringLiteral("bumpy.bin")});
    EXPECT_EQ(fileHash(QDir(receivedDir(QStringLiteral("b"))).filePath(received[0])), fileHash(path));
}

struct StopCase {
    const char* name;
    bool crash;  // else an orderly quit
};

class CloudReceiverStops : public CloudEndToEnd, public ::testing::WithParamInterface<StopCase> {};

// Chunk 2 of 4 never comes: whichever way the receiving program ends then,
// nothing in its folder carries the file's name with half its bytes.
TEST_P(CloudReceiverStops, MidFileLeavesNoFileUnderItsFinalName) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    b->command(QStringLiteral("cloud-auto all"));
    // The stall is on the download and gives no `times`, so the chunk stays out of reach. The
    // upload is not touched, which is why the send below can still finish.
    emu().controlOk("POST", "/_emu/faults",
                    Json{{"method", "GET"},
                         {"path", "/v1/transfers/*/files/*/chunks/2"},
                         {"action", "stall"},
                         {"afterBytes", 1000}});
    const QString path = makeFile(_files, QStringLiteral("stalled.bin"), 4 * kMiB);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));
    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-send-done send=1 "), 15000)) << a->dump().toStdString();
    const QDir received(receivedDir(QStringLiteral("b")));
    // Chunks 0 and 1 make exactly 2 MiB. The 1000 bytes let through of chunk 2 must not show in
    // the size, so a file of 2 MiB + 1000 bytes would not count.
    const auto holdsTwoChunks = [&] {
        for (const QString& name : filesIn(received.path())) {
            // A new QFileInfo on each look reads the size afresh; one kept between polls could
            // return a cached value.
            if (QFileInfo(received.filePath(name)).size() == 2 * kMiB) {
                return true;
            }
        }
        return false;
    };
    // The program must not be ended earlier, or there might be no half-received file for the check
    // below to judge.
    ASSERT_TRUE(test::waitUntil(holdsTwoChunks, 15000))
        << filesIn(received.path()).join(QLatin1Char(' ')).toStdString() << "\n"
        << b->dump().toStdString();
    if (GetParam().crash) {
        b->kill();
    } else {
        b->command(QStringLiteral("quit"));
        // The folder is read only after the program has ended, so that its closing work cannot
        // change the files during the check.
        ASSERT_TRUE(b->waitForExit(5000)) << b->dump().toStdString();
    }
    // An empty folder passes too: a part file may stay behind or be removed, as long as nothing
    // carries the final name.
    for (const QString& name : filesIn(received.path())) {
        EXPECT_TRUE(name.startsWith(QLatin1String(kPartFilePrefix)) &&
                    name.endsWith(QLatin1String(kPartFileSuffix)))
            << name.toStdString();
    }
    EXPECT_FALSE(b->waitFor(QStringLiteral("^cloud-received "), 0)) << b->dump().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, CloudReceiverStops,
                         ::testing::Values(StopCase{"Quit", false}, StopCase{"Crash", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SocketFaultCase {
    const char* name;
    bool silence;  // the stand-in stops answering anything; else it closes the socket
};

class CloudEventsFault : public CloudEndToEnd, public ::testing::WithParamInterface<SocketFaultCase> {};

// The events socket goes away while a transfer is being received: the loss
// is noticed in bounded time and the socket comes back, the receive (plain
// requests) goes on, and the announcement the stand-in replays on the new
// socket does not start a second receive.
TEST_P(CloudEventsFault, SocketLossIsNoticedAndTheReceiveGoesOn) {
    // Short, so that silence is noticed within the transfer: two periods are 800 ms, while 24 MiB
    // at about 12 MiB/s take some 2 s.
    const int pingMs = 400;
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"),
                       {QStringLiteral("--events-ping-ms"), QString::number(pingMs),
                        QStringLiteral("--events-reconnect-ms"), QStringLiteral("500")});
    goOnline(*a);
    goOnline(*b);
    b->command(QStringLiteral("cloud-auto all"));
    slowUploads(2 * kMiB);
    const QString path = makeFile(_files, QStringLiteral("steady.bin"), 24 * kMiB);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-progress .* bytes=[1-9]"), 15000))
        << b->dump().toStdString();

    // Holds where the first connect line was found. The wait for the disconnect starts there, and
    // the one for the second connect starts at `lostLine`; searched from the top, that last wait
    // would find the first connect again.
    int connectedLine = 0;
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-events-connected"), 0, &connectedLine));
    QElapsedTimer clock;
    clock.start();
    if (GetParam().silence) {
        emu().controlOk("PUT", "/_emu/pongs", Json{{"answer", "nothing"}});
    } else {
        const Json closed = emu().controlOk(
            "POST", QByteArray("/_emu/devices/") + b->deviceId().toUtf8() + "/close", Json{{"code", 1001}});
        // One closed socket shows that the node held a single events link and that this was the
        // one taken away.
        EXPECT_EQ(closed["sockets"], 1) << closed.dump();
    }
    int lostLine = 0;
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-events-disconnected"), 5000, &lostLine, connectedLine))
        << b->dump().toStdString();
    // Silence is noticed after two ping periods; a close at once.
    EXPECT_LT(clock.elapsed(), GetParam().silence ? 3 * pingMs + 500 : 1000);
    // Comes before the wait for the new socket, which would otherwise go silent and be dropped as
    // well. After a plain close the answers were never turned off, and this changes nothing.
    emu().controlOk("PUT", "/_emu/pongs", Json{{"answer", "all"}});
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-events-connected"), 10000, nullptr, lostLine))
        << b->dump().toStdString();

    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-send-done send=1 "), 30000)) << a->dump().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 "), 15000))
        << b->dump().toStdString();
    // Counted over the whole output and after the receive has ended, so a second start at any
    // moment up to then would show.
    EXPECT_EQ(b->lines().filter(QRegularExpression(QStringLiteral("^cloud-receive-started "))).size(), 1)
        << b->dump().toStdString();
    const QStringList received = filesIn(receivedDir(QStringLiteral("b")));
    ASSERT_EQ(received, QStringList{QStringLiteral("steady.bin")});
    EXPECT_EQ(fileHash(QDir(receivedDir(QStringLiteral("b"))).filePath(received[0])), fileHash(path));
}

INSTANTIATE_TEST_SUITE_P(Faults, CloudEventsFault,
                         ::testing::Values(SocketFaultCase{"Dropped", false},
                                           SocketFaultCase{"Silenced", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that answers the protocol's pings but sends no text "pong" keeps
// the link: any frame shows it alive.
TEST_F(CloudEndToEnd, AServiceWithoutTextPongsKeepsTheEventsLink) {
    const int pingMs = 300;
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"),
                       {QStringLiteral("--events-ping-ms"), QString::number(pingMs)});
    goOnline(*b);
    int connectedLine = 0;
    // goOnline has already seen this line; the wait is repeated to learn its position, from which
    // the search below starts.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-events-connected"), 10000, &connectedLine))
        << b->dump().toStdString();
    emu().controlOk("PUT", "/_emu/pongs", Json{{"answer", "protocol"}});
    // Meant to run its full time: 8 * 300 = 2400 ms, against the 600 ms after which a silent link
    // would be given up. The case therefore always takes that long when it passes.
    EXPECT_FALSE(b->waitFor(QStringLiteral("^cloud-events-disconnected"), 8 * pingMs, nullptr, connectedLine))
        << b->dump().toStdString();
}

struct FavouriteCase {
    const char* name;
    bool sameIdentity;  // the favourite holds the key the sender's id is bound to
};

class CloudFavourite : public CloudEndToEnd, public ::testing::WithParamInterface<FavouriteCase> {};

// Only a favourite whose id and identity key both match is accepted without
// asking; the same id under another key asks.
TEST_P(CloudFavourite, AutoAcceptNeedsTheFavouritesIdentityKey) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    a->command(QStringLiteral("cloud-identity"));
    const auto identity = a->waitFor(QStringLiteral("^cloud-identity id=\\S+ identity=(\\S+)"), 5000);
    ASSERT_TRUE(identity) << a->dump().toStdString();
    // The other key is a newly made, valid Ed25519 key written in the same form, so what differs
    // is whose key it is and not whether it can be read.
    const QString key = GetParam().sameIdentity ? identity->captured(1)
                                                : base64UrlNoPadding(crypto::ed25519Generate().publicKey);
    b->command(tabbed({QStringLiteral("cloud-favourite-add"), a->deviceId(), key, QStringLiteral("Alpha")}));
    // The favourite must be stored before the file is offered, or the offer could be judged
    // without it.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-favourite-added id=") + a->deviceId(), 5000))
        << b->dump().toStdString();
    const QString path = makeFile(_files, QStringLiteral("trusted.txt"), 300 * 1024);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));

    if (GetParam().sameIdentity) {
        ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 "), 15000))
            << b->dump().toStdString();
        // Shows why the transfer was accepted. The file arriving would not be enough, as another
        // accept mode would bring it too.
        EXPECT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-started .* accepted=favourite "), 0));
        EXPECT_EQ(fileHash(QDir(receivedDir(QStringLiteral("b"))).filePath(QStringLiteral("trusted.txt"))),
                  fileHash(path));
        return;
    }
    const auto asked =
        b->waitFor(QStringLiteral("^cloud-ask transfer=(\\S+) from=\\S+ reason=(\\S+)"), 15000);
    ASSERT_TRUE(asked) << b->dump().toStdString();
    EXPECT_EQ(asked->captured(2), QStringLiteral("identity-mismatch"));
    // The question must hold the receive back; a node that asked and began to fetch at the same
    // time would be caught here.
    EXPECT_FALSE(b->waitFor(QStringLiteral("^cloud-receive-started "), 0)) << b->dump().toStdString();
    b->command(QStringLiteral("cloud-decline ") + asked->captured(1));
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-declined transfer=") + asked->captured(1), 5000))
        << b->dump().toStdString();
    // The one recipient has declined, so the whole transfer ends. In an envelope the same answer
    // ends that recipient's part alone.
    EXPECT_EQ(onlyTransfer()["state"], "cancelled");
    expectNothingReceived(*b);
}

INSTANTIATE_TEST_SUITE_P(Identity, CloudFavourite,
                         ::testing::Values(FavouriteCase{"SameKey", true}, FavouriteCase{"OtherKey", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that puts its own key where the favourite's belongs, with the
// favourite's record left out, gets nothing: the send refuses to seal the
// files for a key the favourite never signed.
TEST_F(CloudEndToEnd, ASendToAFavouriteIsNeverSealedForAKeyItDidNotSign) {
    auto a = startNode(QStringLiteral("a"), QStringLiteral("Alpha"));
    auto b = startNode(QStringLiteral("b"), QStringLiteral("Beta"));
    goOnline(*a);
    goOnline(*b);
    // The receiver would take anything, so if nothing arrives it is the sender that refused.
    b->command(QStringLiteral("cloud-auto all"));
    b->command(QStringLiteral("cloud-identity"));
    const auto identity = b->waitFor(QStringLiteral("^cloud-identity id=\\S+ identity=(\\S+)"), 5000);
    ASSERT_TRUE(identity) << b->dump().toStdString();
    // The key comes from `b` itself and not from the service, which gives `a` something to hold
    // the service's answer against.
    a->command(tabbed({QStringLiteral("cloud-favourite-add"), b->deviceId(), identity->captured(1),
                       QStringLiteral("Beta")}));
    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-favourite-added id=") + b->deviceId(), 5000))
        << a->dump().toStdString();
    // Acts on the request that creates the transfer, where the sender is told the receiver's key.
    // One use, so that the second send below gets a true answer.
    emu().controlOk("POST", "/_emu/faults",
                    Json{{"method", "POST"},
                         {"path", "/v1/transfers"},
                         {"action", "lie"},
                         {"lie", "replaceReceiver"},
                         {"times", 1}});
    const QString path = makeFile(_files, QStringLiteral("payroll.xlsx"), 300 * 1024);
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));
    const auto failed = a->waitFor(QStringLiteral("^cloud-send-failed send=1 .*error=(.*)$"), 15000);
    ASSERT_TRUE(failed) << a->dump().toStdString();
    EXPECT_TRUE(failed->captured(1).contains(QStringLiteral("Cloud transfer has no signed receiver record")))
        << failed->captured(1).toStdString();
    for (const Json& r : emu().controlOk("GET", "/_emu/requests")) {
        EXPECT_FALSE(r.value("method", "") == "PUT" &&
                     r.value("path", "").find("/chunks/") != std::string::npos)
            << r.dump();
    }
    // Must stay before the second send, which does put a file into this folder.
    expectNothingReceived(*b);

    // The same send with the service honest again reaches the favourite.
    a->command(tabbed({QStringLiteral("cloud-send"), b->deviceId(), path}));
    // The node counts failed sends too, so this one is number 2. It shows that the refusal came
    // from the replaced key and not from the favourite as stored.
    ASSERT_TRUE(a->waitFor(QStringLiteral("^cloud-send-done send=2 "), 15000)) << a->dump().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 "), 15000))
        << b->dump().toStdString();
}

}  // namespace
