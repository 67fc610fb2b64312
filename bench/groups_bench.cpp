// Group synchronisation benchmark: a group of 50 members whose owner has
// made a chain of 200 checkpoints.
//
// Figures: a member verifying and applying each step of the chain in turn
// (the authenticity check against the checkpoint it holds, the local group
// rebuilt from it, the list saved to a preferences file); one refresh from
// epoch 1 straight to 200 against the cloud stand-in running in this
// process (the request, the check, the rebuild and the save). Each as wall
// milliseconds and CPU milliseconds; the refresh's CPU is given for this
// thread alone and for the whole process, stand-in included. Targets are
// printed beside; nothing is asserted. Each save is a whole-file rewrite
// synced to disk, so on a disk the wall time is mostly that sync; TMPDIR
// picks where the preferences file lives. To tell the program's share from
// the disk's, each round also rewrites a file of the same size as often as
// the chain saves, with nothing else done (the floor), and the chain's CPU
// is split into the time in the kernel (the writes and their syncs) and the
// rest.
//
// Options: --members N (default 50), --epochs N (default 200), --rounds N
// (default 20; the chain and the refresh are each run this often, the
// median is printed).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <time.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "cloud_emulator/cloud_emulator.h"
#include "flows/group_sync.h"
#include "group_test_peer.h"
#include "preferences/json_preferences_store.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"

using namespace kovra;
using kovra::test::GroupPeer;
using kovra::test::runTask;

namespace {

constexpr double kChainTargetMs = 200;

int argValue(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    bool ok = false;
    const int value = at >= 0 ? args.value(at + 1).toInt(&ok) : 0;
    return ok && value > 0 ? value : fallback;
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

double threadSystemMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_stime.tv_sec) * 1000 + double(usage.ru_stime.tv_usec) / 1000;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
    std::vector<double> wallMs, cpuMs, processCpuMs, systemMs;
};

// The owner's chain: epoch 1 with every member, then each step drops or
// brings back the last member and renames the group.
QList<GroupCheckpoint> makeChain(GroupPeer& owner, GroupPeer& member, int members, int epochs) {
    QList<GroupCheckpointMember> everyone{member.entry("member")};
    for (int i = everyone.size() + 1; i < members; ++i) {
        const crypto::Ed25519KeyPair key = crypto::ed25519Generate();
        everyone.append(GroupCheckpointMember{QStringLiteral("device-%1").arg(i, 3, 10, QLatin1Char('0')),
                                              base64UrlNoPadding(key.publicKey), QStringLiteral("member"),
                                              QStringLiteral("Member %1").arg(i), QStringLiteral("linux")});
    }
    GroupGovernanceService governance(*owner.identity);
    QList<GroupCheckpoint> chain{runTask(governance.createEqualGroup(
        everyone, QStringLiteral("Team 1"), owner.name, QStringLiteral("group-bench"), GroupSendPolicy::open))};
    const QList<GroupCheckpointMember> all = chain[0].members;
    for (int epoch = 2; epoch <= epochs; ++epoch) {
        const QList<GroupCheckpointMember> members = epoch % 2 == 0 ? all.mid(0, all.size() - 1) : all;
        chain.append(runTask(governance.advance(members, QStringLiteral("Team %1").arg(epoch), chain.last(),
                                                GroupSendPolicy::open)));
    }
    return chain;
}

// Where a chain's time goes, in thread CPU milliseconds.
struct StepCosts {
    double verifyMs = 0, rebuildMs = 0, saveMs = 0;
};

// The member takes every step in turn, as each refresh would.
QCoro::Task<bool> followChain(GroupSync& sync, GroupDestinationStore& store, const GroupPeer& member,
                              QList<GroupCheckpoint> chain, StepCosts* costs) {
    QList<GroupDestination> list{
        sync.groupFromCheckpoint(chain[0], member.id(), member.name, *chain[0].name)};
    store.save(list);
    for (qsizetype i = 1; i < chain.size(); ++i) {
        const GroupDestination held = list[0];
        GroupCheckpointAnswer answer;
        answer.kind = GroupCheckpointAnswer::Kind::checkpoint;
        answer.checkpoint = chain[i];
        double t = threadCpuMs();
        if (co_await refreshOutcome(held, answer) != GroupRefreshAction::replace) {
            co_return false;
        }
        costs->verifyMs += threadCpuMs() - t;
        t = threadCpuMs();
        const GroupDestination next =
            sync.groupFromCheckpoint(chain[i], member.id(), member.name, *chain[i].name, held);
        list = applyRefresh(list, GroupRefreshOutcome{{{held, next}}}).groups;
        costs->rebuildMs += threadCpuMs() - t;
        t = threadCpuMs();
        store.save(list);
        costs->saveMs += threadCpuMs() - t;
    }
    co_return true;
}

