#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <coroutine>
#include <map>

#include "utilities/clock.h"

namespace kovra::test {

// Virtual time for both seams: sleeps complete only when the test advances
// the clock past their deadline, in deadline order. The time may be read from
// another thread (a cloud stand-in on its own); sleeping and advancing belong
// to the test's thread.
class FakeClock final : public Clock, public Sleeper {
public:
    explicit FakeClock(qint64 startMs = 1'700'000'000'000) : _nowMs(startMs) {}

    qint64 nowMs() const override { return _nowMs; }
    qint64 monotonicMs() const override { return _monotonicMs; }

    QCoro::Task<void> sleep(qint64 ms) override;
    // Ends at the deadline, or at once when the owner is destroyed.
    QCoro::Task<void> sleepWhileAlive(qint64 ms, const QObject* owner) override;

    // Moves time forward, waking each sleeper whose deadline is reached (a
    // woken sleeper may start new sleeps, which are honoured in the same call).
    void advance(qint64 ms);
    // Sets the wall clock alone (a clock jump); sleepers are not woken.
    void setNowMs(qint64 ms) { _nowMs = ms; }
    int pendingSleeps() const { return int(_sleepers.size()); }

private:
    struct Awaiter {
        FakeClock* clock;
        qint64 deadline;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { clock->_sleepers.emplace(deadline, h); }
        void await_resume() const noexcept {}
    };

    struct OwnedAwaiter {
        FakeClock* clock;
        qint64 deadline;
        QPointer<const QObject> owner;
        QObject* guard;  // ends the owner's connection when the sleep ends
        bool await_ready() const noexcept { return owner.isNull(); }
        void await_suspend(std::coroutine_handle<> h) {
            clock->_sleepers.emplace(deadline, h);
            QObject::connect(
                owner.data(), &QObject::destroyed, guard, [c = clock, h] { c->_wakeEarly(h); },
                Qt::SingleShotConnection);
        }
        void await_resume() const noexcept {}
    };
    void _wakeEarly(std::coroutine_handle<> h) {
        for (auto it = _sleepers.begin(); it != _sleepers.end(); ++it) {
            if (it->second == h) {
                _sleepers.erase(it);
                h.resume();
                return;
            }
        }
    }

    std::atomic<qint64> _nowMs;
    std::atomic<qint64> _monotonicMs{0};
    std::multimap<qint64, std::coroutine_handle<>> _sleepers;  // by monotonic deadline
};

inline QCoro::Task<void> FakeClock::sleep(qint64 ms) { co_await Awaiter{this, _monotonicMs + qMax<qint64>(0, ms)}; }

inline QCoro::Task<void> FakeClock::sleepWhileAlive(qint64 ms, const QObject* owner) {
    QObject guard;
    OwnedAwaiter sleeping{this, _monotonicMs + qMax<qint64>(0, ms), owner, &guard};
    co_await sleeping;
}

inline void FakeClock::advance(qint64 ms) {
    const qint64 target = _monotonicMs + ms;
    while (!_sleepers.empty() && _sleepers.begin()->first <= target) {
        auto it = _sleepers.begin();
        const qint64 step = it->first - _monotonicMs.load();
        _monotonicMs = it->first;
        _nowMs += step;
        auto handle = it->second;
        _sleepers.erase(it);
        handle.resume();
    }
    _nowMs += target - _monotonicMs.load();
    _monotonicMs = target;
}

}  // namespace kovra::test
