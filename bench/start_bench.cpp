// Start-up and idle benchmark of the program on Home, as users start it:
// the program on an X server of its own in the namespace this runs in, the
// cloud stand-in on that namespace's addresses, and 50 headless nodes, each
// in a namespace of scripts/bench-start's own on one bridge with the
// program's, so that each announces itself from an address of its own.
//
// A first start on an empty profile makes this device's identity and
// registers it, and the nodes then come up nearby: what that crowd adds to
// the program's resident memory is the crowd figure. 10 groups are then stored into its profile, as Home's
// new-group dialog stores them. The start measured is the next one, with
// the 50 devices on the network: the time from the program's start to its
// window shown, and to every device and group on Home. Then 10 local sends
// to nearby devices and 10 cloud transfers received from one of them leave
// 20 finished cards in the tray, and the program is left alone: its
// resident memory, descriptors and threads, and the CPU it uses over the
// idle time (KOVRA_BENCH_IDLE_S, default 60), three times: with its window
// shown and the app bar's cover moving, with reduce motion turned on in
// Settings (the cover still), and closed to the tray. Figures are printed beside their targets;
// nothing is asserted about them.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "bench_loop.h"
#include "e2e_files.h"
#include "node_process.h"
#include "preferences/json_preferences_store.h"
#include "process_stats.h"
#include "programs_fixture.h"
#include "run_task.h"
#include "services/groups/group_destination_store.h"

using kovra::Json;
using kovra::e2e::NodeProcess;
using kovra::e2e::Program;
using kovra::e2e::ProgramSide;
using kovra::e2e::XWindow;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

constexpr int kGroups = 10;
constexpr int kLocalSends = 10;
constexpr int kCloudReceives = 10;
constexpr qint64 kCardFileBytes = 20'000;
constexpr qint64 kWindowTargetMs = 1000;
// Idle CPU: under 1 % of a core with nothing moving (reduce motion on, or
// the window closed to the tray); under 2 % with the app bar's moving cover.
constexpr double kIdleCpuTargetPercent = 1.0;
constexpr double kMovingCoverCpuTargetPercent = 2.0;
constexpr double kIdleRssTargetMib = 80;
// What a crowd of nearby devices may add to the program: 10 MiB for 150.
constexpr double kCrowdRssTargetMib = 10;
constexpr int kCrowdTargetDevices = 150;
constexpr qint64 kNodeBurstMs = 31'000;

QString tile(const QString& id) {
    return QStringLiteral("deviceTile:") + id;
}

// From the program's start to its window mapped on the X server, polled
// every 2 ms; -1 when it did not show within 10 s.
qint64 windowShownMs(Program& program) {
    XWindow x;
    if (!x.connected()) {
        return -1;
    }
    QEventLoop loop;
    while (program.timer.elapsed() < 10000 && program.process.state() != QProcess::NotRunning) {
        if (x.find(program.process.processId()) && x.viewable()) {
            return program.timer.elapsed();
        }
        // Its log is read meanwhile: a full pipe would hold the program up.
        loop.processEvents();
        QThread::msleep(2);
    }
    return -1;
}

class StartBench : public kovra::e2e::ProgramsE2e {
protected:
    void SetUp() override {
        // The node that sends through the cloud reaches it across the bridge.
        _emulatorAddress = QStringLiteral("0.0.0.0");
        // A desktop with a tray: closing the window keeps the program.
        _hostTray = true;
        ProgramsE2e::SetUp();
        if (IsSkipped()) {
            return;
        }
        _nodeNamespaces =
            qEnvironmentVariable("KOVRA_BENCH_NODE_NETNS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (_nodeNamespaces.isEmpty()) {
            GTEST_SKIP() << "run through scripts/bench-start, which makes the nodes' namespaces";
        }
        _idleSeconds = qEnvironmentVariableIsSet("KOVRA_BENCH_IDLE_S")
                           ? std::max(1, qEnvironmentVariableIntValue("KOVRA_BENCH_IDLE_S"))
                           : 60;
    }

