// Tray jobs: ids, how long a transfer ran (in virtual time), removal, the
// receive guard, and progress writes after a card was dismissed.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "fake_clock.h"
#include "qt_printers.h"
#include "services/desktop/transfer_tray_controller.h"

using namespace kovra;

namespace {

TransferProgress inPhase(TransferPhase phase, qint64 bytesDone = 0) {
    return TransferProgress({.phase = phase, .bytesDone = bytesDone});
}

std::shared_ptr<CloudTransferTrayJob> makeJob(const test::FakeClock& clock,
                                              std::shared_ptr<ProgressHolder> progress,
                                              int* dismissed = nullptr) {
    return std::make_shared<CloudTransferTrayJob>(
        CloudTransferDirection::send, QStringLiteral("send-1"), [] {},
        [dismissed] {
            if (dismissed) {
                ++*dismissed;
            }
        },
        std::move(progress), QStringLiteral("Laptop"), CloudTransferTrayJob::Options{}, &clock);
}

}  // namespace

TEST(TransferTrayController, OneCounterServesEveryPrefix) {
    TransferTrayController tray;
    EXPECT_EQ(tray.newJobId(QStringLiteral("receive")), QStringLiteral("receive-1"));
    EXPECT_EQ(tray.newJobId(QStringLiteral("send")), QStringLiteral("send-2"));
    EXPECT_EQ(tray.newJobId(QStringLiteral("lan-receive")), QStringLiteral("lan-receive-3"));
}

TEST(TransferTrayController, DurationRunsFromStartOrRetryToTheFirstFinishedPhase) {
    const struct {
        const char* what;
        TransferPhase initial;
        // Each step: wait this long, then move to the phase.
        std::vector<std::pair<qint64, TransferPhase>> steps;
        std::optional<qint64> duration;
    } cases[] = {
        {"created finished: zero at once", TransferPhase::failed, {}, 0},
        {"still running: none",
         TransferPhase::connecting,
         {{500, TransferPhase::transferring}},
         std::nullopt},
        {"start to done",
         TransferPhase::awaitingAccept,
         {{200, TransferPhase::connecting}, {300, TransferPhase::transferring}, {1000, TransferPhase::done}},
         1500},
        {"a retry clears it", TransferPhase::failed, {{700, TransferPhase::connecting}}, std::nullopt},
        {"finishing after a retry measures from the retry",
         TransferPhase::failed,
         {{700, TransferPhase::connecting},
          {400, TransferPhase::transferring},
          {250, TransferPhase::cancelled}},
         650},
        {"later changes within a finished phase keep the time",
         TransferPhase::transferring,
         {{100, TransferPhase::done}, {900, TransferPhase::done}, {50, TransferPhase::failed}},
         100},
    };
    for (const auto& c : cases) {
        test::FakeClock clock;
        auto progress = std::make_shared<ProgressHolder>(inPhase(c.initial));
        auto job = makeJob(clock, progress);
        for (const auto& [waitMs, phase] : c.steps) {
            clock.advance(waitMs);
            progress->set(inPhase(phase, waitMs));
        }
        EXPECT_EQ(job->totalDurationMs(), c.duration) << c.what;
    }
}

TEST(TransferTrayController, RemovingTwiceDisposesAndNotifiesOnce) {
    test::FakeClock clock;
    TransferTrayController tray;
    QSignalSpy changed(&tray, &TransferTrayController::changed);
    auto first = makeJob(clock, std::make_shared<ProgressHolder>());
    auto second = makeJob(clock, std::make_shared<ProgressHolder>());
    tray.addJob(first);
    tray.addJob(second);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(tray.jobs(), (QList<std::shared_ptr<CloudTransferTrayJob>>{first, second}));

    tray.removeJob(first.get());
    tray.removeJob(first.get());
    EXPECT_EQ(changed.count(), 3);
    EXPECT_TRUE(first->isDisposed());
    EXPECT_FALSE(second->isDisposed());
    EXPECT_EQ(tray.jobs(), QList<std::shared_ptr<CloudTransferTrayJob>>{second});
}

// The flow keeps writing while it unwinds after the user dismissed the card:
// its holder stays valid and the dismissed job no longer follows it.
TEST(TransferTrayController, ProgressOutlivesADismissedJob) {
    test::FakeClock clock;
    TransferTrayController tray;
    auto progress = std::make_shared<ProgressHolder>(inPhase(TransferPhase::transferring));
    std::weak_ptr<CloudTransferTrayJob> watched;
    {
        auto job = makeJob(clock, progress);
        watched = job;
        tray.addJob(std::move(job));
    }
    tray.removeJob(watched.lock().get());
    EXPECT_TRUE(watched.expired());
    clock.advance(100);
    progress->set(inPhase(TransferPhase::cancelled, 42));
    EXPECT_EQ(progress->value().bytesDone(), 42);

    // A job still held elsewhere stops measuring once disposed.
    auto held = makeJob(clock, progress);
    progress->set(inPhase(TransferPhase::connecting));
    tray.addJob(held);
    tray.removeJob(held.get());
    clock.advance(300);
    progress->set(inPhase(TransferPhase::done));
    EXPECT_EQ(held->totalDurationMs(), std::nullopt);
}

TEST(TransferTrayController, BeginReceiveGuardsOneTransferAtATime) {
    TransferTrayController tray;
    QSignalSpy changed(&tray, &TransferTrayController::changed);
    EXPECT_TRUE(tray.beginReceive(QStringLiteral("t1")));
    EXPECT_FALSE(tray.beginReceive(QStringLiteral("t1")));
    EXPECT_TRUE(tray.beginReceive(QStringLiteral("t2")));
    tray.endReceive(QStringLiteral("t1"));
    EXPECT_TRUE(tray.beginReceive(QStringLiteral("t1")));
    EXPECT_EQ(changed.count(), 0);
}
