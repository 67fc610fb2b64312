// Staying-power benchmark of the program on Home, as users start it: the
// program on an X server of its own in namespace a with the cloud stand-in,
// the headless node Beta nearby in namespace b, and the headless node Gamma
// in a namespace of scripts/bench-staying's own that reaches the stand-in
// over a link discovery leaves alone, so Gamma is a cloud favourite only.
//
// 200 transfers (KOVRA_BENCH_TRANSFERS), local and cloud in turn, through
// the program's own paths in both directions: a file dropped on Beta's
// tile, one Gamma sends through the cloud, one Beta sends over the local
// network, one dropped on Gamma's favourite tile; each card is dismissed
// once done, as a user clears the tray. Then the program is left alone for
// 10 minutes (KOVRA_BENCH_IDLE_S). Resident memory, open descriptors and
// threads of the program at the start, after every 50 transfers and at the
// end, and its CPU over the idle time, beside their targets; nothing is
// asserted about them.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_loop.h"
#include "e2e_files.h"
#include "node_process.h"
#include "process_stats.h"
#include "programs_fixture.h"
#include "run_task.h"

using kovra::Json;
using kovra::e2e::NodeProcess;
using kovra::e2e::ProgramSide;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

constexpr int kSampleEvery = 50;
constexpr qint64 kFileBytes = 100'000;
constexpr double kGrowthTargetMib = 10;
constexpr double kIdleCpuTargetPercent = 1.0;

QString tile(const QString& id) {
    return QStringLiteral("deviceTile:") + id;
}

int envInt(const char* name, int fallback) {
    return qEnvironmentVariableIsSet(name) ? std::max(1, qEnvironmentVariableIntValue(name)) : fallback;
}

struct Sample {
    QString when;
    long rssKib = -1;
    long fds = -1;
    long threads = -1;
};

Sample sample(const QString& when, qint64 pid) {
    return {when, kovra::bench::rssKib(pid), kovra::bench::openFdCount(pid), kovra::bench::threadCount(pid)};
}

class StayingBench : public kovra::e2e::ProgramsE2e {
protected:
    void SetUp() override {
        // Beta and Gamma reach the stand-in from their own namespaces.
        _emulatorAddress = QStringLiteral("0.0.0.0");
        // A desktop with a tray, where the program keeps its events socket.
        _hostTray = true;
        ProgramsE2e::SetUp();
        if (IsSkipped()) {
            return;
        }
        _netns = kovra::e2e::netnsFromEnvironment();
        _gammaNetns = qEnvironmentVariable("KOVRA_BENCH_NETNS_C");
        if (_gammaNetns.isEmpty()) {
            GTEST_SKIP() << "run through scripts/bench-staying, which makes Gamma's namespace";
        }
    }

    std::unique_ptr<NodeProcess> node(const QString& netns, const QString& name, const QString& address) {
        auto made = std::make_unique<NodeProcess>(
            netns, _dir.filePath(name), name,
            QStringList{QStringLiteral("--cloud-endpoint"),
                        QStringLiteral("http://%1:%2").arg(address).arg(_emulator->port())});
        if (!made->deviceId().isEmpty()) {
            made->command(QStringLiteral("cloud-auto all"));
            made->command(QStringLiteral("cloud-register"));
        }
        return made;
    }

    // The program on Home, registered with its prekey up, Beta on a tile and
    // Gamma on a favourite's tile; Beta knows the program.
    void startAll(ProgramSide& p) {
        ASSERT_NO_FATAL_FAILURE(
            prepare(p, QStringLiteral("P"), QStringLiteral("en"), Json{{"auto_accept_all_transfers", true}}));
        ASSERT_NO_FATAL_FAILURE(restart(p));
        ASSERT_NO_FATAL_FAILURE(learnId(p));
        _beta = node(_netns->b, QStringLiteral("Beta"), _netns->addrA);
        ASSERT_FALSE(_beta->deviceId().isEmpty()) << _beta->dump().toStdString();
        _gamma = node(_gammaNetns, QStringLiteral("Gamma"), qEnvironmentVariable("KOVRA_BENCH_ADDR_AC"));
        ASSERT_FALSE(_gamma->deviceId().isEmpty()) << _gamma->dump().toStdString();
        for (NodeProcess* n : {_beta.get(), _gamma.get()}) {
            ASSERT_TRUE(n->waitFor(QStringLiteral("^cloud-prekey-published "), 15000))
                << n->dump().toStdString();
        }
        ASSERT_TRUE(waitUntil([&] { return !device(p.id)["prekey"].is_null(); }, 20000)) << p.dump();
        _gamma->command(QStringLiteral("cloud-identity"));
        const auto identity =
            _gamma->waitFor(QStringLiteral("^cloud-identity id=\\S+ identity=(\\S+)$"), 5000);
        ASSERT_TRUE(identity) << _gamma->dump().toStdString();
        ASSERT_TRUE(p->ask({QStringLiteral("favourite-add"), _gamma->deviceId(), identity->captured(1),
                            QStringLiteral("Gamma")},
                           QStringLiteral("favourite added ") + _gamma->deviceId(), 10000))
            << p.dump();
        ASSERT_TRUE(p->waitShown(tile(_beta->deviceId()), 20000)) << p.dump();
        ASSERT_TRUE(p->waitShown(tile(_gamma->deviceId()), 20000)) << p.dump();
        ASSERT_TRUE(_beta->waitFor(QStringLiteral("^discovered id=%1 ").arg(p.id), 20000))
            << _beta->dump().toStdString();
    }

