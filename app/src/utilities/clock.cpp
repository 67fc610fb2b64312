#include "utilities/clock.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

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

class SystemSleeper final : public Sleeper {
public:
    QCoro::Task<void> sleep(qint64 ms) override {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(std::chrono::milliseconds(qMax<qint64>(0, ms)));
        co_await timer;
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Sleeper& Sleeper::system() {
    static SystemSleeper sleeper;
    return sleeper;
}

}  // namespace kovra
