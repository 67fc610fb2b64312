// Sending by transfer code as the process-wide flows do it, against the
// cloud stand-in: Bob's container sends, Carol claims the code with her own
// client. Bob's waits (the claim polls, the reconnect pauses, the favourite
// offer's rounds) pass in virtual time.
#include <gtest/gtest.h>

#include <QTimer>
#include <coroutine>

#include "cloud_test_device.h"
#include "flow_fixture.h"
#include "qt_printers.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"

using namespace kovra;
using test::FakeScreen;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

// Virtual time whose waits pass at once, each after a real millisecond so
// the event loop turns (a claim wait polls without flooding the stand-in).
// `onSlept` runs once the time slept reaches `eventAtMs`. A wait still pending
// when the time goes (its case ended with a flow asleep) never resumes.
class QuickTime final : public test::InstantTime {
    // Awaitable for a one-millisecond pause. The timer is bound to `context`: once that object is
    // destroyed Qt drops the callback, so a coroutine asleep at the end of a test is not resumed
    // into destroyed members.
    struct Tick {
        QObject* context;
        // Suspends even for a sleep of zero, so a polling loop cannot run on without giving the
        // event loop a turn.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const {
            QTimer::singleShot(1, context, [h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };

public:
    // Books the wait before suspending, so the time has already moved when the caller resumes. The
    // event then runs inside the sleep that reaches its time, and the sleeper continues once the
    // event is finished. With `eventAtMs` at 2000 and sleeps of 1000, the second sleep runs it.
    QCoro::Task<void> sleep(qint64 ms) override {
        _elapsedMs += ms;
        slices.append(ms);
        co_await Tick{&_context};
        if (event && slept() >= eventAtMs) {
            // Moved out and cleared first, so the event runs once even if it sleeps on this clock
            // itself. The local must outlive the awaited task, because a coroutine lambda reads
            // its captures from the function object and not from its own frame.
            auto run = std::move(event);
            event = nullptr;
            QCoro::Task<void> happening = run();
            co_await std::move(happening);
        }
    }
    // Compared with the total slept, not with the length of one sleep. At zero the next sleep
    // already triggers the event.
    qint64 eventAtMs = 0;
    std::function<QCoro::Task<void>()> event;

private:
    QObject _context;
};

// Keeps what follows the first dot of the phase's text, so "X.done" gives "done"; a text without a
// dot would give an empty name.
QString phaseName(TransferPhase p) {
    return transferPhaseText(p).section(QLatin1Char('.'), 1);
}

class CodeSend : public ::testing::Test {
protected:
    // The clocks and limits are set before `start`, so that Bob's services come up with them. Both
    // devices register here, before any test begins, and the log is cleared last so that a test
    // finds just its own lines.
    CodeSend() {
        EXPECT_TRUE(host.isListening());
        // Codes that outlive any virtual wait of these tests.
        host.emulator().setLifetimes(emu::EmulatorLifetimes{.codeMs = 10 * 365 * emu::kHourMs * 24});
        // Engine and flow waits go to separate clocks. A test can then check the exact time the
        // flows slept on `flowTime` without the engine's waits being mixed in.
        bob.clock = &engineTime;
        bob.sleeper = &engineTime;
        bob.flowSleeper = &flowTime;
        // A stalled chunk upload counts as a lost connection within half a second.
        bob.cloudLimits.inactivityTimeoutMs = 500;
        bob.start(host.endpoint(), tray);
        runTask(bob.services().cloudApi().registerDevice(bob.services().actorProvider()));
        runTask(carol.api->registerDevice(carol.actor()));
        QObject::connect(&tray, &TransferTrayController::changed, &watcher, [this] { watchNewJobs(); });
        env.log.clear();
    }
    // The keep-awake count is static, so a hold left behind would spoil the counts of the next
    // test. The body runs before the members are destroyed, which lets flows still under way
    // finish and release theirs.
    ~CodeSend() override {
        EXPECT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));
    }

