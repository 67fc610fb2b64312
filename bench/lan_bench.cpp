// Local transfer benchmark: two kovra_node processes, driven like the
// end-to-end tests, against a raw TCP copy of the same bytes measured in the
// same run. Needs the namespaces of scripts/netns (use scripts/bench-lan).
// The 1 GiB loopback transfer runs twice, received into the work folder (on
// the disk by default) and into a tmpfs (KOVRA_BENCH_TMPFS_DIR, default
// /dev/shm), each against its own raw copy into the same folder.
//
// Figures: MB/s (10^6 bytes), files/s, CPU seconds per GB (10^9 bytes) on each
// side, peak RSS on each side, the largest event-loop stall on each side.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "node_process.h"
#include "utilities/crypto.h"

using namespace kovra;
using namespace kovra::e2e;
using kovra::bench::writeRandomFile;

namespace {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
constexpr qint64 kSmallSize = 64 * 1024;
constexpr int kSmallCount = 1000;

// KOVRA_BENCH_SMALL_COUNT shrinks the small-files batch, for runs under a
// profiler (see KOVRA_NODE_WRAPPER in node_process.cpp).
// Waits stretched for nodes running under a profiler.
int waitMs(int ms) {
    return qEnvironmentVariableIsEmpty("KOVRA_NODE_WRAPPER") ? ms : ms * 30;
}

int smallCount() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("KOVRA_BENCH_SMALL_COUNT", &ok);
    return ok && n > 0 ? n : kSmallCount;
}

// CPU seconds (user and system) of the calling thread so far.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct RawCopy {
    double mbps = 0;
    double cpuSenderPerGB = 0, cpuReceiverPerGB = 0;
};

// The baseline: file -> TCP over loopback -> file, 128 KiB at a time, one
// stream; what the local transfer would cost without HTTP and encryption.
// Its CPU per GB on each side is the floor under the transfer's, less the
// sealing (see sealCpuPerGB).
RawCopy rawTcpCopy(const QString& from, const QString& to) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    QElapsedTimer timer;
    timer.start();
    double receiverCpu = 0;
    std::thread receiver([&] {
        const double cpuStart = threadCpuSeconds();
        const int c = accept(listener, nullptr, nullptr);
        QFile out(to);
        out.open(QIODevice::WriteOnly);
        std::vector<char> buffer(131072);
        ssize_t n;
        while ((n = read(c, buffer.data(), buffer.size())) > 0) {
            out.write(buffer.data(), n);
        }
        out.close();
        close(c);
        receiverCpu = threadCpuSeconds() - cpuStart;
    });
    const double senderCpuStart = threadCpuSeconds();
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    QFile in(from);
    in.open(QIODevice::ReadOnly);
    std::vector<char> buffer(131072);
    qint64 total = 0;
    qint64 n;
    while ((n = in.read(buffer.data(), qint64(buffer.size()))) > 0) {
        for (qint64 off = 0; off < n;) {
            const ssize_t w = write(s, buffer.data() + off, size_t(n - off));
            if (w <= 0) {
                qFatal("baseline write failed");
            }
            off += w;
        }
        total += n;
    }
    close(s);
    const double senderCpu = threadCpuSeconds() - senderCpuStart;
    receiver.join();
    close(listener);
    const double gb = double(total) / 1e9;
    return RawCopy{double(total) / 1e6 / (double(timer.nsecsElapsed()) / 1e9), senderCpu / gb,
                   receiverCpu / gb};
}

// CPU seconds per GB of sealing 128 KiB blocks with AES-256-GCM in place,
// each side's other share of the floor (opening costs about the same).
double sealCpuPerGB() {
    crypto::AesGcmContext gcm(crypto::randomBytes(32));
    QByteArray block = crypto::randomBytes(131072 + crypto::kGcmTagSize);
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceSize);
    const double start = threadCpuSeconds();
    for (qint64 done = 0; done < kGiB; done += 131072) {
        gcm.sealInPlace(nonce.constData(), block.data(), 131072);
    }
    return (threadCpuSeconds() - start) / (double(kGiB) / 1e9);
}