    void startNodes() {
        const QString endpoint = QStringLiteral("http://%1:%2")
                                     .arg(qEnvironmentVariable("KOVRA_NETNS_ADDR_A"))
                                     .arg(_emulator->port());
        QElapsedTimer took;
        took.start();
        for (qsizetype i = 0; i < _nodeNamespaces.size(); ++i) {
            const QString name = QStringLiteral("Nearby %1").arg(i + 1, 2, 10, QLatin1Char('0'));
            _nodes.push_back(std::make_unique<NodeProcess>(
                _nodeNamespaces[i], _dir.filePath(QStringLiteral("node-%1").arg(i + 1)), name,
                QStringList{QStringLiteral("--cloud-endpoint"), endpoint}));
            ASSERT_FALSE(_nodes.back()->deviceId().isEmpty()) << _nodes.back()->dump().toStdString();
        }
        std::printf("  %lld nodes up in %lld ms\n", static_cast<long long>(_nodes.size()),
                    static_cast<long long>(took.elapsed()));
        _sinceNodesUp.start();
    }

    // The groups the new-group dialog would have stored, this device the
    // owner of each, written by the program's own store into its profile.
    void storeGroups(const ProgramSide& side) {
        const Json record = device(side.id);
        const QString identity = QString::fromStdString(record.value("identity", std::string()));
        const QString name = QString::fromStdString(record.value("name", std::string("This device")));
        ASSERT_FALSE(identity.isEmpty()) << record.dump();
        auto prefs = kovra::platform::JsonPreferencesStore::open(
            side.dir.filePath(QStringLiteral("profile/preferences.json")));
        kovra::GroupDestinationStore store({}, {}, prefs.get());
        QList<kovra::GroupDestination> groups;
        for (int i = 1; i <= kGroups; ++i) {
            groups.append(store.newEqualGroup(QStringLiteral("Group %1").arg(i, 2, 10, QLatin1Char('0')),
                                              store.newOwnerDevice(side.id, identity, name),
                                              kovra::GroupSendPolicy::open));
            _groupIds.append(groups.last().id);
        }
        store.save(groups);
    }

    // Local sends to the nodes whose tiles are in sight, then cloud transfers from the first
    // node, each whole before the next; every one leaves a finished card.
    void fillTray(ProgramSide& side) {
        // Files are dropped from outside, so only on tiles in sight.
        std::vector<NodeProcess*> inSight;
        for (const auto& node : _nodes) {
            const QString name = tile(node->deviceId());
            const auto placed =
                side->ask({QStringLiteral("where"), name},
                          QRegularExpression::escape(name) +
                              QStringLiteral(" at -?\\d+,(-?\\d+) size \\d+x(\\d+) in \\d+x(\\d+)$"));
            // Clear of the floating buttons over the list's bottom.
            if (placed && placed->captured(1).toInt() >= 0 &&
                placed->captured(1).toInt() + placed->captured(2).toInt() <
                    placed->captured(3).toInt() - 200) {
                inSight.push_back(node.get());
            }
        }
        ASSERT_FALSE(inSight.empty()) << side.dump();
        const QDir files(side.files());
        for (int i = 0; i < kLocalSends; ++i) {
            NodeProcess& node = *inSight.at(size_t(i) % inSight.size());
            const QString name = QStringLiteral("local %1.bin").arg(i + 1, 2, 10, QLatin1Char('0'));
            const QString path = makeFile(files, name, kCardFileBytes);
            ASSERT_TRUE(act(side, {QStringLiteral("drop"), tile(node.deviceId()), path},
                            QStringLiteral("dropped ") + tile(node.deviceId())))
                << side.dump();
            ASSERT_FALSE(node.waitReceived(side.id, name).isEmpty()) << node.dump().toStdString();
        }
        NodeProcess& sender = *_nodes.front();
        sender.command(QStringLiteral("cloud-register"));
        ASSERT_TRUE(sender.waitFor(QStringLiteral("^cloud-prekey-published "), 15000))
            << sender.dump().toStdString();
        ASSERT_TRUE(waitUntil([&] { return !device(side.id)["prekey"].is_null(); }, 20000)) << side.dump();
        const QDir senderFiles(_dir.filePath(QStringLiteral("node-1")));
        for (int i = 0; i < kCloudReceives; ++i) {
            const QString name = QStringLiteral("cloud %1.bin").arg(i + 1, 2, 10, QLatin1Char('0'));
            const QString path = makeFile(senderFiles, name, kCardFileBytes);
            const qsizetype from = side->output.size();
            sender.command(kovra::test::tabbed({QStringLiteral("cloud-send"), side.id, path}));
            ASSERT_FALSE(programStored(side, name, from, 30000).isEmpty()) << side.dump();
        }
        QList<std::pair<QString, QString>> listed;
        ASSERT_TRUE(waitUntil(
            [&] {
                listed = jobs(side);
                return listed.size() == kLocalSends + kCloudReceives &&
                       std::all_of(listed.cbegin(), listed.cend(),
                                   [](const auto& job) { return job.second == QLatin1String("done"); });
            },
            20000))
            << listed.size() << " cards\n"
            << side.dump();
    }

