#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "fake_clock.h"
#include "run_task.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"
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

TEST(Async, KeyedSingleFlightSharesPerKeyAndKeepsOnlyWhatRuns) {
    test::FakeClock clock;
    KeyedSingleFlight<QString, int> flights;
    int starts = 0;
    auto start = [&]() -> QCoro::Task<int> { return after(clock, 10, ++starts); };
    auto a1 = flights.run(QStringLiteral("a"), start);
    auto a2 = flights.run(QStringLiteral("a"), start);
    auto b = flights.run(QStringLiteral("b"), start);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(flights.isRunning(QStringLiteral("a")));
    clock.advance(10);
    EXPECT_EQ(test::runTask(std::move(a1)), 1);
    EXPECT_EQ(test::runTask(std::move(a2)), 1);
    EXPECT_EQ(test::runTask(std::move(b)), 2);
    EXPECT_FALSE(flights.isRunning(QStringLiteral("a")));

    // After the end, and after a failure, the next call starts afresh.
    auto a3 = flights.run(QStringLiteral("a"), start);
    clock.advance(10);
    EXPECT_EQ(test::runTask(std::move(a3)), 3);
    auto failing = [&]() -> QCoro::Task<int> { return failingAfter(clock, 5, QStringLiteral("down")); };
    auto f1 = flights.run(QStringLiteral("a"), failing);
    auto f2 = flights.run(QStringLiteral("a"), start);
    clock.advance(5);
    EXPECT_THROW(test::runTask(std::move(f1)), StateError);
    EXPECT_THROW(test::runTask(std::move(f2)), StateError);
    auto a4 = flights.run(QStringLiteral("a"), start);
    clock.advance(10);
    EXPECT_EQ(test::runTask(std::move(a4)), 4);

    // The flight outlives its owner for the callers still waiting.
    auto owner = std::make_unique<KeyedSingleFlight<int, void>>();
    auto waiting = owner->run(1, [&]() -> QCoro::Task<void> { co_await clock.sleep(5); });
    owner.reset();
    clock.advance(5);
    EXPECT_NO_THROW(test::runTask(std::move(waiting)));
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

// What waits on an owner's timer must end with the owner, not outlive it
// (its frame would be left suspended for good), on the system clock and on
// the fake alike; an owner that stays sees the whole sleep.
TEST(Async, ASleepWhileTheOwnerIsAliveEndsWhenTheOwnerGoes) {
    test::FakeClock fake;
    struct Case {
        const char* name;
        Sleeper& sleeper;
    } cases[] = {{"system", Sleeper::system()}, {"fake", fake}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_unique<QObject>();
        bool ended = false;
        spawn([](Sleeper& s, const QObject* o, bool& flag) -> QCoro::Task<void> {
            co_await s.sleepWhileAlive(600'000, o);
            flag = true;
        }(c.sleeper, owner.get(), ended),
              QStringLiteral("test"));
        EXPECT_FALSE(ended);
        owner.reset();
        EXPECT_TRUE(ended);
        EXPECT_EQ(fake.pendingSleeps(), 0);

        // Already gone: no wait at all.
        bool none = false;
        spawn([](Sleeper& s, bool& flag) -> QCoro::Task<void> {
            co_await s.sleepWhileAlive(600'000, nullptr);
            flag = true;
        }(c.sleeper, none),
              QStringLiteral("test"));
        EXPECT_TRUE(none);
    }

    // An owner that stays: the deadline, not sooner.
    QObject stays;
    auto full = [](test::FakeClock& clock, const QObject* o) -> QCoro::Task<qint64> {
        co_await clock.sleepWhileAlive(1000, o);
        co_return clock.monotonicMs();
    }(fake, &stays);
    fake.advance(999);
    EXPECT_EQ(fake.pendingSleeps(), 1);
    fake.advance(1);
    EXPECT_EQ(test::runTask(std::move(full)), 1000);
    QElapsedTimer timer;
    timer.start();
    test::runTask(Sleeper::system().sleepWhileAlive(50, &stays));
    EXPECT_GE(timer.elapsed(), 45);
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

// A burst (fifty announcements arriving together) must not leave a thread
// per core behind: it queues on a few threads and every item still ends.
TEST(Async, SafeComputeTakesABurstOnAFewThreads) {
    std::mutex mutex;
    std::set<QThread*> threads;
    const auto work = [&](const int& n) {
        {
            std::lock_guard lock(mutex);
            threads.insert(QThread::currentThread());
        }
        QThread::msleep(2);
        return n * 2;
    };
    const int sum = test::runTask([](auto work) -> QCoro::Task<int> {
        std::vector<QCoro::Task<int>> running;
        for (int n = 0; n < 50; ++n) {
            running.push_back(safeCompute(work, n));
        }
        int total = 0;
        for (auto& task : running) {
            total += co_await std::move(task);
        }
        co_return total;
    }(work));
    EXPECT_EQ(sum, 2 * (49 * 50 / 2));
    EXPECT_LE(threads.size(), size_t(kComputeThreadsMax));
    EXPECT_LE(computePool().maxThreadCount(), kComputeThreadsMax);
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

namespace {

// Awaits one answer and records when the waiter went on.
template <typename T>
QCoro::Task<T> awaitAnswer(typename Later<T>::Waiting waiting, bool* resumed) {
    T value = co_await waiting;
    *resumed = true;
    co_return value;
}

}  // namespace

TEST(Later, TheAnswerReachesTheWaiterWhetherItCameBeforeOrAfterTheWait) {
    {
        Later<QString> later;
        EXPECT_TRUE(later.set(QStringLiteral("early")));
        bool resumed = false;
        auto task = awaitAnswer<QString>(later.wait(), &resumed);
        EXPECT_TRUE(resumed);  // nothing to wait for
        EXPECT_EQ(test::runTask(std::move(task)), QStringLiteral("early"));
    }
    {
        Later<QString> later;
        bool resumed = false;
        auto task = awaitAnswer<QString>(later.wait(), &resumed);
        EXPECT_FALSE(resumed);
        EXPECT_TRUE(later.set(QStringLiteral("late")));
        // Never inside the answering call: the answerer may still be tearing down.
        EXPECT_FALSE(resumed);
        EXPECT_EQ(test::runTask(std::move(task)), QStringLiteral("late"));
    }
    {
        auto later = std::make_unique<Later<QString>>();
        bool resumed = false;
        auto task = awaitAnswer<QString>(later->wait(), &resumed);
        EXPECT_TRUE(later->setNow(QStringLiteral("now")));
        EXPECT_TRUE(resumed);
        later.reset();  // the waiter holds its answer itself
        EXPECT_EQ(test::runTask(std::move(task)), QStringLiteral("now"));
    }
}

TEST(Later, OnlyTheFirstAnswerCounts) {
    Later<int> later;
    bool resumed = false;
    auto task = awaitAnswer<int>(later.wait(), &resumed);
    EXPECT_TRUE(later.set(1));
    EXPECT_FALSE(later.set(2));
    EXPECT_FALSE(later.setNow(3));
    EXPECT_TRUE(later.isSet());
    EXPECT_EQ(test::runTask(std::move(task)), 1);
}

TEST(Later, ALaterThatGoesAwayUnansweredAnswersEmpty) {
    bool resumed = false;
    QCoro::Task<QVariant> task;
    {
        Later<QVariant> later;
        task = awaitAnswer<QVariant>(later.wait(), &resumed);
    }
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(test::runTask(std::move(task)).isValid());

    // Replaced by another: the first one's waiter is answered, the new one's
    // is left to its new owner, and the moved-from Later answers nobody.
    Later<QVariant> owner;
    bool firstResumed = false;
    bool secondResumed = false;
    auto first = awaitAnswer<QVariant>(owner.wait(), &firstResumed);
    auto next = std::make_unique<Later<QVariant>>();
    auto second = awaitAnswer<QVariant>(next->wait(), &secondResumed);
    owner = std::move(*next);
    next.reset();
    EXPECT_FALSE(owner.isSet());
    EXPECT_FALSE(test::runTask(std::move(first)).isValid());
    EXPECT_TRUE(owner.set(QStringLiteral("kept")));
    EXPECT_EQ(test::runTask(std::move(second)).toString(), QStringLiteral("kept"));
}