bool isTmpfs(const QString& folder) {
    struct statfs info {};
    return ::statfs(QFile::encodeName(folder).constData(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// What a 1 GiB write into fresh page cache costs depends on the memory it
// lands in: on a virtual machine that hands free memory back to its host,
// memory freed seconds earlier (by the step before, a build, another program)
// is faulted in again on its first write. Each step starts with no dirty
// pages and after the same pause, so the baseline and the transfer into one
// folder meet the same memory.
void settle() {
    ::sync();
    QThread::sleep(3);
}

// The received copy must be the sent bytes, or the figures mean nothing.
bool sameContent(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) {
        return false;
    }
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20)) {
            return false;
        }
    }
    return true;
}

struct Stats {
    double cpu = 0;
    long rssKib = 0;
    long stallMs = 0;
};

Stats stats(NodeProcess& node) {
    const int from = node.lineCount();
    node.command(QStringLiteral("stats"));
    const auto m = node.waitFor(
        QStringLiteral(
            "^stats cpu_user_s=([0-9.]+) cpu_sys_s=([0-9.]+) rss_peak_kib=(\\d+) stall_max_ms=(-?\\d+)"),
        waitMs(5000), nullptr, from);
    if (!m) {
        qFatal("no stats from node");
    }
    return Stats{m->captured(1).toDouble() + m->captured(2).toDouble(), m->captured(3).toLong(),
                 m->captured(4).toLong()};
}

struct Result {
    double seconds = 0;
    double cpuSenderPerGB = 0, cpuReceiverPerGB = 0;
    double cpuSenderS = 0, cpuReceiverS = 0;
    long rssSenderKib = 0, rssReceiverKib = 0;
    long stallSenderMs = 0, stallReceiverMs = 0;
    bool ok = false;
};

// One batch between fresh nodes: sender in nsSender, receiver in nsReceiver,
// the receiver's profile (and so its receive folder) under receiverWork.
Result transfer(const QString& nsSender, const QString& nsReceiver, const QString& work,
                const QString& receiverWork, const QStringList& paths, qint64 totalBytes,
                const QString& tag) {
    Result r;
    QDir(work).mkpath(tag);
    QDir(receiverWork).mkpath(tag);
    const QString base = QDir(work).filePath(tag);
    const QString receiverProfile = QDir(receiverWork).filePath(tag) + QStringLiteral("/receiver");
    NodeProcess receiver(nsReceiver, receiverProfile, QStringLiteral("Receiver"));
    NodeProcess sender(nsSender, base + QStringLiteral("/sender"), QStringLiteral("Sender"));
    if (!sender.waitFor(QStringLiteral("^discovered id=") + receiver.deviceId(), waitMs(5000))) {
        fprintf(stderr, "%s: no discovery\n%s\n", qPrintable(tag), qPrintable(sender.dump()));
        return r;
    }
    const Stats s0 = stats(sender), r0 = stats(receiver);
    sender.command(QStringLiteral("reset-stall"));
    receiver.command(QStringLiteral("reset-stall"));
    QElapsedTimer timer;
    timer.start();
    sender.command(
        (QStringList{QStringLiteral("send"), receiver.deviceId()} + paths).join(QLatin1Char('\t')));
    const auto done = sender.waitFor(QStringLiteral("^send-(done|failed) send=1 "), 600000);
    r.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!done || done->captured(1) != QLatin1String("done")) {
        fprintf(stderr, "%s: send failed\n%s\n", qPrintable(tag), qPrintable(sender.dump().right(2000)));
        return r;
    }
    receiver.waitFor(QStringLiteral("^batch-done "), waitMs(10000));
    const Stats s1 = stats(sender), r1 = stats(receiver);
    const double gb = double(totalBytes) / 1e9;
    r.cpuSenderS = s1.cpu - s0.cpu;
    r.cpuReceiverS = r1.cpu - r0.cpu;
    r.cpuSenderPerGB = r.cpuSenderS / gb;
    r.cpuReceiverPerGB = r.cpuReceiverS / gb;
    r.rssSenderKib = s1.rssKib;
    r.rssReceiverKib = r1.rssKib;
    r.stallSenderMs = s1.stallMs;
    r.stallReceiverMs = r1.stallMs;
    r.ok = true;
    const QDir received(receiverProfile + QStringLiteral("/received"));
    for (const QString& path : paths) {
        if (!sameContent(path, received.filePath(QFileInfo(path).fileName()))) {
            fprintf(stderr, "%s: %s arrived different\n", qPrintable(tag), qPrintable(path));
            r.ok = false;
        }
    }
    QDir(received.path()).removeRecursively();
    ::sync();
    return r;
}

