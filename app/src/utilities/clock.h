#pragma once

#include <QCoro/QCoroTask>
#include <QtGlobal>

class QObject;

namespace kovra {

// Wall and monotonic time behind one seam, so rotations, back-off ladders and
// long waits can run in virtual time under test.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual qint64 nowMs() const = 0;
    // Milliseconds from an arbitrary start; never goes backwards.
    virtual qint64 monotonicMs() const = 0;

    qint64 nowSeconds() const { return nowMs() / 1000; }

    static Clock& system();
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual QCoro::Task<void> sleep(qint64 ms) = 0;
    // Like sleep, but ends at once when `owner` is destroyed (or is already
    // gone), so that what waits on an owner's timer ends with the owner
    // instead of outliving it. The caller looks whether the owner is still
    // there. A sleeper that cannot tell sleeps the whole time.
    virtual QCoro::Task<void> sleepWhileAlive(qint64 ms, const QObject* owner);

    static Sleeper& system();
};

}  // namespace kovra
