// Two (or three) headless nodes in network namespaces of this run's own,
// discovering each other and sending files. Run through scripts/netns, which
// makes the namespaces and always removes them; without root it skips.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "e2e_files.h"
#include "node_process.h"
#include "qt_printers.h"
#include "utilities/crypto.h"

using namespace kovra;
using namespace kovra::e2e;

using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::tabbed;

namespace {

// Runs kovra nodes as processes that the tests steer with text commands and judge by patterns
// matched against their output. SetUp starts Alpha in one namespace and Beta in the other, with
// homes and sent files under one temporary directory. The send tests wait for discovery first,
// then send, and wait for the outcome on both nodes before they look at the received files. A
// timeout of 0 asks about output that must already be there. The link is shared state: shape()
// changes it and TearDown() puts it back.
class LanEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        _netns = netnsFromEnvironment();
        if (!_netns) {
            // The skip leaves SetUp here with a and b still null. The test body is then not run,
            // but TearDown is, which is why it checks _netns before using it.
            GTEST_SKIP() << "needs root and ip netns: run through scripts/netns (ctest does) as root";
        }
        ASSERT_TRUE(_tmp.isValid());
        _files = QDir(_tmp.filePath(QStringLiteral("files")));
        QDir().mkpath(_files.path());
        a = std::make_unique<NodeProcess>(_netns->a, _tmp.filePath(QStringLiteral("a")),
                                          QStringLiteral("Alpha"));
        b = std::make_unique<NodeProcess>(_netns->b, _tmp.filePath(QStringLiteral("b")),
                                          QStringLiteral("Beta"));
        // The ids go into commands and patterns later. With an empty one, "^discovered id=" would
        // match whichever peer was seen first.
        ASSERT_FALSE(a->deviceId().isEmpty()) << a->dump().toStdString();
        ASSERT_FALSE(b->deviceId().isEmpty()) << b->dump().toStdString();
    }

    void TearDown() override {
        // _shaped is set only once the qdisc was added, so nothing is deleted that was never
        // there. A limit left behind would slow the next test in these namespaces and make its own
        // "add" at the root fail.
        if (_netns && _shaped) {
            runIn(_netns->a, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                              QStringLiteral("dev"), _netns->devA, QStringLiteral("root")});
        }
    }

    // Slows the link from a to b so that a transfer lasts long enough to act in.
    void shape(const QString& rate) {
        // A root qdisc holds back only what leaves devA, so replies from b keep full speed. The
        // ASSERT returns from this helper alone: on failure the test is marked failed, but its
        // body goes on.
        ASSERT_TRUE(
            runIn(_netns->a, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("add"),
                              QStringLiteral("dev"), _netns->devA, QStringLiteral("root"),
                              QStringLiteral("tbf"), QStringLiteral("rate"), rate, QStringLiteral("burst"),
                              QStringLiteral("64kb"), QStringLiteral("latency"), QStringLiteral("50ms")}));
        _shaped = true;
    }

    void expectDiscovered(NodeProcess& node, const QString& peerId, int timeoutMs = 3000) {
        // The space after the id ends the match there, so a longer id that merely starts the same
        // does not count.
        ASSERT_TRUE(node.waitFor(QStringLiteral("^discovered id=%1 ").arg(QRegularExpression::escape(peerId)),
                                 timeoutMs))
            << node.dump().toStdString();
    }

    // The argument is the home directory's name from SetUp, "a" or "b", not the display name.
    QString receivedDir(const QString& node) const {
        return _tmp.filePath(node + QStringLiteral("/received"));
    }

    std::optional<NetnsPair> _netns;
    QTemporaryDir _tmp;
    QDir _files;
    bool _shaped = false;
    // Declared after _tmp and so destroyed before it: the homes outlive the node objects.
    std::unique_ptr<NodeProcess> a, b;
};

TEST_F(LanEndToEnd, NodesDiscoverEachOtherWithinTwoSeconds) {
    // The later node's first announcement reaches the earlier one, whose
    // newcomer reply comes straight back.
    int index = 0;
    ASSERT_TRUE(a->waitFor(QStringLiteral("^discovered id=") + b->deviceId(), 2000, &index))
        << a->dump().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("^discovered id=") + a->deviceId(), 2000))
        << b->dump().toStdString();
    // The line was already waited for above, so this only picks the address out of it.
    const auto seen = a->waitFor(QStringLiteral("address=(\\S+) port=(\\d+) name=\"Beta\""), 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->captured(1), _netns->addrB);
}

