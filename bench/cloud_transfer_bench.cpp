// Cloud transfer benchmark: up to four kovra_node processes and the cloud
// stand-in, each in a namespace of scripts/bench-cloud-transfer's own, driven
// like the end-to-end tests. Runs inside the stand-in's namespace.
//
// Legs: each node's link to the stand-in shaped to 1 Gbit/s (tbf on both
// ends of every veth pair), the same with netem adding 10 ms each way (20 ms
// round trip), bare, and the links of a and b delayed for real through
// vde_switch and wirefilter at 20, 50 and 150 ms round trip, 1 Gbit/s each
// way. Per shaped or bare leg:
//  - 1 GiB device transfer, the receiver accepting at once: sender MB/s (10^6
//    bytes of file per second, from its start to its complete), receiver MB/s
//    (from its start to its last byte), tail lag (the receiver's end minus the
//    sender's complete), time to first byte (the sender's start to the first
//    byte in the receiver's folder), the stand-in's most requests in flight,
//    peak RSS of each node and of the stand-in, each node's largest event-loop
//    stall. The received file is compared with the sent one.
//  - batches of 20 x 100 KiB and 4 x 5 MiB: files per second from the
//    sender's start to the receiver's end.
//  - a 64 MiB envelope to 1 and to 3 recipients, each recipient on a link of
//    its own: sender MB/s (its start to its complete) and each recipient's
//    end minus the sender's complete.
// In the first leg only: a code send of one 5 MiB file, claimed 2 s and 60 s
// after the code was made: the claim's start to the sender's first chunk PUT
// answered, and that PUT's own time in the stand-in. In the bare leg only: a
// 1 GiB group send (an envelope) to three members: the sender's start to the
// first byte in any member's folder, and the bytes the sender read (through
// read calls, and from storage, the file's cached pages dropped first).
// Per delayed leg: the 1 GiB device transfer (end to end: the sender's start
// to the receiver's last byte), and before it, over the same hops, a plain
// TCP relay of this bench's own in the stand-in's namespace (a sender thread
// in a's namespace, a receiver thread writing the file in b's) as the
// reference a person could use instead.
// Every time is a node's `at=` on the monotonic clock all processes share.
// Options: --legs shaped,rtt20,bare,vde20,vde50,vde150 (default all),
// --size-mib N (default 1024), --claim-after-s 2,60 (an empty list skips the
// claims), --group-mib N (default 1024; 0 skips the group send).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_files.h"
#include "emulator_process.h"
#include "file_hash.h"
#include "node_process.h"
#include "process_stats.h"
#include "run_task.h"
#include "utilities/crypto.h"

using namespace kovra;
using namespace kovra::e2e;

using kovra::bench::dropCachedPages;
using kovra::bench::ioField;
using kovra::bench::peakRssKib;
using kovra::bench::resetPeakRss;
using kovra::bench::writeRandomFile;
using kovra::test::fileHash;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr double kLinkBytesPerSecond = 1e9 / 8;
constexpr double kRttSeconds = 0.020;

constexpr qint64 kEnvelopeBytes = 64 * kMiB;

// One node's namespace and address, its veth pair (the node's end and the
// stand-in's) and, for a and b, its taps and their vde switches.
struct Side {
    QString ns, nodeDev, standInDev;
    QString addr, nodeTap, standInTap, nodeSwitch, standInSwitch;
};

struct Env {
    QString nsS, addrS;
    Side a, b, c, d;
};

Env envFromScript() {
    const auto side = [](const char* letter) {
        const auto var = [letter](const char* name, const char* end = "") {
            return qEnvironmentVariable((QByteArray("KOVRA_BENCH_") + name + letter + end).constData());
        };
        return Side{var("NETNS_"),    var("DEV_", "N"), var("DEV_", "S"), var("ADDR_"),
                    var("TAP_", "N"), var("TAP_", "S"), var("VDE_", "N"), var("VDE_", "S")};
    };
    Env e{qEnvironmentVariable("KOVRA_BENCH_NETNS_S"),
          qEnvironmentVariable("KOVRA_BENCH_ADDR_S"),
          side("A"),
          side("B"),
          side("C"),
          side("D")};
    if (e.nsS.isEmpty() || e.addrS.isEmpty() || e.d.ns.isEmpty()) {
        qFatal("cloud_transfer_bench: run it through scripts/bench-cloud-transfer");
    }
    return e;
}

// Both ends of every node's link.
QList<std::pair<QString, QString>> linkEnds(const Env& e) {
    QList<std::pair<QString, QString>> ends;
    for (const Side* s : {&e.a, &e.b, &e.c, &e.d}) {
        ends.append({s->ns, s->nodeDev});
        ends.append({e.nsS, s->standInDev});
    }
    return ends;
}

qint64 monotonicNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void fail(const char* what, const NodeProcess& node) {
    std::fprintf(stderr, "cloud_transfer_bench: %s\n%s\n", what, qPrintable(node.dump()));
    std::exit(1);
}

// ---------------------------------------------------------------- links

enum class Leg { shaped, rtt20, bare, vde20, vde50, vde150 };

const char* legName(Leg leg) {
    switch (leg) {
        case Leg::shaped:
            return "1 Gbit/s";
        case Leg::rtt20:
            return "1 Gbit/s, 20 ms RTT";
        case Leg::bare:
            return "bare veth";
        case Leg::vde20:
            return "1 Gbit/s, 20 ms RTT through vde (a city)";
        case Leg::vde50:
            return "1 Gbit/s, 50 ms RTT through vde (a country)";
        case Leg::vde150:
            return "1 Gbit/s, 150 ms RTT through vde (an ocean)";
    }
    return "";
}

