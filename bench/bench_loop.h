#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "process_stats.h"

namespace kovra::bench {

// The event loop for that long, asleep between events (processEvents with a
// time limit never sleeps, and its polling would be measured).
inline void runLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The share of one core, in per cent, that process `pid` used while this
// one ran its event loop for `ms`.
inline double cpuPercentOver(qint64 pid, int ms) {
    const double before = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    runLoopFor(ms);
    const double used = cpuSeconds(pid) - before;
    return 100.0 * used / (double(wall.nsecsElapsed()) / 1e9);
}

}  // namespace kovra::bench