TEST_F(LanEndToEnd, BatchArrivesByteForByteUnderItsNames) {
    expectDiscovered(*a, b->deviceId());
    const QStringList names = {QStringLiteral("empty.bin"), QStringLiteral("large.dat"),
                               QStringLiteral("Grüße – ✓ 写真.txt"), QStringLiteral("notes.txt")};
    // Paired with the names by index: an empty file, one of several megabytes, and two around 128
    // KiB, 131'073 being one byte over and 131'072 exactly on it.
    const QList<qint64> sizes = {0, 6 * 1024 * 1024 + 123, 131'073, 131'072};
    QStringList paths;
    for (int i = 0; i < names.size(); ++i) {
        paths.append(makeFile(_files, names[i], sizes[i]));
    }
    // Fields are separated by tabs because a file name may hold spaces, as the third one does.
    a->command(tabbed(QStringList{QStringLiteral("send"), b->deviceId()} + paths));
    ASSERT_TRUE(a->waitFor(QStringLiteral("^send-done send=1 "), 30000)) << a->dump().toStdString();
    // The sender being done is not enough: the checks below read b's files and output without
    // waiting.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^batch-done sender=") + a->deviceId(), 5000))
        << b->dump().toStdString();
    for (int i = 0; i < names.size(); ++i) {
        const QString received = QDir(receivedDir(QStringLiteral("b"))).filePath(names[i]);
        EXPECT_EQ(fileHash(received), fileHash(paths[i])) << names[i].toStdString();
        EXPECT_TRUE(b->waitFor(QStringLiteral("^received sender=%1 size=%2 name=\"%3\"")
                                   .arg(a->deviceId())
                                   .arg(sizes[i])
                                   .arg(QRegularExpression::escape(names[i])),
                               0))
            << names[i].toStdString();
    }
    // Four names, four files: a leftover part or a second copy would raise the count. Hidden files
    // are listed only when asked for.
    EXPECT_EQ(QDir(receivedDir(QStringLiteral("b"))).entryList(QDir::Files | QDir::Hidden).size(),
              names.size());
}