// The round trip a delayed leg adds on each node's link; 0 for the others.
int vdeRttMs(Leg leg) {
    switch (leg) {
        case Leg::vde20:
            return 20;
        case Leg::vde50:
            return 50;
        case Leg::vde150:
            return 150;
        default:
            return 0;
    }
}

QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2)
                                       : QStringLiteral("?");
}

// For one leg, a's and b's addresses move from their veth pairs to their
// taps, and a wirefilter joins each node's two switches: half the round
// trip each way, 1 Gbit/s each way. Everything goes back at the end.
class VdeLinks {
public:
    VdeLinks(const Env& env, int rttMs) : _env(env) {
        for (const Side* side : {&env.a, &env.b}) {
            if (side->nodeSwitch.isEmpty()) {
                qFatal("cloud_transfer_bench: no vde switches; run it through scripts/bench-cloud-transfer");
            }
            const QString pidFile = wirePidFile(*side);
            QFile::remove(pidFile);
            // Daemonised: on a console it would read commands from stdin.
            if (!runIn(env.nsS,
                       {"wirefilter", "-v", side->nodeSwitch + ":" + side->standInSwitch, "-d",
                        QString::number(rttMs / 2), "-b", QString::number(qint64(kLinkBytesPerSecond)),
                        "--daemon", "--pidfile", pidFile})) {
                qFatal("wirefilter did not start");
            }
            runIn(side->ns, {"ip", "addr", "del", side->addr + "/24", "dev", side->nodeDev});
            runIn(side->ns, {"ip", "link", "set", side->nodeDev, "down"});
            runIn(side->ns, {"ip", "addr", "add", side->addr + "/24", "dev", side->nodeTap});
            runIn(side->ns, {"ip", "link", "set", side->nodeTap, "up"});
            runIn(env.nsS, {"ip", "link", "set", side->standInDev, "down"});
            runIn(env.nsS, {"ip", "link", "set", side->standInTap, "master", "br0", "up"});
            runIn(side->ns, {"ip", "neigh", "flush", "all"});
        }
        runIn(env.nsS, {"ip", "neigh", "flush", "dev", "br0"});
    }
    ~VdeLinks() {
        for (const Side* side : {&_env.a, &_env.b}) {
            QFile pid(wirePidFile(*side));
            if (pid.open(QIODevice::ReadOnly)) {
                ::kill(pid_t(pid.readAll().trimmed().toLongLong()), SIGTERM);
            }
            runIn(_env.nsS, {"ip", "link", "set", side->standInTap, "nomaster", "down"});
            runIn(_env.nsS, {"ip", "link", "set", side->standInDev, "up"});
            runIn(side->ns, {"ip", "addr", "del", side->addr + "/24", "dev", side->nodeTap});
            runIn(side->ns, {"ip", "link", "set", side->nodeTap, "down"});
            runIn(side->ns, {"ip", "addr", "add", side->addr + "/24", "dev", side->nodeDev});
            runIn(side->ns, {"ip", "link", "set", side->nodeDev, "up"});
            runIn(side->ns, {"ip", "neigh", "flush", "all"});
        }
        runIn(_env.nsS, {"ip", "neigh", "flush", "dev", "br0"});
    }

private:
    // Beside the switches, where the script's clean-up finds it.
    static QString wirePidFile(const Side& side) { return side.nodeSwitch + QStringLiteral("-wire.pid"); }

    const Env& _env;
};

// ---------------------------------------------------------------- relay

// Enters a named network namespace for the calling thread alone.
void enterNetns(const QString& ns) {
    const int fd = ::open(qPrintable(QStringLiteral("/var/run/netns/") + ns), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        qFatal("cloud_transfer_bench: cannot enter namespace %s", qPrintable(ns));
    }
    ::close(fd);
}

sockaddr_in socketAddress(const QString& addr, quint16 port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, qPrintable(addr), &sa.sin_addr);
    return sa;
}

int connectTo(const QString& addr, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = socketAddress(addr, port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        qFatal("cloud_transfer_bench: relay connect failed");
    }
    return fd;
}

// A connect that the host at `addr` refuses; nothing listens on `port`.
void connectRefused(const QString& addr, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = socketAddress(addr, port);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::close(fd);
}

