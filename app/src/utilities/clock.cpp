#include "utilities/clock.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <coroutine>

namespace kovra {

namespace {

class SystemClock final : public Clock {
public:
    SystemClock() { _timer.start(); }
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMs() const override { return _timer.elapsed(); }

private:
    QElapsedTimer _timer;
};

void startSleepTimer(QTimer& timer, qint64 ms) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(std::chrono::milliseconds(qMax<qint64>(0, ms)));
}

// Resumes the sleeper once: at the timer's timeout, or when the owner goes.
// Both connections live on the timer, which dies with the sleep's frame.
struct OwnedTimeout {
    QTimer* timer;
    QPointer<const QObject> owner;
    bool await_ready() const noexcept { return owner.isNull(); }
    void await_suspend(std::coroutine_handle<> h) {
        QObject::connect(timer, &QTimer::timeout, timer, [h] { h.resume(); }, Qt::SingleShotConnection);
        QObject::connect(
            owner.data(), &QObject::destroyed, timer,
            [h, t = timer] {
                t->stop();
                h.resume();
            },
            Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
};

class SystemSleeper final : public Sleeper {
public:
    QCoro::Task<void> sleep(qint64 ms) override {
        QTimer timer;
        startSleepTimer(timer, ms);
        co_await timer;
    }

    QCoro::Task<void> sleepWhileAlive(qint64 ms, const QObject* owner) override {
        QTimer timer;
        startSleepTimer(timer, ms);
        OwnedTimeout timeout{&timer, owner};
        co_await timeout;
    }
};

}  // namespace

QCoro::Task<void> Sleeper::sleepWhileAlive(qint64 ms, const QObject* owner) {
    Q_UNUSED(owner);
    co_await sleep(ms);
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Sleeper& Sleeper::system() {
    static SystemSleeper sleeper;
    return sleeper;
}

}  // namespace kovra
