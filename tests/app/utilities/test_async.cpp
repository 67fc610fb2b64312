#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QTimer>

#include "fake_clock.h"
#include "run_task.h"
#include "utilities/logging.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/safe_compute.h"

using namespace kovra;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> after(test::FakeClock& clock, qint64 ms, int value) {
    co_await clock.sleep(ms);
    co_return value;
}

QCoro::Task<int> failingAfter(test::FakeClock& clock, qint64 ms, QString text) {
    co_await clock.sleep(ms);
    throw StateError(text);
}

}  // namespace

TEST(Async, SpawnLogsTheFailureOfDetachedWork) {
    resumeLogRecording();
    spawn(
        []() -> QCoro::Task<void> {
            co_await QCoro::sleepFor(1ms);
            throw StateError(QStringLiteral("boom"));
        }(),
        QStringLiteral("Worker: run"));
    ASSERT_TRUE(
        test::waitUntil([] { return concatLogs(dumpLogs()).contains(QStringLiteral("Worker: run: boom")); }));
}

TEST(Async, SharedTaskGivesEveryAwaiterTheValueOrTheSameError) {
    test::FakeClock clock;
    SharedTask<int> shared(after(clock, 100, 7));
    auto a = shared.get();
    auto b = shared.get();
    clock.advance(100);
    EXPECT_EQ(test::runTask(std::move(a)), 7);
    EXPECT_EQ(test::runTask(std::move(b)), 7);
    EXPECT_EQ(test::runTask(shared.get()), 7);  // after completion too

    SharedTask<int> failing(failingAfter(clock, 5, QStringLiteral("nope")));
    auto c = failing.get();
    auto d = failing.get();
    clock.advance(5);
    for (auto* t : {&c, &d}) {
        try {
            test::runTask(std::move(*t));
            FAIL();
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("nope"));
        }
    }
}

TEST(Async, SingleFlightJoinsRunningWorkAndStartsAfreshAfterwards) {
    test::FakeClock clock;
    SingleFlight<int> flight;
    int starts = 0;
    auto start = [&]() -> QCoro::Task<int> { return after(clock, 10, ++starts); };
    auto a = flight.run(start);
    auto b = flight.run(start);
    EXPECT_TRUE(flight.isRunning());
    clock.advance(10);
    EXPECT_EQ(test::runTask(std::move(a)), 1);
    EXPECT_EQ(test::runTask(std::move(b)), 1);
    EXPECT_FALSE(flight.isRunning());
    // A synchronous completion must not leave a stale result behind.
    SingleFlight<int> sync;
    int n = 0;
    auto immediate = [&]() -> QCoro::Task<int> { co_return ++n; };
    EXPECT_EQ(test::runTask(sync.run(immediate)), 1);
    EXPECT_EQ(test::runTask(sync.run(immediate)), 2);
}

TEST(Async, WhenAllWaitsForEveryTaskAndRethrowsTheFirstFailureInOrder) {
    test::FakeClock clock;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(after(clock, 30, 1));
    tasks.push_back(after(clock, 10, 2));
    auto all = whenAll(std::move(tasks));
    clock.advance(30);
    EXPECT_EQ(test::runTask(std::move(all)), (std::vector<int>{1, 2}));

    std::vector<QCoro::Task<int>> mixed;
    mixed.push_back(after(clock, 5, 1));
    mixed.push_back(failingAfter(clock, 20, QStringLiteral("second")));
    mixed.push_back(failingAfter(clock, 10, QStringLiteral("third")));
    auto m = whenAll(std::move(mixed));
    clock.advance(20);
    EXPECT_EQ(clock.pendingSleeps(), 0);  // nothing left running
    try {
        test::runTask(std::move(m));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("second"));
    }

    auto tuple =
        whenAllOf(after(clock, 1, 4), []() -> QCoro::Task<QString> { co_return QStringLiteral("x"); }());
    clock.advance(1);
    auto [i, s] = test::runTask(std::move(tuple));
    EXPECT_EQ(i, 4);
    EXPECT_EQ(s, QStringLiteral("x"));
}

TEST(Async, CancellableSleepPollsTheCancelTestEvery250ms) {
    test::FakeClock clock;
    bool cancelled = false;
    auto full = cancellableSleep(clock, 1000, [&] { return cancelled; });
    clock.advance(1000);
    EXPECT_TRUE(test::runTask(std::move(full)));

    auto cut = cancellableSleep(clock, 300'000, [&] { return cancelled; });
    clock.advance(600);
    cancelled = true;
    clock.advance(250);  // the next poll notices
    EXPECT_FALSE(test::runTask(std::move(cut)));
    EXPECT_EQ(clock.pendingSleeps(), 0);
}

TEST(Async, SafeComputeRunsOffTheCallingThreadAndKeepsTheExactErrorText) {
    const auto caller = QThread::currentThread();
    const bool elsewhere =
        test::runTask(safeCompute([caller](const int&) { return QThread::currentThread() != caller; }, 1));
    EXPECT_TRUE(elsewhere);
    try {
        test::runTask(safeCompute([](const QString& s) -> int { throw FormatException(s); },
                                  QStringLiteral("Missing int: x")));
        FAIL();
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Missing int: x"));
    }
    try {
        test::runTask(safeCompute([](const int&) -> int { throw std::runtime_error("plain"); }, 0));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
}

TEST(Async, RunTaskRethrowsAndTimesOutWithoutHanging) {
    EXPECT_THROW(test::runTask([]() -> QCoro::Task<void> {
                     co_await QCoro::sleepFor(1ms);
                     throw StateError(QStringLiteral("x"));
                 }()),
                 StateError);
    auto finished = std::make_shared<bool>(false);
    EXPECT_THROW(test::runTask(
                     [](std::shared_ptr<bool> done) -> QCoro::Task<void> {
                         co_await QCoro::sleepFor(200ms);
                         *done = true;
                     }(finished),
                     50),
                 std::runtime_error);
    // The abandoned coroutine still finishes safely afterwards.
    EXPECT_TRUE(test::waitUntil([&] { return *finished; }, 2000));
}