    // Every progress snapshot of each job as "<phase>|<current file>|<keep-awake holds>",
    // repeats folded.
    void watchNewJobs() {
        for (const auto& job : tray.jobs()) {
            if (snapshots.contains(job->id())) {
                continue;
            }
            const QString id = job->id();
            // The lambda is stored in a connection of the holder itself, so a shared pointer here
            // would keep the holder alive through its own signal.
            std::weak_ptr<ProgressHolder> holder = job->progress();
            const auto note = [this, id, holder] {
                if (const auto h = holder.lock()) {
                    const QString s =
                        QStringLiteral("%1|%2|%3")
                            .arg(phaseName(h->value().phase()), h->value().currentFileNameText())
                            .arg(Wakelock::count());
                    // Compares with the last entry alone: a state that comes back after another
                    // one is recorded again, while a repeat in a row is dropped.
                    if (snapshots[id].isEmpty() || snapshots[id].last() != s) {
                        snapshots[id].append(s);
                    }
                }
            };
            // The empty list marks the job as watched. The call to `note` then records the state
            // the job entered the tray with, which no later signal would report.
            snapshots[id] = {};
            note();
            QObject::connect(job->progress().get(), &ProgressHolder::changed, &watcher, note);
        }
    }

    // The newest job by tray order, or null when the tray is empty.
    std::shared_ptr<CloudTransferTrayJob> lastJob() const {
        return tray.jobs().isEmpty() ? nullptr : tray.jobs().last();
    }
    // Returns true for any final phase, failure and cancellation included, so callers check the
    // phase themselves.
    static bool waitFinal(const std::shared_ptr<CloudTransferTrayJob>& job) {
        return waitUntil([&] { return isFinal(job->progress()->value().phase()); }, kWaitMs);
    }
    // The code a job shows in its card, once the cloud gave one.
    static QString codeOf(const std::shared_ptr<CloudTransferTrayJob>& job) {
        EXPECT_TRUE(waitUntil([&] { return job->shareCode()->value().has_value(); }, kWaitMs));
        return job->shareCode()->value().value_or(QString());
    }
    QString transferOf(const QString& code) {
        for (const emu::EmulatorTransfer& t : host.emulator().transfers()) {
            if (t.code == code) {
                return t.id;
            }
        }
        return {};
    }
    // Counts exact matches of method and path since the request log was last cleared; wildcards as
    // in the fault rules do not work here.
    int requests(const QByteArray& method, const QString& path) {
        int n = 0;
        for (const emu::RequestLogEntry& e : host.emulator().requestLog()) {
            n += e.method == method && QString::fromUtf8(e.path) == path ? 1 : 0;
        }
        return n;
    }
    int cancels(const QString& transferId) {
        return requests("POST", QStringLiteral("/v1/transfers/%1/cancel").arg(transferId));
    }
    // Returns once Carol's claim has been answered. Bob's side learns of it later, through its own
    // poll.
    void claim(const QString& code) { runTask(carol.api->claimStrangerTransfer(code, carol.actor())); }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    // Declared before `bob`, which holds pointers to both clocks: members are destroyed in reverse
    // order, so the clocks outlive him. In the same way `host` stands before `carol`, whose
    // initializer asks for its endpoint.
    QuickTime engineTime;
    QuickTime flowTime;
    test::Installation bob{QStringLiteral("Bob")};
    test::CloudPeer carol{QStringLiteral("Carol"), host.endpoint()};
    QObject watcher;
    // Keyed by job id; the lists stay after a job has left the tray.
    QHash<QString, QStringList> snapshots;
};

}  // namespace

