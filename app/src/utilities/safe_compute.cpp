#include "utilities/safe_compute.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace kovra {

namespace {

void waitForCompute() {
    computePool().waitForDone();
}

}  // namespace

QThreadPool& computePool() {
    // Qt's global pool grows to one thread per core in a burst (fifty
    // announcements at once) and, waking its idle threads in turn, never
    // lets them expire while work trickles in: a dozen idle threads for
    // good. The work here is short, and a few threads take a burst as fast.
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, kComputeThreadsMax));
        // As for Qt's own pool: no work outlives the application object.
        if (QCoreApplication::instance() != nullptr) {
            qAddPostRoutine(waitForCompute);
        }
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

}  // namespace kovra