    // Every node listed on Home: only the tiles in sight exist, so the
    // list's length is what tells.
    bool waitListed(ProgramSide& side, int timeoutMs) {
        return waitUntil(
            [&] {
                return property(side, QStringLiteral("homeList"), QStringLiteral("count")).toInt() >=
                       qsizetype(_nodes.size());
            },
            timeoutMs);
    }

    QStringList _nodeNamespaces;
    int _idleSeconds = 60;
    std::vector<std::unique_ptr<NodeProcess>> _nodes;
    QElapsedTimer _sinceNodesUp;
    QStringList _groupIds;
};

TEST_F(StartBench, HomeWithNearbyDevicesGroupsAndFinishedCards) {
    std::printf("start bench: Home with %lld nearby devices, %d groups and %d finished tray cards\n",
                static_cast<long long>(_nodeNamespaces.size()), kGroups, kLocalSends + kCloudReceives);

    ProgramSide p;
    ASSERT_NO_FATAL_FAILURE(
        prepare(p, QStringLiteral("P"), QStringLiteral("en"), Json{{"auto_accept_all_transfers", true}}));
    p.program = std::make_unique<Program>(QStringList{}, p.env, p.files());
    const qint64 firstMs = windowShownMs(*p.program);
    ASSERT_NO_FATAL_FAILURE(learnId(p));
    ASSERT_TRUE(p->waitLine(QStringLiteral("cloud events connected after startup"), 0, 20000)) << p.dump();
    ASSERT_TRUE(waitUntil([&] { return !device(p.id)["prekey"].is_null(); }, 20000)) << p.dump();
    // The crowd: the same program before and after every node has come up nearby.
    kovra::bench::runLoopFor(3000);
    const long aloneRss = kovra::bench::rssKib(p->process.processId());
    ASSERT_NO_FATAL_FAILURE(startNodes());
    ASSERT_TRUE(waitListed(p, 60000)) << p.dump();
    kovra::bench::runLoopFor(3000);
    const long crowdRss = kovra::bench::rssKib(p->process.processId());
    p.program.reset();
    ASSERT_NO_FATAL_FAILURE(storeGroups(p));

    p.program = std::make_unique<Program>(QStringList{}, p.env, p.files());
    const qint64 shownMs = windowShownMs(*p.program);
    ASSERT_GE(shownMs, 0) << p.dump();
    ASSERT_TRUE(p->waitLine(QStringLiteral("TestControl: listening on stdin"), 0)) << p.dump();
    ASSERT_TRUE(waitListed(p, 60000)) << p.dump();
    const qint64 devicesMs = p->timer.elapsed();
    for (const QString& id : _groupIds) {
        ASSERT_TRUE(p->waitShown(QStringLiteral("homeGroupTile:") + id)) << p.dump();
    }
    const qint64 everythingMs = p->timer.elapsed();
    ASSERT_TRUE(p->waitLine(QStringLiteral("cloud events connected after startup"), 0, 20000)) << p.dump();
    ASSERT_NO_FATAL_FAILURE(fillTray(p));

    // Past the transfers' last reports and the slide of the last card.
    kovra::bench::runLoopFor(5000);
    // A device announces itself every second for its first 30 s on the
    // network, then every 5 s: 50 devices that all came up a moment ago are
    // a burst, not the idle network, so the idle figures wait for its end.
    const qint64 burstLeft = kNodeBurstMs - _sinceNodesUp.elapsed();
    if (burstLeft > 0) {
        std::printf(
            "  waiting %lld ms for the end of the nodes' first 30 s (an announcement a second each)\n",
            static_cast<long long>(burstLeft));
        kovra::bench::runLoopFor(int(burstLeft));
    }
    const qint64 pid = p->process.processId();
    const long rss = kovra::bench::rssKib(pid);
    const long fds = kovra::bench::openFdCount(pid);
    const long threads = kovra::bench::threadCount(pid);
    // For a profiler to attach to while it idles.
    std::printf("  idle from now: program pid %lld\n", static_cast<long long>(pid));
    std::fflush(stdout);
    const double cpu = kovra::bench::cpuPercentOver(pid, _idleSeconds * 1000);
    ASSERT_EQ(p->process.state(), QProcess::Running) << p.dump();

    // Reduce motion turned on with Settings' own switch, then back on Home:
    // the window shown with nothing on it moving.
    ASSERT_TRUE(
        act(p, {QStringLiteral("route"), QStringLiteral("/settings")}, QStringLiteral("route /settings")));
    ASSERT_TRUE(toggleSwitch(p, QStringLiteral("settingsReduceMotion"))) << p.dump();
    ASSERT_EQ(property(p, QStringLiteral("settingsReduceMotion"), QStringLiteral("checked")),
              QStringLiteral("true"));
    ASSERT_TRUE(p->press(QStringLiteral("backButton"))) << p.dump();
    ASSERT_TRUE(p->waitShown(QStringLiteral("fab:files"))) << p.dump();
    kovra::bench::runLoopFor(2000);
    std::printf("  reduce motion on, idle from now\n");
    std::fflush(stdout);
    const double stillCpu = kovra::bench::cpuPercentOver(pid, _idleSeconds * 1000);
    ASSERT_EQ(p->process.state(), QProcess::Running) << p.dump();

    // The same with the window closed to the tray: what the window draws
    // apart from the rest.
    ASSERT_FALSE(_tray->itemOf(pid).isEmpty()) << "no tray icon registered";
    XWindow x;
    ASSERT_TRUE(x.connected() && x.find(pid));
    x.askToClose();
    ASSERT_TRUE(waitUntil([&] { return !x.viewable(); }, 10000)) << p.dump();
    kovra::bench::runLoopFor(2000);
    std::printf("  closed to the tray, idle from now\n");
    std::fflush(stdout);
    const double trayCpu = kovra::bench::cpuPercentOver(pid, _idleSeconds * 1000);
    const long trayRss = kovra::bench::rssKib(pid);
    ASSERT_EQ(p->process.state(), QProcess::Running) << p.dump();

    std::printf("  first start, empty profile: window shown after %lld ms\n",
                static_cast<long long>(firstMs));
    std::printf("  window shown after start   %6lld ms      (target < %lld ms)%s\n",
                static_cast<long long>(shownMs), static_cast<long long>(kWindowTargetMs),
                shownMs < kWindowTargetMs ? "" : "  ** over target **");
    std::printf("  every device on Home after %6lld ms, every group too after %lld ms\n",
                static_cast<long long>(devicesMs), static_cast<long long>(everythingMs));
    std::printf(
        "  idle resident memory       %6.1f MiB     (target < %.0f MiB)%s; %ld descriptors, %ld threads\n",
        rss / 1024.0, kIdleRssTargetMib, rss / 1024.0 < kIdleRssTargetMib ? "" : "  ** over target **", fds,
        threads);
    const auto over = [](double figure, double target) {
        return figure < target ? "" : "  ** over target **";
    };
    const double crowdMib = (crowdRss - aloneRss) / 1024.0;
    std::printf(
        "  %lld devices coming nearby added %5.1f MiB (%.1f to %.1f MiB; target for %d: <= %.0f MiB)%s\n",
        static_cast<long long>(_nodes.size()), crowdMib, aloneRss / 1024.0, crowdRss / 1024.0,
        kCrowdTargetDevices, kCrowdRssTargetMib, crowdMib <= kCrowdRssTargetMib ? "" : "  ** over target **");
    std::printf("  idle CPU over %3d s, cover moving  %5.2f %%  (target < %.0f %% of one core)%s\n",
                _idleSeconds, cpu, kMovingCoverCpuTargetPercent, over(cpu, kMovingCoverCpuTargetPercent));
    std::printf("  idle CPU over %3d s, reduce motion %5.2f %%  (target < %.0f %%)%s\n", _idleSeconds,
                stillCpu, kIdleCpuTargetPercent, over(stillCpu, kIdleCpuTargetPercent));
    std::printf("  idle CPU over %3d s, in the tray   %5.2f %%  (target < %.0f %%)%s\n", _idleSeconds,
                trayCpu, kIdleCpuTargetPercent, over(trayCpu, kIdleCpuTargetPercent));
    std::printf("  idle resident memory in the tray %6.1f MiB (target < %.0f MiB)%s\n", trayRss / 1024.0,
                kIdleRssTargetMib, over(trayRss / 1024.0, kIdleRssTargetMib));
}

}  // namespace