bool writeAllTo(int fd, const char* data, qint64 length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

struct RelayRun {
    qint64 startMs = 0, doneMs = 0, bytes = 0;
    double connectMs = 0;  // the sender's connect: one round trip to the relay
};

// A plain TCP relay: the receiver connects first, then the sender, and the
// relay copies the sender's bytes to the receiver as they come, with the
// kernel's own buffer sizes, as any relay program would. The sender reads
// `path`; the receiver writes `out`.
RelayRun relay(const Env& env, const QString& path, const QString& out) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = socketAddress(env.addrS, 0);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener, 2) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        qFatal("cloud_transfer_bench: relay listen failed");
    }
    const quint16 port = ntohs(sa.sin_port);
    RelayRun r;
    std::atomic<bool> receiverIn{false};
    std::thread relayer([&] {
        const int to = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        receiverIn = true;
        const int from = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buffer(1 << 20);
        ssize_t n;
        while ((n = ::read(from, buffer.data(), buffer.size())) > 0 && writeAllTo(to, buffer.data(), n)) {
        }
        ::close(from);
        ::close(to);
    });
    std::thread receiver([&] {
        enterNetns(env.b.ns);
        const int fd = connectTo(env.addrS, port);
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly)) {
            qFatal("cloud_transfer_bench: relay output");
        }
        std::vector<char> buffer(1 << 20);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            file.write(buffer.data(), n);
            r.bytes += n;
        }
        file.close();
        r.doneMs = monotonicNowMs();
        ::close(fd);
    });
    while (!receiverIn) {
        QThread::msleep(1);
    }
    std::thread sender([&] {
        enterNetns(env.a.ns);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qFatal("cloud_transfer_bench: relay input");
        }
        // The round trip, from a connect to a closed port once the
        // neighbours are known: the refusal comes back from the relay's host.
        connectRefused(env.addrS, port + 1);
        const auto t0 = std::chrono::steady_clock::now();
        connectRefused(env.addrS, port + 1);
        r.connectMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        r.startMs = monotonicNowMs();
        const int fd = connectTo(env.addrS, port);
        std::vector<char> buffer(1 << 20);
        qint64 n;
        while ((n = file.read(buffer.data(), qint64(buffer.size()))) > 0 &&
               writeAllTo(fd, buffer.data(), n)) {
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    });
    sender.join();
    receiver.join();
    relayer.join();
    ::close(listener);
    return r;
}

void clearShaping(const Env& e) {
    for (const auto& [ns, dev] : linkEnds(e)) {
        runIn(ns, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                   QStringLiteral("dev"), dev, QStringLiteral("root")});
    }
}

// Both directions of every link: tbf at 1 Gbit/s, with netem beneath it for
// the delayed leg (10 ms each way). Returns false when netem is missing from
// the kernel; the delayed leg then has no added link delay.
bool applyShaping(const Env& e, Leg leg) {
    clearShaping(e);
    if (leg == Leg::bare) {
        return true;
    }
    bool delayed = true;
    const auto ends = linkEnds(e);
    for (const auto& [ns, dev] : ends) {
        const bool ok = runIn(ns, {"tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "tbf", "rate",
                                   "1gbit", "burst", "1mb", "latency", "100ms"});
        if (!ok) {
            qFatal("tc tbf on %s failed", qPrintable(dev));
        }
        if (leg == Leg::rtt20 && delayed) {
            delayed = runIn(ns, {"tc", "qdisc", "add", "dev", dev, "parent", "1:1", "handle", "10:", "netem",
                                 "delay", "10ms", "limit", "100000"});
        }
    }
    if (leg == Leg::rtt20 && !delayed) {
        for (const auto& [ns, dev] : ends) {
            runIn(ns, {"tc", "qdisc", "del", "dev", dev, "parent", "1:1"});
        }
    }
    return leg != Leg::rtt20 || delayed;
}

// ---------------------------------------------------------------- one leg

struct Stats {
    long rssKib = 0;
    long stallMs = 0;
};

Stats nodeStats(NodeProcess& node) {
    const int from = node.lineCount();
    node.command(QStringLiteral("stats"));
    const auto m =
        node.waitFor(QStringLiteral("^stats .*rss_peak_kib=(\\d+) stall_max_ms=(\\d+)"), 5000, nullptr, from);
    if (!m) {
        fail("no stats", node);
    }
    return Stats{m->captured(1).toLong(), m->captured(2).toLong()};
}

class LegRun {
public:
    LegRun(const Env& env, EmulatorProcess& emu, const QString& scratch)
        : _env(env), _emu(emu), _dir(scratch) {
        a = startNode(env.a, QStringLiteral("a"), QStringLiteral("Alpha"));
        b = startNode(env.b, QStringLiteral("b"), QStringLiteral("Beta"));
    }

    // Online and accepting every transfer.
    std::unique_ptr<NodeProcess> startNode(const Side& side, const QString& folder, const QString& name) {
        auto n =
            std::make_unique<NodeProcess>(side.ns, _dir.filePath(folder), name,
                                          QStringList{QStringLiteral("--cloud-endpoint"), _emu.endpoint()});
        if (n->deviceId().isEmpty()) {
            fail("node did not start", *n);
        }
        n->command(QStringLiteral("cloud-register"));
        if (!n->waitFor(QStringLiteral("^cloud-events-connected"), 15000)) {
            fail("node did not come online", *n);
        }
        n->command(QStringLiteral("cloud-auto all"));
        return n;
    }

    QString receivedDir(const QString& folder = QStringLiteral("b")) const {
        return _dir.filePath(folder + QStringLiteral("/received"));
    }

    struct Transfer {
        qint64 sendStartMs = 0, sendDoneMs = 0, receiveStartMs = 0, receiveDoneMs = 0, firstByteMs = 0;
    };

