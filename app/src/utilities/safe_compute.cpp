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
    // Never destroyed: at exit its threads would end after the libraries
    // they used had cleaned up (OpenSSL's per-thread state would be lost).
    // Its work ends, and its threads with it, when the application object
    // goes, as for Qt's own pool.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, kComputeThreadsMax));
        if (QCoreApplication::instance() != nullptr) {
            qAddPostRoutine(waitForCompute);
        }
        return made;
    }();
    return *pool;
}

}  // namespace kovra