    // One transfer of the four kinds in turn, whole at its receiver, its
    // card dismissed.
    void transfer(ProgramSide& p, int n) {
        const QString name = QStringLiteral("t%1.bin").arg(n, 3, 10, QLatin1Char('0'));
        const qsizetype from = p->output.size();
        switch (n % 4) {
            case 0: {  // local, the program sends
                const QString path = makeFile(QDir(p.files()), name, kFileBytes);
                ASSERT_TRUE(act(p, {QStringLiteral("drop"), tile(_beta->deviceId()), path},
                                QStringLiteral("dropped ") + tile(_beta->deviceId())))
                    << p.dump();
                ASSERT_FALSE(_beta->waitReceived(p.id, name).isEmpty()) << _beta->dump().toStdString();
                break;
            }
            case 1: {  // cloud, the program receives
                const QString path = makeFile(QDir(_dir.filePath(QStringLiteral("Gamma"))), name, kFileBytes);
                _gamma->command(kovra::test::tabbed({QStringLiteral("cloud-send"), p.id, path}));
                ASSERT_FALSE(programStored(p, name, from, 30000).isEmpty()) << p.dump();
                break;
            }
            case 2: {  // local, the program receives
                const QString path = makeFile(QDir(_dir.filePath(QStringLiteral("Beta"))), name, kFileBytes);
                _beta->command(kovra::test::tabbed({QStringLiteral("send"), p.id, path}));
                ASSERT_FALSE(programStored(p, name, from, 30000).isEmpty()) << p.dump();
                break;
            }
            default: {  // cloud, the program sends
                const int line = _gamma->lineCount();
                const QString path = makeFile(QDir(p.files()), name, kFileBytes);
                ASSERT_TRUE(act(p, {QStringLiteral("drop"), tile(_gamma->deviceId()), path},
                                QStringLiteral("dropped ") + tile(_gamma->deviceId())))
                    << p.dump();
                ASSERT_TRUE(_gamma->waitFor(QStringLiteral("^cloud-receive-done transfer=\\S+ files=1 "),
                                            30000, nullptr, line))
                    << _gamma->dump().toStdString() << p.dump();
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(clearTray(p));
    }

    std::optional<kovra::e2e::NetnsPair> _netns;
    QString _gammaNetns;
    std::unique_ptr<NodeProcess> _beta;
    std::unique_ptr<NodeProcess> _gamma;
};

TEST_F(StayingBench, TransfersThenIdle) {
    const int transfers = envInt("KOVRA_BENCH_TRANSFERS", 200);
    const int idleSeconds = envInt("KOVRA_BENCH_IDLE_S", 600);
    ProgramSide p;
    ASSERT_NO_FATAL_FAILURE(startAll(p));
    const qint64 pid = p->process.processId();
    // Past the start's own work: the prekey publication, the first announcements.
    kovra::bench::runLoopFor(5000);

    std::vector<Sample> samples{sample(QStringLiteral("start"), pid)};
    QElapsedTimer took;
    took.start();
    for (int n = 0; n < transfers; ++n) {
        ASSERT_NO_FATAL_FAILURE(transfer(p, n)) << "transfer " << n;
        if ((n + 1) % kSampleEvery == 0 || n + 1 == transfers) {
            samples.push_back(sample(QStringLiteral("after %1").arg(n + 1), pid));
        }
    }
    const qint64 transfersMs = took.elapsed();
    const double cpu = kovra::bench::cpuPercentOver(pid, idleSeconds * 1000);
    samples.push_back(sample(QStringLiteral("idle end"), pid));
    ASSERT_EQ(p->process.state(), QProcess::Running) << p.dump();

    std::printf(
        "staying bench: %d transfers (local and cloud in turn, both ways) in %.1f s, then %d s idle\n",
        transfers, transfersMs / 1000.0, idleSeconds);
    std::printf("  %-12s %10s %8s %8s\n", "", "RSS MiB", "fds", "threads");
    for (const Sample& s : samples) {
        std::printf("  %-12s %10.1f %8ld %8ld\n", qPrintable(s.when), s.rssKib / 1024.0, s.fds, s.threads);
    }
    // From the first 50 on: what the start and the first transfers set up is
    // not growth.
    const Sample& base = samples.size() > 2 ? samples[1] : samples.front();
    const Sample& last = samples.back();
    const double growth = (last.rssKib - base.rssKib) / 1024.0;
    std::printf(
        "  growth from %s to the end: %+.1f MiB (target < %.0f MiB)%s, %+ld descriptors, %+ld threads "
        "(target 0)%s\n",
        qPrintable(base.when), growth, kGrowthTargetMib,
        growth < kGrowthTargetMib ? "" : "  ** over target **", last.fds - base.fds,
        last.threads - base.threads,
        last.fds <= base.fds && last.threads <= base.threads ? "" : "  ** over target **");
    std::printf("  idle CPU over %d s: %.2f %% of one core (target < %.0f %%)%s\n", idleSeconds, cpu,
                kIdleCpuTargetPercent, cpu < kIdleCpuTargetPercent ? "" : "  ** over target **");
}

}  // namespace