    // Sends the files and waits for the receiver's end; watches the
    // receiver's folder for its first byte when asked.
    Transfer send(const QStringList& paths, bool watchFirstByte) {
        const int fromA = a->lineCount(), fromB = b->lineCount();
        const int sendNo = ++_sends;
        a->command(
            (QStringList{QStringLiteral("cloud-send"), b->deviceId()} + paths).join(QLatin1Char('\t')));
        Transfer t;
        const QDir received(receivedDir());
        while (watchFirstByte && t.firstByteMs == 0) {
            QCoreApplication::processEvents();
            // The receiver writes into a hidden part file until the file is whole.
            for (const QFileInfo& f : received.entryInfoList(QDir::Files | QDir::Hidden)) {
                if (f.size() > 0) {
                    t.firstByteMs = monotonicNowMs();
                }
            }
            if (a->waitFor(QStringLiteral("^cloud-send-(failed|cancelled) "), 0, nullptr, fromA)) {
                fail("send failed", *a);
            }
            // Coarse enough not to take the cores the transfer runs on.
            QThread::msleep(2);
        }
        const auto started = a->waitFor(QStringLiteral("^cloud-send-started send=%1 .*at=(\\d+)").arg(sendNo),
                                        5000, nullptr, fromA);
        const auto done = a->waitFor(QStringLiteral("^cloud-send-(done|failed|cancelled) send=%1 .*at=(\\d+)|"
                                                    "^cloud-send-(failed|cancelled) send=%1 ")
                                         .arg(sendNo),
                                     600000, nullptr, fromA);
        if (!started || !done || done->captured(1) != QLatin1String("done")) {
            fail("send did not complete", *a);
        }
        const auto rstart =
            b->waitFor(QStringLiteral("^cloud-receive-started .*at=(\\d+)"), 600000, nullptr, fromB);
        const auto rdone = b->waitFor(QStringLiteral("^cloud-receive-(done|failed|cancelled) .*at=(\\d+)|"
                                                     "^cloud-receive-(failed|cancelled) "),
                                      600000, nullptr, fromB);
        if (!rstart || !rdone || rdone->captured(1) != QLatin1String("done")) {
            fail("receive did not complete", *b);
        }
        t.sendStartMs = started->captured(1).toLongLong();
        t.sendDoneMs = done->captured(2).toLongLong();
        t.receiveStartMs = rstart->captured(1).toLongLong();
        t.receiveDoneMs = rdone->captured(2).toLongLong();
        return t;
    }

    struct EnvelopeRun {
        qint64 sendStartMs = 0, sendDoneMs = 0;
        qint64 createdMs = 0, firstByteMs = 0;  // when watched: seen by the bench
        qint64 readCalls = 0, readStorage = 0;  // bytes the sender read, when watched
        QList<qint64> receiveDoneMs;            // one per recipient, in the order given
        QList<qint64> receiveStartMs;           // when each recipient began, likewise
        int peakPutsInFlight = 0;               // chunk uploads at once, in the stand-in
        bool intact = true;
    };

    // One envelope of `path` from a to each of `recipients` (folder names of
    // started nodes); waits for every recipient's end. When asked, watches
    // the recipients' folders for the first byte and counts what the sender
    // reads, the file's cached pages dropped first.
    EnvelopeRun sendEnvelope(const QString& path, const QList<std::pair<NodeProcess*, QString>>& recipients,
                             bool watch = false) {
        const int fromA = a->lineCount();
        QList<int> from;
        QStringList ids;
        for (const auto& [node, folder] : recipients) {
            from.append(node->lineCount());
            ids.append(node->deviceId());
        }
        _emu.controlOk("DELETE", "/_emu/stats");
        EnvelopeRun r;
        qint64 readCallsBefore = 0, readStorageBefore = 0;
        if (watch) {
            dropCachedPages(path);
            readCallsBefore = ioField(a->pid(), "rchar:");
            readStorageBefore = ioField(a->pid(), "read_bytes:");
        }
        const int sendNo = ++_sends;
        a->command(QStringList{QStringLiteral("cloud-envelope-send"), ids.join(QLatin1Char(',')), path}.join(
            QLatin1Char('\t')));
        while (watch && r.firstByteMs == 0) {
            QCoreApplication::processEvents();
            if (r.createdMs == 0 &&
                a->waitFor(QStringLiteral("^cloud-send-created send=%1").arg(sendNo), 0, nullptr, fromA)) {
                r.createdMs = monotonicNowMs();
            }
            for (const auto& [node, folder] : recipients) {
                for (const QFileInfo& f :
                     QDir(receivedDir(folder)).entryInfoList(QDir::Files | QDir::Hidden)) {
                    if (f.size() > 0 && r.firstByteMs == 0) {
                        r.firstByteMs = monotonicNowMs();
                    }
                }
            }
            if (a->waitFor(QStringLiteral("^cloud-send-(failed|cancelled) send=%1").arg(sendNo), 0, nullptr,
                           fromA)) {
                fail("envelope send failed", *a);
            }
            QThread::msleep(2);
        }
        const auto started = a->waitFor(QStringLiteral("^cloud-send-started send=%1 .*at=(\\d+)").arg(sendNo),
                                        5000, nullptr, fromA);
        const auto done = a->waitFor(
            QStringLiteral("^cloud-send-(done|failed|cancelled) send=%1 (.*at=(\\d+))?").arg(sendNo), 600000,
            nullptr, fromA);
        if (!started || !done || done->captured(1) != QLatin1String("done")) {
            fail("envelope send did not complete", *a);
        }
        if (watch) {
            r.readCalls = ioField(a->pid(), "rchar:") - readCallsBefore;
            r.readStorage = ioField(a->pid(), "read_bytes:") - readStorageBefore;
        }
        r.sendStartMs = started->captured(1).toLongLong();
        r.sendDoneMs = done->captured(3).toLongLong();
        const Json traffic = _emu.controlOk("GET", "/_emu/stats");
        for (auto it = traffic["peakInFlightByRoute"].begin(); it != traffic["peakInFlightByRoute"].end();
             ++it) {
            if (it.key().starts_with("PUT ") && it.key().find("/chunks/") != std::string::npos) {
                r.peakPutsInFlight = std::max(r.peakPutsInFlight, it.value().get<int>());
            }
        }
        const QByteArray want = fileHash(path);
        for (int i = 0; i < recipients.size(); ++i) {
            NodeProcess& node = *recipients[i].first;
            const auto rdone =
                node.waitFor(QStringLiteral("^cloud-receive-(done|failed|cancelled) (.*at=(\\d+))?"), 600000,
                             nullptr, from[i]);
            if (!rdone || rdone->captured(1) != QLatin1String("done")) {
                fail("envelope receive did not complete", node);
            }
            r.receiveDoneMs.append(rdone->captured(3).toLongLong());
            const auto rstart =
                node.waitFor(QStringLiteral("^cloud-receive-started .*at=(\\d+)"), 1000, nullptr, from[i]);
            r.receiveStartMs.append(rstart ? rstart->captured(1).toLongLong() : -1);
            const QDir received(receivedDir(recipients[i].second));
            const QStringList got = received.entryList(QDir::Files);
            r.intact = r.intact && got.size() == 1 && fileHash(received.filePath(got[0])) == want;
        }
        return r;
    }