// The disk's share alone: the file rewritten and synced `saves` times, as a
// save does it.
bool rewriteSynced(const QString& path, const QByteArray& bytes, int saves, Figures* figures) {
    const double cpu0 = threadCpuMs();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < saves; ++i) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            return false;
        }
    }
    figures->wallMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    figures->cpuMs.push_back(threadCpuMs() - cpu0);
    return true;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int members = argValue(args, QStringLiteral("--members"), 50);
    const int epochs = argValue(args, QStringLiteral("--epochs"), 200);
    const int rounds = argValue(args, QStringLiteral("--rounds"), 20);

    std::unique_ptr<GroupPeer> owner = GroupPeer::load(QStringLiteral("Owner"));
    std::unique_ptr<GroupPeer> member = GroupPeer::load(QStringLiteral("Member"));
    const QList<GroupCheckpoint> chain = makeChain(*owner, *member, members, epochs);

    emu::CloudEmulatorThread host;
    if (!host.isListening()) {
        std::fprintf(stderr, "the stand-in did not start\n");
        return 1;
    }
    CloudApiService api(QUrl(host.endpoint()), [] { return QStringLiteral("en"); },
                        cloudUserAgent(QStringLiteral("bench")));
    runTask(api.registerDevice(owner->actor()));
    runTask(api.registerDevice(member->actor()));
    for (const GroupCheckpoint& c : chain) {
        runTask(api.putGroupCheckpoint(owner->actor(), c));
    }

    QTemporaryDir profile;
    auto prefs = platform::JsonPreferencesStore::open(profile.filePath(QStringLiteral("preferences.json")));
    GroupDestinationStore store({}, {}, prefs.get());
    const GroupPeer* self = member.get();
    GroupSync sync(
        api, *member->identity, store,
        [self] { return [](SignedDeviceEnvelope r) -> QCoro::Task<SignedDeviceEnvelope> { co_return r; }(
                     self->envelope()); },
        [self] { return self->name; });

    Figures chainFigures;
    StepCosts costs;
    Figures refreshFigures;
    Figures floorFigures;
    qsizetype fileSize = 0;
    for (int round = 0; round < rounds; ++round) {
        const double cpu0 = threadCpuMs();
        const double system0 = threadSystemMs();
        QElapsedTimer timer;
        timer.start();
        if (!runTask(followChain(sync, store, *member, chain, &costs), 60000)) {
            std::fprintf(stderr, "a step of the chain was refused\n");
            return 1;
        }
        chainFigures.wallMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        chainFigures.cpuMs.push_back(threadCpuMs() - cpu0);
        chainFigures.systemMs.push_back(threadSystemMs() - system0);

        const QByteArray saved = fileBytes(prefs->path());
        fileSize = saved.size();
        if (!rewriteSynced(profile.filePath(QStringLiteral("floor.json")), saved, epochs, &floorFigures)) {
            std::fprintf(stderr, "the floor's file could not be written\n");
            return 1;
        }

        const QList<GroupDestination> held{
            sync.groupFromCheckpoint(chain[0], member->id(), member->name, *chain[0].name)};
        store.save(held);
        const double threadBefore = threadCpuMs();
        const double processBefore = processCpuMs();
        timer.restart();
        const GroupRefreshOutcome outcome = runTask(sync.refreshStoredGroupCheckpoints(held));
        const AppliedGroups applied = applyRefresh(held, outcome);
        store.save(applied.groups);
        refreshFigures.wallMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        refreshFigures.cpuMs.push_back(threadCpuMs() - threadBefore);
        refreshFigures.processCpuMs.push_back(processCpuMs() - processBefore);
        const GroupDestination& now = applied.groups.value(0);
        if (!applied.changed || !now.checkpoint || GroupCheckpoint::fromJson(*now.checkpoint) != chain.last()) {
            std::fprintf(stderr, "the refresh did not reach epoch %d\n", epochs);
            return 1;
        }
    }

    const double steps = double(std::max(1, epochs - 1)) * rounds;
    std::printf("groups bench: %d members, a chain of %d checkpoints, %d rounds (medians); preferences in %s\n",
                members, epochs, rounds, qPrintable(profile.path()));
    std::printf("  chain, verified and applied step by step (save included): %.1f ms wall, %.1f ms CPU"
                " (target < %.0f ms)%s\n",
                median(chainFigures.wallMs), median(chainFigures.cpuMs), kChainTargetMs,
                median(chainFigures.wallMs) < kChainTargetMs ? "" : "  ** over target **");
    std::printf("  chain, per step: %.3f ms wall; CPU per step: check %.3f ms, rebuild %.3f ms, save %.3f ms\n",
                median(chainFigures.wallMs) / std::max(1, epochs - 1), costs.verifyMs / steps,
                costs.rebuildMs / steps, costs.saveMs / steps);
    std::printf("  chain CPU in the kernel (writes and syncs): %.1f ms; the rest: %.1f ms\n",
                median(chainFigures.systemMs), median(chainFigures.cpuMs) - median(chainFigures.systemMs));
    const double floorWallMs = median(floorFigures.wallMs);
    std::printf(
        "  the disk's floor, %d synced rewrites of the %lld-byte file alone:"
        " %.1f ms wall, %.1f ms CPU; chain less the floor: %.1f ms wall\n",
        epochs, static_cast<long long>(fileSize), floorWallMs, median(floorFigures.cpuMs),
        median(chainFigures.wallMs) - floorWallMs);
    std::printf("  one refresh, epoch 1 to %d against the stand-in: %.1f ms wall, %.1f ms CPU this thread,"
                " %.1f ms CPU process (stand-in included)\n",
                epochs, median(refreshFigures.wallMs), median(refreshFigures.cpuMs),
                median(refreshFigures.processCpuMs));
    std::printf("  first round: chain %.1f ms, refresh %.1f ms wall\n", chainFigures.wallMs.front(),
                refreshFigures.wallMs.front());
    return 0;
}