void print(const char* label, const Result& r, qint64 bytes, int files) {
    if (!r.ok) {
        printf("%-28s FAILED\n", label);
        return;
    }
    if (r.seconds <= 0) {
        return;  // not run
    }
    printf(
        "%-28s %8.1f MB/s %8.1f files/s  cpu/GB send %.2f s recv %.2f s  rss send %.1f MiB recv %.1f MiB  "
        "stall send %ld ms recv %ld ms\n",
        label, double(bytes) / 1e6 / r.seconds, files / r.seconds, r.cpuSenderPerGB, r.cpuReceiverPerGB,
        r.rssSenderKib / 1024.0, r.rssReceiverKib / 1024.0, r.stallSenderMs, r.stallReceiverMs);
    if (files > 1) {
        printf("%-28s cpu/file send %.3f ms recv %.3f ms\n", "", 1000.0 * r.cpuSenderS / files,
               1000.0 * r.cpuReceiverS / files);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto netns = netnsFromEnvironment();
    if (!netns) {
        fprintf(stderr, "lan_bench: run through scripts/bench-lan (needs root and ip netns)\n");
        return 2;
    }
    const double shapedMBps =
        qEnvironmentVariable("KOVRA_BENCH_SHAPED_BPS", QStringLiteral("1000000000")).toDouble() / 8 / 1e6;
    const QString workRoot = qEnvironmentVariable("KOVRA_BENCH_DIR", QDir::tempPath());
    QTemporaryDir work(QDir(workRoot).filePath(QStringLiteral("kovra-bench-XXXXXX")));
    const QDir files(work.filePath(QStringLiteral("files")));
    QDir().mkpath(files.path());

    // "--only big-loop" (or small-loop, big-shaped) runs one scenario, for profiling.
    const QStringList args = app.arguments();
    const QString only = args.contains(QStringLiteral("--only"))
                             ? args.value(args.indexOf(QStringLiteral("--only")) + 1)
                             : QString();
    auto wanted = [&](const char* tag) { return only.isEmpty() || only == QLatin1String(tag); };
    const bool anyBig = wanted("big-loop") || wanted("big-shaped");

    fprintf(stderr, "preparing files in %s\n", qPrintable(work.path()));
    const QString big = files.filePath(QStringLiteral("one-gib.bin"));
    if (anyBig) {
        writeRandomFile(big, kGiB);
    }
    const int count = smallCount();
    QStringList small;
    for (int i = 0; i < count; ++i) {
        small.append(files.filePath(QStringLiteral("small-%1.bin").arg(i, 4, 10, QLatin1Char('0'))));
        writeRandomFile(small.last(), kSmallSize);
    }

    const double seal = wanted("big-loop") ? sealCpuPerGB() : 0;

    // Loopback: both nodes in one namespace, so the transfer never leaves it
    // and travels over the loopback path; discovery uses the veth interface.
    struct LoopRun {
        QString label;
        QString folder;
        RawCopy raw;
        Result result;
    };
    std::vector<LoopRun> loops;
    std::optional<QTemporaryDir> tmpfsWork;
    if (wanted("big-loop")) {
        QList<std::pair<QString, QString>> folders{
            {isTmpfs(work.path()) ? QStringLiteral("tmpfs") : QStringLiteral("disk"), work.path()}};
        const QString tmpfsRoot = qEnvironmentVariable("KOVRA_BENCH_TMPFS_DIR", QStringLiteral("/dev/shm"));
        if (!isTmpfs(work.path()) && isTmpfs(tmpfsRoot)) {
            tmpfsWork.emplace(QDir(tmpfsRoot).filePath(QStringLiteral("kovra-bench-XXXXXX")));
            folders.append({QStringLiteral("tmpfs"), tmpfsWork->path()});
        }
        for (const auto& [label, folder] : folders) {
            LoopRun run{label, folder, {}, {}};
            const QString copy = QDir(folder).filePath(QStringLiteral("tcp-copy.bin"));
            settle();
            run.raw = rawTcpCopy(big, copy);
            QFile::remove(copy);
            settle();
            run.result = transfer(netns->a, netns->a, work.path(), folder, {big}, kGiB,
                                  QStringLiteral("big-loop-") + label);
            loops.push_back(run);
        }
    }
    Result skipped;
    skipped.ok = true;
    settle();
    const Result smallLoop = wanted("small-loop")
                                 ? transfer(netns->a, netns->a, work.path(), work.path(), small,
                                            count * kSmallSize, QStringLiteral("small-loop"))
                                 : skipped;
    // Over the veth pair, shaped by tc in scripts/bench-lan.
    settle();
    const Result bigShaped = wanted("big-shaped") ? transfer(netns->a, netns->b, work.path(), work.path(),
                                                             {big}, kGiB, QStringLiteral("big-shaped"))
                                                  : skipped;

    if (!loops.empty()) {
        printf("\nAES-256-GCM sealing alone:                   cpu/GB %.2f s\n", seal);
    }
    bool loopsOk = true;
    for (const LoopRun& run : loops) {
        printf("\n%s folder %s\n", qPrintable(run.label), qPrintable(run.folder));
        printf("raw TCP copy over loopback (file to file):   %.1f MB/s, cpu/GB send %.2f s recv %.2f s\n",
               run.raw.mbps, run.raw.cpuSenderPerGB, run.raw.cpuReceiverPerGB);
        const QByteArray label = "1 GiB, loopback, " + run.label.toUtf8();
        print(label.constData(), run.result, kGiB, 1);
        loopsOk = loopsOk && run.result.ok;
        if (run.result.ok && run.result.seconds > 0) {
            printf("loopback share of raw TCP:  %.0f %% (target >= 80 %%)\n",
                   100.0 * kGiB / 1e6 / run.result.seconds / run.raw.mbps);
            printf(
                "1 GiB loopback cpu/GB:      send %.2f s recv %.2f s (target <= 0.7; floor raw + sealing: "
                "send %.2f s recv %.2f s)\n",
                run.result.cpuSenderPerGB, run.result.cpuReceiverPerGB, run.raw.cpuSenderPerGB + seal,
                run.raw.cpuReceiverPerGB + seal);
        }
    }
    printf("\n");
    const QByteArray smallLabel = QByteArray::number(count) + " x 64 KiB, loopback";
    print(smallLabel.constData(), smallLoop, count * kSmallSize, count);
    print("1 GiB, veth shaped", bigShaped, kGiB, 1);
    if (bigShaped.ok && bigShaped.seconds > 0) {
        printf("shaped share of %.0f MB/s:  %.0f %% (target >= 94 %%)\n", shapedMBps,
               100.0 * kGiB / 1e6 / bigShaped.seconds / shapedMBps);
    }
    if (smallLoop.ok && smallLoop.seconds > 0) {
        printf(
            "small files:                %.0f files/s (target >= 2500), cpu/file send %.3f ms recv %.3f ms "
            "(target < 0.3)\n",
            count / smallLoop.seconds, 1000.0 * smallLoop.cpuSenderS / count,
            1000.0 * smallLoop.cpuReceiverS / count);
    }
    printf("targets: RSS < 100 MiB each side, no stall > 50 ms\n");
    return loopsOk && smallLoop.ok && bigShaped.ok ? 0 : 1;
}