    struct ClaimRun {
        qint64 claimMs = 0, firstPutDoneMs = 0, firstPutServedMs = -1, receiveDoneMs = 0;
    };

    // A code send of `path` from a, claimed by b `afterMs` after the code
    // was made.
    ClaimRun claimAfter(const QString& path, qint64 afterMs) {
        const int fromA = a->lineCount(), fromB = b->lineCount();
        const int sendNo = ++_sends;
        a->command(QStringList{QStringLiteral("cloud-code-send"), path}.join(QLatin1Char('\t')));
        const auto created =
            a->waitFor(QStringLiteral("^cloud-code-created send=%1 transfer=\\S+ code=(\\S+)$").arg(sendNo),
                       15000, nullptr, fromA);
        if (!created) {
            fail("no code", *a);
        }
        const qint64 createdMs = monotonicNowMs();
        // The wait is what is measured against; the sender polls meanwhile.
        while (monotonicNowMs() < createdMs + afterMs) {
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
        _emu.controlOk("DELETE", "/_emu/requests");
        b->command(QStringLiteral("cloud-claim ") + created->captured(1));
        const auto claim =
            b->waitFor(QStringLiteral("^cloud-claim-started claim=\\d+ at=(\\d+)"), 5000, nullptr, fromB);
        // The first progress with bytes in it follows the first chunk's answer.
        const auto put = a->waitFor(
            QStringLiteral("^cloud-send-progress send=%1 .*bytes=[1-9]\\d*/\\d+ at=(\\d+)").arg(sendNo),
            120000, nullptr, fromA);
        const auto done =
            a->waitFor(QStringLiteral("^cloud-send-(done|failed|cancelled) send=%1 ").arg(sendNo), 120000,
                       nullptr, fromA);
        if (!claim || !put || !done || done->captured(1) != QLatin1String("done")) {
            fail("code send did not complete", *a);
        }
        const auto rdone = b->waitFor(QStringLiteral("^cloud-receive-(done|failed|cancelled) (.*at=(\\d+))?"),
                                      120000, nullptr, fromB);
        if (!rdone || rdone->captured(1) != QLatin1String("done")) {
            fail("claimed receive did not complete", *b);
        }
        ClaimRun r;
        r.claimMs = claim->captured(1).toLongLong();
        r.firstPutDoneMs = put->captured(1).toLongLong();
        r.receiveDoneMs = rdone->captured(3).toLongLong();
        for (const Json& entry : _emu.controlOk("GET", "/_emu/requests")) {
            const std::string route = entry["route"].get<std::string>();
            if (route.starts_with("PUT ") && route.find("/chunks/") != std::string::npos) {
                r.firstPutServedMs = entry["durationMs"].get<qint64>();
                break;
            }
        }
        return r;
    }

    void clearReceived(const QString& folder = QStringLiteral("b")) {
        QDir received(receivedDir(folder));
        for (const QString& name : received.entryList(QDir::Files)) {
            received.remove(name);
        }
    }

    std::unique_ptr<NodeProcess> a, b;

private:
    const Env& _env;
    EmulatorProcess& _emu;
    QDir _dir;
    int _sends = 0;
};

double mbps(qint64 bytes, qint64 ms) {
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0.0;
}

struct BenchFiles {
    QString big;
    qint64 bigSize = 0;
    QByteArray bigHash;
    QStringList small, medium;
    QString envelope;
    QString group;  // empty: no group send
};

void runEnvelopes(LegRun& run, const Env& env, const QString& path, const QString& groupPath) {
    // Started only now, so that the device transfer above saw two nodes.
    const auto c = run.startNode(env.c, QStringLiteral("c"), QStringLiteral("Gamma"));
    const auto d = run.startNode(env.d, QStringLiteral("d"), QStringLiteral("Delta"));
    const QList<std::pair<NodeProcess*, QString>> one{{run.b.get(), QStringLiteral("b")}};
    const QList<std::pair<NodeProcess*, QString>> three{
        {run.b.get(), QStringLiteral("b")}, {c.get(), QStringLiteral("c")}, {d.get(), QStringLiteral("d")}};
    for (const auto* recipients : {&one, &three}) {
        const LegRun::EnvelopeRun r = run.sendEnvelope(path, *recipients);
        std::printf(
            "envelope %lld MiB to %lld   sender %8.1f MB/s, %s, at most %d chunk PUTs in flight; recipient "
            "end "
            "- sender complete (target <= 1000 ms shaped):",
            kEnvelopeBytes / kMiB, qint64(recipients->size()),
            mbps(kEnvelopeBytes, r.sendDoneMs - r.sendStartMs),
            r.intact ? "received intact" : "RECEIVED FILE DIFFERS", r.peakPutsInFlight);
        for (const qint64 end : r.receiveDoneMs) {
            std::printf(" %lld ms", end - r.sendDoneMs);
        }
        std::printf("\n  recipients started after the sender's start:");
        for (const qint64 start : r.receiveStartMs) {
            std::printf(" %lld ms", start - r.sendStartMs);
        }
        std::printf(" (the send took %lld ms)\n", r.sendDoneMs - r.sendStartMs);
        for (const auto& [node, folder] : *recipients) {
            run.clearReceived(folder);
        }
    }
    if (groupPath.isEmpty()) {
        return;
    }
    // A group send seals every chunk once ahead to sign the manifest its
    // create carries, then again as it uploads: the first byte waits for the
    // whole batch, and the files are read twice.
    const qint64 size = QFileInfo(groupPath).size();
    const LegRun::EnvelopeRun r = run.sendEnvelope(groupPath, three, true);
    std::printf(
        "group send %lld MiB to 3  %s\n"
        "  first recipient's first byte %6lld ms after the send (created %lld ms after it; the send took "
        "%lld ms; recipients' ends - sender complete:",
        size / kMiB, r.intact ? "received intact" : "RECEIVED FILE DIFFERS", r.firstByteMs - r.sendStartMs,
        r.createdMs - r.sendStartMs, r.sendDoneMs - r.sendStartMs);
    for (const qint64 end : r.receiveDoneMs) {
        std::printf(" %lld ms", end - r.sendDoneMs);
    }
    std::printf(
        ")\n  sender read %.2f x the files through read calls (%lld MiB), %.2f x from storage (%lld MiB, "
        "cached pages dropped first)\n",
        double(r.readCalls) / double(size), r.readCalls / kMiB, double(r.readStorage) / double(size),
        r.readStorage / kMiB);
    for (const auto& [node, folder] : three) {
        run.clearReceived(folder);
    }
}

void runClaims(LegRun& run, const QString& path, const QList<int>& afterSeconds) {
    for (const int after : afterSeconds) {
        const LegRun::ClaimRun r = run.claimAfter(path, qint64(after) * 1000);
        std::printf(
            "claim after %2d s         %8lld ms     (claim -> sender's first chunk PUT answered; that PUT "
            "took %lld ms in the stand-in; claim -> receiver's end %lld ms)\n",
            after, r.firstPutDoneMs - r.claimMs, r.firstPutServedMs, r.receiveDoneMs - r.claimMs);
        run.clearReceived();
        std::fflush(stdout);
    }
}

// The device transfer on links delayed for real, beside a plain TCP relay
// over the same hops.
void runDelayedLeg(const Env& env, EmulatorProcess& emu, Leg leg, const BenchFiles& files,
                   const QString& scratchParent) {
    const int rttMs = vdeRttMs(leg);
    clearShaping(env);
    const VdeLinks links(env, rttMs);
    QTemporaryDir scratch(scratchParent + QStringLiteral("/leg-XXXXXX"));
    emu.controlOk("POST", "/_emu/reset");
    std::printf("\n== %s ==\n  load average at the start %s\n", legName(leg), qPrintable(loadAverage()));
    std::fflush(stdout);

    const QString relayed = QDir(scratch.path()).filePath(QStringLiteral("relayed.bin"));
    const RelayRun rr = relay(env, files.big, relayed);
    const bool relayIntact = rr.bytes == files.bigSize && fileHash(relayed) == files.bigHash;
    QFile::remove(relayed);

    LegRun run(env, emu, scratch.path());
    emu.controlOk("DELETE", "/_emu/stats");
    emu.controlOk("DELETE", "/_emu/requests");
    const LegRun::Transfer t = run.send({files.big}, true);
    const Json traffic = emu.controlOk("GET", "/_emu/stats");
    int statePolls = 0;
    for (const Json& entry : emu.controlOk("GET", "/_emu/requests")) {
        statePolls += entry["route"] == "GET /v1/transfers/{transferId}" ? 1 : 0;
    }
    const QStringList got = QDir(run.receivedDir()).entryList(QDir::Files);
    const bool intact =
        got.size() == 1 && fileHash(QDir(run.receivedDir()).filePath(got[0])) == files.bigHash;
    run.clearReceived();

    const qint64 size = files.bigSize;
    const double linkMBps = kLinkBytesPerSecond / 1e6;
    const double relayMBps = mbps(rr.bytes, rr.doneMs - rr.startMs);
    const double endToEnd = mbps(size, t.receiveDoneMs - t.sendStartMs);
    const bool ocean = rttMs > 100;
    std::printf("%lld MiB device transfer, receiver at once: %s; relay: %s\n", size / kMiB,
                intact ? "received intact" : "RECEIVED FILE DIFFERS",
                relayIntact ? "relayed intact" : "RELAYED FILE DIFFERS");
    std::printf(
        "  round trip             %8.1f ms     (a refused TCP connect from a's namespace to the relay's)\n",
        rr.connectMs);
    std::printf("  TCP relay, end to end  %8.1f MB/s   (%5.1f %% of the link)\n", relayMBps,
                100.0 * relayMBps / linkMBps);
    std::printf(
        "  kovra, end to end      %8.1f MB/s   (%5.1f %% of the relay, %5.1f %% of the link; target %s)\n",
        endToEnd, relayMBps > 0 ? 100.0 * endToEnd / relayMBps : 0.0, 100.0 * endToEnd / linkMBps,
        ocean ? ">= 100 % of the relay" : ">= 90 % of the relay and of the link");
    std::printf("  sender                 %8.1f MB/s   (its start to its complete)\n",
                mbps(size, t.sendDoneMs - t.sendStartMs));
    std::printf("  receiver               %8.1f MB/s   (its start to its last byte)\n",
                mbps(size, t.receiveDoneMs - t.receiveStartMs));
    std::printf("  tail lag               %8lld ms     (receiver end - sender complete; target <= 1000 ms)\n",
                t.receiveDoneMs - t.sendDoneMs);
    std::printf("  time to first byte     %8lld ms\n", t.firstByteMs - t.sendStartMs);
    std::printf("  state polls            %8d        (GET of the transfer state, both sides)\n", statePolls);
    for (auto it = traffic["peakInFlightByRoute"].begin(); it != traffic["peakInFlightByRoute"].end(); ++it) {
        if (QString::fromStdString(it.key()).contains(QLatin1String("chunks"))) {
            std::printf("  most in flight %-58s %d\n", it.key().c_str(), it.value().get<int>());
        }
    }
    std::printf("  load average at the end %s\n", qPrintable(loadAverage()));
    std::fflush(stdout);
}

void runLeg(const Env& env, EmulatorProcess& emu, Leg leg, const BenchFiles& files, const QList<int>& claims,
            const QString& scratchParent) {
    if (vdeRttMs(leg) > 0) {
        runDelayedLeg(env, emu, leg, files, scratchParent);
        return;
    }
    const QString& bigFile = files.big;
    const qint64 bigSize = files.bigSize;
    const bool linkDelay = applyShaping(env, leg);
    QTemporaryDir scratch(scratchParent + QStringLiteral("/leg-XXXXXX"));
    emu.controlOk("POST", "/_emu/reset");
    LegRun run(env, emu, scratch.path());
    std::printf("\n== %s ==\n  load average at the start %s\n", legName(leg), qPrintable(loadAverage()));
    if (!linkDelay) {
        // Without netem the round trip is stood in for by the stand-in
        // holding each answer back: the receiver's one request per round
        // trip pays it in full, TCP's window growth is not modelled.
        std::printf("(no netem in this kernel: the stand-in delays every answer by %d ms instead)\n",
                    int(kRttSeconds * 1000));
        emu.controlOk("PUT", "/_emu/latency", Json{{"ms", int(kRttSeconds * 1000)}});
    }

    emu.controlOk("DELETE", "/_emu/stats");
    emu.controlOk("DELETE", "/_emu/requests");
    resetPeakRss(emu.pid());
    run.a->command(QStringLiteral("reset-stall"));
    run.b->command(QStringLiteral("reset-stall"));
    const LegRun::Transfer t = run.send({bigFile}, true);
    const Json traffic = emu.controlOk("GET", "/_emu/stats");
    // The receiver's state polls: one whenever it catches up with the state it
    // holds, and one after every wait.
    int statePolls = 0;
    for (const Json& entry : emu.controlOk("GET", "/_emu/requests")) {
        statePolls += entry["route"] == "GET /v1/transfers/{transferId}" ? 1 : 0;
    }
    const Stats sa = nodeStats(*run.a), sb = nodeStats(*run.b);
    const long emuRss = peakRssKib(emu.pid());
    const QStringList got = QDir(run.receivedDir()).entryList(QDir::Files);
    const bool intact =
        got.size() == 1 && fileHash(QDir(run.receivedDir()).filePath(got[0])) == fileHash(bigFile);

    const double sendMBps = mbps(bigSize, t.sendDoneMs - t.sendStartMs);
    const double receiveMBps = mbps(bigSize, t.receiveDoneMs - t.receiveStartMs);
    const double linkMBps = kLinkBytesPerSecond / 1e6;
    // What one chunk request per round trip would give, the receive before
    // it kept several in flight.
    const double rttBound = double(kMiB) / (kRttSeconds + double(kMiB) / kLinkBytesPerSecond) / 1e6;
    std::printf("%lld MiB device transfer, receiver at once: %s\n", bigSize / kMiB,
                intact ? "received intact" : "RECEIVED FILE DIFFERS");
    std::printf(
        "  sender                 %8.1f MB/s   (%5.1f %% of link; target >= 90 %% on the shaped link)\n",
        sendMBps, 100.0 * sendMBps / linkMBps);
    std::printf("  receiver               %8.1f MB/s", receiveMBps);
    std::printf("   (%5.1f %% of the sender's rate; target >= 90 %%)",
                sendMBps > 0 ? 100.0 * receiveMBps / sendMBps : 0.0);
    if (leg == Leg::rtt20) {
        std::printf(
            "\n                                        (%.1f x the one-request-per-round-trip bound %.1f "
            "MB/s)",
            receiveMBps / rttBound, rttBound);
    }
    std::printf(
        "\n  tail lag               %8lld ms     (receiver end - sender complete; target <= 1000 ms "
        "shaped)\n",
        t.receiveDoneMs - t.sendDoneMs);
    std::printf(
        "  time to first byte     %8lld ms     (sender start -> first byte in the receiver's folder)\n",
        t.firstByteMs - t.sendStartMs);
    std::printf("  state polls            %8d        (GET of the transfer state, both sides)\n", statePolls);
    std::printf("  most requests in flight %7d        (stand-in, all routes)",
                traffic["peakInFlight"].get<int>());
    for (auto it = traffic["peakInFlightByRoute"].begin(); it != traffic["peakInFlightByRoute"].end(); ++it) {
        if (QString::fromStdString(it.key()).contains(QLatin1String("chunks"))) {
            std::printf("\n      %-66s %d", it.key().c_str(), it.value().get<int>());
        }
    }
    std::printf(
        "\n  peak RSS               sender %ld MiB, receiver %ld MiB (target < 150 MiB each), stand-in %ld "
        "MiB\n",
        sa.rssKib / 1024, sb.rssKib / 1024, emuRss / 1024);
    std::printf("  largest event-loop stall  sender %ld ms, receiver %ld ms (target < 50 ms)\n", sa.stallMs,
                sb.stallMs);
    run.clearReceived();

    for (const QStringList* batch : {&files.small, &files.medium}) {
        const LegRun::Transfer bt = run.send(*batch, false);
        const qint64 ms = bt.receiveDoneMs - bt.sendStartMs;
        const qint64 size = QFileInfo(batch->first()).size();
        std::printf(
            "batch %2lld x %4lld KiB     %8.1f files/s (%lld ms from the sender's start to the receiver's "
            "end)\n",
            qint64(batch->size()), size / 1024, ms > 0 ? double(batch->size()) * 1000.0 / double(ms) : 0.0,
            ms);
        run.clearReceived();
    }
    std::fflush(stdout);
    runEnvelopes(run, env, files.envelope, leg == Leg::bare ? files.group : QString());
    std::fflush(stdout);
    runClaims(run, files.medium.first(), claims);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const Env env = envFromScript();
    QList<Leg> legs{Leg::shaped, Leg::rtt20, Leg::bare, Leg::vde20, Leg::vde50, Leg::vde150};
    qint64 groupMiB = 1024;
    qint64 sizeMiB = 1024;
    QList<int> claims{2, 60};
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--legs")) {
            legs.clear();
            const QMap<QString, Leg> names{
                {QStringLiteral("shaped"), Leg::shaped}, {QStringLiteral("rtt20"), Leg::rtt20},
                {QStringLiteral("bare"), Leg::bare},     {QStringLiteral("vde20"), Leg::vde20},
                {QStringLiteral("vde50"), Leg::vde50},   {QStringLiteral("vde150"), Leg::vde150}};
            for (const QString& name : args[i + 1].split(QLatin1Char(','))) {
                if (!names.contains(name)) {
                    qFatal("cloud_transfer_bench: no leg %s", qPrintable(name));
                }
                legs.append(names[name]);
            }
        } else if (args[i] == QLatin1String("--group-mib")) {
            groupMiB = args[i + 1].toLongLong();
        } else if (args[i] == QLatin1String("--size-mib")) {
            sizeMiB = args[i + 1].toLongLong();
        } else if (args[i] == QLatin1String("--claim-after-s")) {
            claims.clear();
            for (const QString& seconds : args[i + 1].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                claims.append(seconds.toInt());
            }
        }
    }
    const QString scratchParent = qEnvironmentVariable("KOVRA_BENCH_DIR", QDir::tempPath());
    QTemporaryDir files(scratchParent + QStringLiteral("/cloud-bench-XXXXXX"));
    const QDir dir(files.path());
    BenchFiles bench;
    bench.big = dir.filePath(QStringLiteral("big.bin"));
    bench.bigSize = sizeMiB * kMiB;
    writeRandomFile(bench.big, bench.bigSize);
    bench.bigHash = fileHash(bench.big);
    for (int i = 0; i < 20; ++i) {
        bench.small.append(dir.filePath(QStringLiteral("small-%1.bin").arg(i)));
        writeRandomFile(bench.small.last(), 100 * 1024);
    }
    for (int i = 0; i < 4; ++i) {
        bench.medium.append(dir.filePath(QStringLiteral("medium-%1.bin").arg(i)));
        writeRandomFile(bench.medium.last(), 5 * kMiB);
    }
    bench.envelope = dir.filePath(QStringLiteral("envelope.bin"));
    writeRandomFile(bench.envelope, kEnvelopeBytes);
    if (groupMiB > 0 && legs.contains(Leg::bare)) {
        bench.group = QDir(qEnvironmentVariable("KOVRA_BENCH_GROUP_DIR", dir.path()))
                          .filePath(QStringLiteral("group.bin"));
        writeRandomFile(bench.group, groupMiB * kMiB);
    }

    EmulatorProcess emu(QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH), {QStringLiteral("--address"), env.addrS});
    if (!emu.isListening()) {
        std::fprintf(stderr, "stand-in did not start: %s\n", qPrintable(emu.output()));
        return 1;
    }
    std::printf("cloud transfer bench: stand-in at %s, sender in %s, recipients in %s, %s, %s\n",
                qPrintable(emu.endpoint()), qPrintable(env.a.ns), qPrintable(env.b.ns), qPrintable(env.c.ns),
                qPrintable(env.d.ns));
    for (int i = 0; i < legs.size(); ++i) {
        // The claim waits do not depend on the link; once is enough.
        runLeg(env, emu, legs[i], bench, i == 0 ? claims : QList<int>{}, scratchParent);
    }
    clearShaping(env);
    return 0;
}