TEST_F(LanEndToEnd, DeclineReachesTheSenderAsDeclined) {
    expectDiscovered(*a, b->deviceId());
    // Must precede the send, since b otherwise takes what it is offered, as in the batch test.
    b->command(QStringLiteral("decline-all"));
    const QString path = makeFile(_files, QStringLiteral("refused.txt"), 1000);
    a->command(tabbed({QStringLiteral("send"), b->deviceId(), path}));
    const auto failed = a->waitFor(QStringLiteral("^send-failed send=1 .*error=\"(.*)\"$"), 10000);
    ASSERT_TRUE(failed) << a->dump().toStdString();
    EXPECT_EQ(failed->captured(1), QStringLiteral("Beta declined the transfer request (403)"));
    EXPECT_TRUE(b->waitFor(QStringLiteral("^declined from=") + a->deviceId(), 0));
    // A directory that was never created also lists as empty, so this holds either way.
    EXPECT_TRUE(QDir(receivedDir(QStringLiteral("b"))).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(LanEndToEnd, CancelMidFileLeavesNoPartialFile) {
    expectDiscovered(*a, b->deviceId());
    // 64 MiB at 80 Mbit/s take about 6.7 seconds, which leaves time to cancel.
    shape(QStringLiteral("80mbit"));
    const QString path = makeFile(_files, QStringLiteral("cancelled.bin"), 64 * 1024 * 1024);
    a->command(tabbed({QStringLiteral("send"), b->deviceId(), path}));
    // A first digit of 1 to 9 means bytes have gone out, and 0/1 that the file is unfinished, so
    // the cancel lands mid-file.
    ASSERT_TRUE(a->waitFor(QStringLiteral("^progress send=1 files=0/1 bytes=[1-9]"), 10000))
        << a->dump().toStdString();
    a->command(QStringLiteral("cancel 1"));
    const auto failed = a->waitFor(QStringLiteral("^send-failed send=1 .*error=\"(.*)\"$"), 10000);
    ASSERT_TRUE(failed) << a->dump().toStdString();
    EXPECT_EQ(failed->captured(1), QStringLiteral("LAN v2 transfer cancelled"));
    // The receiver notices the cut-off upload and throws its partial file away.
    ASSERT_TRUE(b->waitFor(QStringLiteral("^upload-failed sender=") + a->deviceId(), 10000))
        << b->dump().toStdString();
    // Looked at only after b reported the failed upload; earlier, the partial file could still be
    // there.
    EXPECT_TRUE(QDir(receivedDir(QStringLiteral("b")))
                    .entryList(QDir::Files | QDir::Hidden | QDir::System)
                    .isEmpty());
    EXPECT_FALSE(b->waitFor(QStringLiteral("^received "), 0));
}

TEST_F(LanEndToEnd, TwoBatchesAtOnceStayApart) {
    // A third node beside Alpha: same address, next port, its own identity.
    NodeProcess c(_netns->a, _tmp.filePath(QStringLiteral("c")), QStringLiteral("Gamma"));
    ASSERT_FALSE(c.deviceId().isEmpty()) << c.dump().toStdString();
    expectDiscovered(*a, b->deviceId());
    expectDiscovered(c, b->deviceId());
    // Alpha and Gamma send through the same device and share this rate. Alpha's 48 MiB alone need
    // about 2 seconds, Gamma's 4 MiB under 0.2.
    shape(QStringLiteral("200mbit"));
    const QString first = makeFile(_files, QStringLiteral("from-alpha.bin"), 48 * 1024 * 1024);
    const QString second = makeFile(_files, QStringLiteral("from-gamma.bin"), 4 * 1024 * 1024 + 7);
    const QString secondSmall = makeFile(_files, QStringLiteral("gamma-small.txt"), 10);
    a->command(tabbed({QStringLiteral("send"), b->deviceId(), first}));
    ASSERT_TRUE(a->waitFor(QStringLiteral("^progress send=1 files=0/1 bytes=[1-9]"), 10000))
        << a->dump().toStdString();
    c.command(tabbed({QStringLiteral("send"), b->deviceId(), second, secondSmall}));
    // The second batch was accepted while the first was still running.
    ASSERT_TRUE(c.waitFor(QStringLiteral("^send-accepted send=1"), 10000)) << c.dump().toStdString();
    // If Alpha were already done, the batches would not have overlapped and the test would prove
    // nothing. Both sends are number 1, as each node counts its own.
    EXPECT_FALSE(a->waitFor(QStringLiteral("^send-done send=1 "), 0));
    ASSERT_TRUE(c.waitFor(QStringLiteral("^send-done send=1 "), 30000)) << c.dump().toStdString();
    ASSERT_TRUE(a->waitFor(QStringLiteral("^send-done send=1 "), 30000)) << a->dump().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("^batch-done sender=") + a->deviceId(), 5000))
        << b->dump().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("^batch-done sender=") + c.deviceId(), 0))
        << b->dump().toStdString();

    const QDir received(receivedDir(QStringLiteral("b")));
    EXPECT_EQ(fileHash(received.filePath(QStringLiteral("from-alpha.bin"))), fileHash(first));
    EXPECT_EQ(fileHash(received.filePath(QStringLiteral("from-gamma.bin"))), fileHash(second));
    EXPECT_EQ(fileHash(received.filePath(QStringLiteral("gamma-small.txt"))), fileHash(secondSmall));
    // Each file is reported under the batch it belongs to.
    EXPECT_TRUE(
        b->waitFor(QStringLiteral("^received sender=%1 .*name=\"from-alpha.bin\"").arg(a->deviceId()), 0));
    // Both senders have the same address, so the device id is what tells their batches apart.
    EXPECT_TRUE(
        b->waitFor(QStringLiteral("^received sender=%1 .*name=\"from-gamma.bin\"").arg(c.deviceId()), 0));
    EXPECT_TRUE(
        b->waitFor(QStringLiteral("^received sender=%1 .*name=\"gamma-small.txt\"").arg(c.deviceId()), 0));
}

}  // namespace