TEST_F(CodeSend, TheCodeShowsAtOnceAndTheSendEndsOnceItsClaimerHasTheFiles) {
    struct Case {
        const char* name;
        ScreenKind kind;
        // The two screens log differently: Home gives the number of files, Devices their names.
        QString filesLogged;
        bool persistentOffer;
    };
    const Case cases[] = {
        {"Home", ScreenKind::home, QStringLiteral("HomeScreen: _sendFilesByCode: files=1"), true},
        {"Devices", ScreenKind::devices, QStringLiteral("_sendFilesByCode: files=[a.bin]"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.log.clear();
        auto screen = std::make_shared<FakeScreen>(c.kind);
        const QList<OutgoingFile> files{test::memoryFile(QStringLiteral("a.bin"), 300'000, 1)};
        screen->pending = files;
        // Returns while the job is still waiting for its claimer, which is why the files are
        // already gone from the screen and the job is in the tray but not final.
        runTask(bob.flows->sendPendingFilesByCode(screen, c.kind), kWaitMs);
        EXPECT_FALSE(screen->pending);
        const auto job = lastJob();
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->id().startsWith(QStringLiteral("code-send-")));
        EXPECT_EQ(job->title(), QStringLiteral("transfer code"));
        EXPECT_EQ(job->direction(), CloudTransferDirection::send);
        // A code send leaves its retry callback empty; a failed one hands the files back to the
        // screen instead.
        EXPECT_FALSE(job->onRetry());

        const QString code = codeOf(job);
        ASSERT_TRUE(waitUntil([&] { return screen->codeDialogs.size() == 1; }));
        EXPECT_EQ(screen->codeDialogs[0]->code, code);
        EXPECT_EQ(screen->codeDialogs[0]->link, trayCodeLink(code));
        EXPECT_TRUE(trayCodeLink(code).endsWith(QStringLiteral("/app/") + code));
        // The claim must wait for this text. Claimed earlier, the send might pass the waiting
        // state by, and the list of snapshots below would lack its code entry.
        ASSERT_TRUE(waitUntil([&] {
            return job->progress()->value().currentFileNameText() == QStringLiteral("Code ") + code;
        }));
        // Waiting for a claimer does not keep the machine awake.
        EXPECT_EQ(Wakelock::count(), 0);
        claim(code);
        ASSERT_TRUE(waitFinal(job));

        // The last field shows the span of the keep-awake hold: taken by the time "Receiver
        // connected" is reported, kept through the upload and already released when "done" is. A
        // hold released after the final signal would show as "done|…|1".
        EXPECT_EQ(snapshots[job->id()],
                  (QStringList{
                      QStringLiteral("connecting||0"), QStringLiteral("transferring|Code %1|0").arg(code),
                      QStringLiteral("transferring|Receiver connected|1"),
                      QStringLiteral("transferring|a.bin|1"), QStringLiteral("done|%1 ready|0").arg(code)}));
        EXPECT_EQ(job->progress()->value().filesDone(), 1);
        EXPECT_EQ(job->progress()->value().bytesDone(), 300'000);
        EXPECT_GT(job->progress()->value().throughputBps(), 0);
        const QString transferId = transferOf(code);
        EXPECT_EQ(host.emulator().transfer(transferId)->state, QStringLiteral("uploaded"));
        // A finished send must leave its transfer alone, since a cancel now would hit files the
        // claimer is still to fetch.
        EXPECT_EQ(cancels(transferId), 0);
        // The dialog stays for the user to close; the claimer is offered.
        EXPECT_TRUE(screen->codeDialogs[0]->open);
        ASSERT_TRUE(waitUntil([&] { return screen->offers.size() == 1; }));
        EXPECT_EQ(screen->offers[0].name, QStringLiteral("Carol"));
        EXPECT_EQ(screen->offers[0].persistent, c.persistentOffer);
        EXPECT_TRUE(screen->snacks.isEmpty());

        EXPECT_TRUE(env.log.loggedLine(c.filesLogged));
        // The masked form keeps the first four characters of the code and replaces the rest.
        EXPECT_TRUE(env.log.loggedLine(sendPolicy(c.kind).logPrefix +
                                       QStringLiteral("_showStrangerCodeDialog: code=") + code.left(4) +
                                       QStringLiteral("-****")));
        // The code opens the files to whoever holds it: no line shows it whole.
        EXPECT_FALSE(env.log.lines().join(QLatin1Char('\n')).contains(code));

        // Dismissed, the job takes its own dialog with it.
        job->onDismiss()();
        EXPECT_FALSE(screen->codeDialogs[0]->open);
        EXPECT_FALSE(tray.jobs().contains(job));
    }
    // One sound for each of the two cases.
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 2);
}

TEST_F(CodeSend, ALostConnectionIsWaitedOutOnTheSameTransferUntilItGoesThrough) {
    emu::FaultRule stall;
    stall.method = "PUT";
    stall.path = QStringLiteral("/v1/transfers/*/files/*/chunks/0");
    stall.action = emu::FaultAction::stall;
    stall.requestBody = true;
    stall.afterBytes = 1000;
    stall.times = 2;
    host.emulator().addFault(stall);
    auto screen = std::make_shared<FakeScreen>(ScreenKind::home);
    runTask(bob.flows->sendFilesByCode(screen, ScreenKind::home,
                                       {test::memoryFile(QStringLiteral("r.bin"), 200'000, 2)}),
            kWaitMs);
    const auto job = lastJob();
    const QString code = codeOf(job);
    claim(code);
    ASSERT_TRUE(waitFinal(job));

    EXPECT_EQ(job->progress()->value().phase(), TransferPhase::done);
    const QString transferId = transferOf(code);
    // A reference into the hash, valid as long as no further job is added, because an insert can
    // move the values.
    const QStringList& seen = snapshots[job->id()];
    // The phase falls back to connecting, yet the hold stays at 1: the machine must not go to
    // sleep between two tries.
    EXPECT_TRUE(seen.contains(QStringLiteral("connecting|Reconnecting…|1"))) << seen.join(' ').toStdString();
    EXPECT_EQ(
        env.log.lines()
            .filter(QStringLiteral("CloudTransferService: code send reconnecting: transferId=") + transferId)
            .size(),
        2);
    EXPECT_EQ(seen.last(), QStringLiteral("done|%1 ready|0").arg(code));
    // Three tries of the one transfer, three seconds apart, none cancelled.
    // (The stand-in logs a stalled request once it sees its connection end.)
    const QString chunk = QStringLiteral("/v1/transfers/%1/files/%2/chunks/0")
                              .arg(transferId, host.emulator().transfer(transferId)->files[0].id);
    EXPECT_TRUE(waitUntil([&] { return requests("PUT", chunk) == 3; })) << requests("PUT", chunk);
    EXPECT_EQ(host.emulator().transfers().size(), 1);
    // Two failures make two pauses. The sum is exact, which also shows that the claim polls do not
    // sleep on this clock and that the offer found its claimer in its first round.
    EXPECT_EQ(flowTime.slept(), 2 * kCodeSendReconnectMs);
    EXPECT_EQ(cancels(transferId), 0);
    EXPECT_EQ(host.emulator().transfer(transferId)->state, QStringLiteral("uploaded"));
    ASSERT_TRUE(waitUntil([&] { return screen->offers.size() == 1; }));
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 1);
}

TEST_F(CodeSend, ACloudAnswerEndsTheSendFailedWithItsTextAndGivesTheFilesBack) {
    struct Case {
        const char* name;
        ScreenKind kind;
        std::optional<emu::FaultRule> fault;
        bool claimed;
        bool expires;
        QString text;
        QString logged;
        // False when the send fails before a transfer exists. Such a row has no code to wait for
        // and no transfer to cancel, so the steps that need either are skipped.
        bool created;
    };
    emu::FaultRule forbidden;
    forbidden.method = "PUT";
    forbidden.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    forbidden.status = 403;
    // Bob registered in the fixture already, but a send registers again, so this rule stops it
    // before the transfer is created.
    emu::FaultRule noRegistration;
    noRegistration.method = "POST";
    noRegistration.path = QStringLiteral("/v1/devices/register");
    noRegistration.status = 500;
    const Case cases[] = {
        {"a 403 during the upload", ScreenKind::devices, forbidden, true, false,
         QStringLiteral("Cloud transfer authorization failed."),
         QStringLiteral("ListScreen: stranger cloud transfer failed: CloudApiException(403)"), true},
        {"an unclaimed code that expires", ScreenKind::home, std::nullopt, false, true,
         QStringLiteral("Cloud transfer failed (410)."),
         QStringLiteral("HomeScreen: stranger cloud transfer failed: CloudApiException(410)"), true},
        {"the registration fails", ScreenKind::home, noRegistration, false, false,
         QStringLiteral("Cloud transfer failed (500)."),
         QStringLiteral("HomeScreen: stranger cloud transfer failed: CloudApiException(500)"), false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        host.emulator().clearFaults();
        host.emulator().clearRequestLog();
        host.emulator().setLifetimes(
            emu::EmulatorLifetimes{.codeMs = c.expires ? 10'000 : 10 * 365 * emu::kHourMs * 24});
        if (c.fault) {
            host.emulator().addFault(*c.fault);
        }
        env.log.clear();
        auto screen = std::make_shared<FakeScreen>(c.kind);
        const QList<OutgoingFile> files{test::memoryFile(QStringLiteral("f%1.bin").arg(row), 5000, row)};
        // The files are passed in directly and the screen starts without pending ones. Whatever is
        // pending later was put there by the failed send.
        runTask(bob.flows->sendFilesByCode(screen, c.kind, files), kWaitMs);
        const auto job = lastJob();
        QString transferId;
        if (c.created) {
            const QString code = codeOf(job);
            transferId = transferOf(code);
            if (c.claimed) {
                claim(code);
            }
        }
        ASSERT_TRUE(waitFinal(job));
        EXPECT_EQ(job->progress()->value().phase(), TransferPhase::failed);
        EXPECT_EQ(job->progress()->value().failureMessageText(), c.text);
        EXPECT_EQ(job->progress()->value().filesTotal(), 1);
        ASSERT_TRUE(screen->pending);
        EXPECT_EQ(*screen->pending, files);
        EXPECT_TRUE(screen->snacks.isEmpty());
        EXPECT_TRUE(env.log.logged(c.logged));
        // Devices logs the making of its failure text; Home must not.
        EXPECT_EQ(env.log.logged(QStringLiteral("_cloudTransferFailureMessage: receiverName=transfer code")),
                  c.kind == ScreenKind::devices);
        // The failed job stays until dismissed or cleared by the next code send.
        EXPECT_EQ(tray.jobs().last(), job);
        if (c.created) {
            // The cancel goes out apart from the job's final phase, so it may arrive after
            // `waitFinal` has returned. An expired transfer gets one as well.
            ASSERT_TRUE(waitUntil([&] { return cancels(transferId) == 1; }));
            EXPECT_EQ(cancels(transferId), 1);
        }
    }
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
}

TEST_F(CodeSend, CancellingClosesItsOwnDialogAndTheNextSendClearsOnlyFinishedOnes) {
    auto screen = std::make_shared<FakeScreen>(ScreenKind::devices);
    // Waits for the code before returning, so that both sends are sure to sit in their wait for a
    // claimer when the cancelling starts.
    const auto send = [&](const QString& name) {
        runTask(bob.flows->sendFilesByCode(screen, ScreenKind::devices, {test::memoryFile(name, 100, 3)}),
                kWaitMs);
        const auto job = lastJob();
        codeOf(job);
        return job;
    };
    const auto first = send(QStringLiteral("first.bin"));
    const auto second = send(QStringLiteral("second.bin"));
    ASSERT_TRUE(waitUntil([&] { return screen->codeDialogs.size() == 2; }));

    // Cancelled while waiting for the claim: its dialog goes, the other stays.
    first->onCancel()();
    EXPECT_EQ(first->progress()->value().phase(), TransferPhase::cancelled);
    EXPECT_FALSE(screen->codeDialogs[0]->open);
    EXPECT_TRUE(screen->codeDialogs[1]->open);
    const QString firstId = transferOf(*first->shareCode()->value());
    ASSERT_TRUE(waitUntil([&] { return cancels(firstId) == 1; }));
    EXPECT_EQ(host.emulator().transfer(firstId)->state, QStringLiteral("cancelled"));
    // Gives a second cancel 300 ms to turn up. The flow that was waiting for the claim also ends
    // now, and it must neither cancel again nor overwrite the phase.
    EXPECT_FALSE(waitUntil([&] { return cancels(firstId) > 1; }, 300));
    EXPECT_EQ(first->progress()->value().phase(), TransferPhase::cancelled);

    // Finished sends of other kinds stay; so does the running code send.
    auto done = std::make_shared<ProgressHolder>(TransferProgress({.phase = TransferPhase::done}));
    tray.addJob(std::make_shared<CloudTransferTrayJob>(
        CloudTransferDirection::send, tray.newJobId(QStringLiteral("send")), [] {}, [] {}, done,
        QStringLiteral("Carol")));
    const QString otherId = tray.jobs().last()->id();
    env.log.clear();
    screen->pending = QList<OutgoingFile>{test::memoryFile(QStringLiteral("third.bin"), 100, 4)};
    runTask(bob.flows->sendPendingFilesByCode(screen, ScreenKind::devices), kWaitMs);
    QStringList left;
    for (const auto& job : tray.jobs()) {
        left.append(job->id());
    }
    // Of the three older jobs just the cancelled `first` is gone: `second` is a code send but
    // still running, and the other is finished but of another kind. The log lines below show that
    // all three were considered.
    EXPECT_EQ(left, (QStringList{second->id(), otherId, lastJob()->id()}));
    EXPECT_TRUE(lastJob()->id().startsWith(QStringLiteral("code-send-")));
    for (const QString& id : {first->id(), second->id(), otherId}) {
        EXPECT_TRUE(env.log.loggedLine(QStringLiteral("shouldDismissStaleCodeSendJob: ") + id));
    }
    // The newest dialog gave way to the new send's.
    ASSERT_TRUE(waitUntil([&] { return screen->codeDialogs.size() == 3; }));
    EXPECT_FALSE(screen->codeDialogs[1]->open);
    EXPECT_TRUE(screen->codeDialogs[2]->open);
    // Losing its dialog does not stop a send; `second` still waits for a claimer under its own
    // code.
    EXPECT_EQ(second->progress()->value().phase(), TransferPhase::transferring);

    // Each cancelled in turn ends with one cloud cancel of its own.
    const auto third = lastJob();
    // `second` no longer has an open dialog while `third` has, so this covers cancelling with and
    // without one.
    for (const auto& job : {second, third}) {
        job->onCancel()();
        const QString id = transferOf(*job->shareCode()->value());
        ASSERT_TRUE(waitUntil([&] { return cancels(id) == 1; }));
    }
    EXPECT_FALSE(screen->codeDialogs[2]->open);
    EXPECT_FALSE(waitUntil(
        [&] {
            for (const auto& job : {second, third}) {
                if (cancels(transferOf(*job->shareCode()->value())) > 1) {
                    return true;
                }
            }
            return false;
        },
        300));
    EXPECT_TRUE(screen->snacks.isEmpty());
    // Unlike a failure, a cancellation does not give the files back to the screen.
    EXPECT_FALSE(screen->pending);
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
}

TEST_F(CodeSend, TheClaimerIsOfferedOnceUnlessItIsKnownOrNeverNamed) {
    // `bob` stands for the sender claiming his own code, `nobody` for a code left unclaimed.
    enum class Claimer { carol, bob, nobody };
    struct Case {
        const char* name;
        ScreenKind kind;
        Claimer claimer;
        qint64 claimAfterMs;  // of offer rounds
        std::optional<CloudFavoriteDevice> favourite;
        bool cloudNamesAnotherKey;
        bool unmountAfterFirstRound;
        // Lookups of the transfer expected, one per round. Claimed after two rounds means three:
        // the first two find it pending, the claim happens during the second pause, and the third
        // sees it.
        int fetches;
        bool offered;
    };
    // The key of a throwaway device, which matches neither Bob nor Carol.
    const QString otherKey = test::TestDevice().identityKey();
    const QString carolKey = carol.identity->identityPublicKey();
    const Case cases[] = {
        {"claimed after two pending rounds", ScreenKind::home, Claimer::carol, 2 * kFavoriteOfferRoundMs,
         std::nullopt, false, false, 3, true},
        {"claimed at once, Devices", ScreenKind::devices, Claimer::carol, 0, std::nullopt, false, false, 1,
         true},
        {"this device", ScreenKind::home, Claimer::bob, 0, std::nullopt, false, false, 1, false},
        {"a favourite by id", ScreenKind::home, Claimer::carol, 0,
         CloudFavoriteDevice{carol.id(), QStringLiteral("Old"), QStringLiteral("linux"), otherKey, 1}, false,
         false, 1, false},
        {"a favourite by identity", ScreenKind::home, Claimer::carol, 0,
         CloudFavoriteDevice{QStringLiteral("kovra-other"), QStringLiteral("Old"), QStringLiteral("linux"),
                             carolKey, 1},
         false, false, 1, false},
        {"the cloud names another key than the claimer signed", ScreenKind::home, Claimer::carol, 0,
         std::nullopt, true, false, 1, false},
        {"never claimed", ScreenKind::home, Claimer::nobody, 0, std::nullopt, false, false,
         kFavoriteOfferRounds, false},
        {"the screen goes meanwhile", ScreenKind::home, Claimer::nobody, 0, std::nullopt, false, true, 1,
         false},
    };
    CloudFavoritesService& favourites = bob.services().favorites();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        // Earlier rows can leave Carol as a favourite, and she would then count as known and not
        // be offered.
        for (const CloudFavoriteDevice& f : favourites.devices()) {
            runTask(favourites.remove(f.id));
        }
        if (c.favourite) {
            runTask(favourites.add(*c.favourite));
        }
        host.emulator().clearFaults();
        if (c.cloudNamesAnotherKey) {
            // Answers the lookup of Carol's device with a well-formed record that carries another
            // identity key. The offer must compare it with the key from the claim and give up, or
            // a favourite could be stored under a key its owner does not hold.
            emu::FaultRule lie;
            lie.method = "GET";
            lie.path = QStringLiteral("/v1/devices/") + carol.id();
            lie.status = 200;
            lie.body =
                QStringLiteral(R"({"device":{"id":"%1","name":"Carol","platform":"linux","identity":"%2"},)"
                               R"("wan":{"ephemeral":"%3"},"nonce":"n1","registeredAt":1,"expiresAt":2})")
                    .arg(carol.id(), otherKey, carol.identity->ephemeralPublicKey())
                    .toUtf8();
            host.emulator().addFault(lie);
        }
        // Creates the transfer without sending anything, so the offer runs alone and its rounds
        // can be counted exactly.
        const CloudStrangerTransferSession session =
            runTask(bob.services().cloudTransfers().createStrangerTransfer(
                bob.services().cloudApi(), {test::memoryFile(QStringLiteral("o%1.bin").arg(row), 10, row)},
                bob.services().actorProvider()));
        auto screen = std::make_shared<FakeScreen>(c.kind);
        // Does nothing for `nobody`. It captures the row's locals by reference and must not
        // outlive the row.
        const auto claimNow = [&]() -> QCoro::Task<void> {
            if (c.claimer == Claimer::carol) {
                QCoro::Task<CloudStrangerTransferSession> claiming =
                    carol.api->claimStrangerTransfer(session.code, carol.actor());
                co_await std::move(claiming);
            } else if (c.claimer == Claimer::bob) {
                QCoro::Task<CloudStrangerTransferSession> claiming =
                    bob.services().cloudApi().claimStrangerTransfer(session.code,
                                                                    bob.services().actorProvider());
                co_await std::move(claiming);
            }
        };
        if (c.claimAfterMs == 0) {
            runTask(claimNow());
        }
        // The checks below measure this row alone, and the event's time is likewise counted from
        // here.
        flowTime.slices.clear();
        // Rows without a delayed claim get the end of the first pause, the moment at which the
        // screen goes away in the row that tests this.
        flowTime.eventAtMs = c.claimAfterMs > 0 ? c.claimAfterMs : kFavoriteOfferRoundMs;
        flowTime.event = [&]() -> QCoro::Task<void> {
            if (c.unmountAfterFirstRound) {
                screen->isMounted = false;
            }
            if (c.claimAfterMs > 0) {
                QCoro::Task<void> claiming = claimNow();
                co_await std::move(claiming);
            }
        };
        // Cleared after the setup, so that just the offer's own lookups are counted.
        host.emulator().clearRequestLog();
        env.log.clear();
        runTask(bob.flows->offerCodeReceiverAsFavorite(screen, c.kind, session.transfer.id), kWaitMs);
        // Rows that finish without a pause leave the event unused. It refers to locals of this
        // iteration, so it must be gone before a later sleep could run it.
        flowTime.event = nullptr;

        EXPECT_EQ(requests("GET", QStringLiteral("/v1/transfers/") + session.transfer.id), c.fetches);
        // There is no pause after the last lookup, hence one fewer than the fetches. The unmounted
        // screen is the exception: one lookup and one whole pause, after which the offer sees that
        // the screen is gone and stops.
        EXPECT_EQ(flowTime.slept(),
                  c.unmountAfterFirstRound ? kFavoriteOfferRoundMs : (c.fetches - 1) * kFavoriteOfferRoundMs);
        EXPECT_TRUE(env.log.loggedLine(sendPolicy(c.kind).logPrefix +
                                       QStringLiteral("_offerCodeReceiverAsFavorite: transferId=") +
                                       session.transfer.id));
        ASSERT_EQ(screen->offers.size(), c.offered ? 1 : 0);
        if (c.cloudNamesAnotherKey) {
            EXPECT_TRUE(
                env.log.loggedLine(QStringLiteral("HomeScreen: code receiver favorite lookup failed: ") +
                                   QString::fromLatin1(kCloudReceiverIdentityText)));
        }
        if (!c.offered) {
            continue;
        }
        EXPECT_EQ(screen->offers[0].name, QStringLiteral("Carol"));
        EXPECT_EQ(screen->offers[0].persistent, c.kind == ScreenKind::home);
        EXPECT_TRUE(env.log.loggedLine(sendPolicy(c.kind).logPrefix +
                                       QStringLiteral("_offerCloudFavorite: favorite=Carol")));
        // Add keeps the device with the key it claimed the code with.
        screen->offers[0].onAdd();
        // The callback returns before the favourite is stored, so the test waits for it.
        ASSERT_TRUE(waitUntil([&] { return favourites.contains(carol.id()); }));
        EXPECT_TRUE(favourites.isTrustedFavourite(carol.id(), carolKey));
    }
}

// A send whose screen went away still ends in its true phase; only the
// dialog, the offer and the files given back need the screen.
TEST_F(CodeSend, AScreenGoneMeanwhileLeavesTheJobEndingAsItReallyEnds) {
    emu::FaultRule forbidden;
    forbidden.method = "PUT";
    forbidden.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    forbidden.status = 403;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "done");
        host.emulator().clearFaults();
        if (fails) {
            host.emulator().addFault(forbidden);
        }
        auto screen = std::make_shared<FakeScreen>(ScreenKind::home);
        runTask(bob.flows->sendFilesByCode(screen, ScreenKind::home,
                                           {test::memoryFile(QStringLiteral("g.bin"), 1000, 5)}),
                kWaitMs);
        const auto job = lastJob();
        // Set before the event loop turns again, so the screen is gone by the time the code
        // arrives and no dialog opens. The object itself stays alive, so the flow has to check the
        // flag and not merely the pointer.
        screen->isMounted = false;
        const QString code = codeOf(job);
        claim(code);
        ASSERT_TRUE(waitFinal(job));
        EXPECT_EQ(job->progress()->value().phase(), fails ? TransferPhase::failed : TransferPhase::done);
        if (fails) {
            EXPECT_EQ(job->progress()->value().failureMessageText(),
                      QStringLiteral("Cloud transfer authorization failed."));
        }
        EXPECT_TRUE(screen->codeDialogs.isEmpty());
        // This holds for the failed send too: its files are not put back on a screen that is gone.
        EXPECT_FALSE(screen->pending);
        EXPECT_FALSE(waitUntil([&] { return !screen->offers.isEmpty(); }, 200));
    }
}

// A record that cannot be built ends the send before any job: the screen
// says why and keeps the files.
TEST_F(CodeSend, ARecordThatCannotBeBuiltGivesTheFilesBackWithItsText) {
    auto screen = std::make_shared<FakeScreen>(ScreenKind::home);
    const QList<OutgoingFile> files{test::memoryFile(QStringLiteral("n.bin"), 10, 6)};
    screen->pending = files;
    // Makes the building of Bob's device record fail. It is switched off again right after the
    // send, so that the second half cannot stop for the same reason.
    bob.recordFails = true;
    runTask(bob.flows->sendPendingFilesByCode(screen, ScreenKind::home), kWaitMs);
    bob.recordFails = false;
    EXPECT_TRUE(tray.jobs().isEmpty());
    EXPECT_EQ(screen->snacks,
              QStringList{QStringLiteral("Could not send | Identity keypair missing from secure storage")});
    ASSERT_TRUE(screen->pending);
    EXPECT_EQ(*screen->pending, files);
    EXPECT_TRUE(env.log.logged(QStringLiteral("HomeScreen: could not build the device record: ")));

    // Devices without files of its own sends nothing, even with some handed over.
    env.log.clear();
    auto devices = std::make_shared<FakeScreen>(ScreenKind::devices);
    // These files wait in the app's state, not on the screen. The log shows the difference: the
    // outer call is made, but it ends before the actual send begins.
    bob.state->setPendingOutgoingFiles(files);
    runTask(bob.flows->sendPendingFilesByCode(devices, ScreenKind::devices), kWaitMs);
    EXPECT_TRUE(tray.jobs().isEmpty());
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("_sendPendingFilesByCode")));
    EXPECT_FALSE(env.log.logged(QStringLiteral("_sendFilesByCode")));
}
