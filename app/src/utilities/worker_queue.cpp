#include "utilities/worker_queue.h"

#include <QCoreApplication>
#include <QRunnable>
#include <QThreadPool>
#include <atomic>

namespace kovra {

namespace {

std::atomic<bool> gStopping{false};

void stopTransferWorkers();

struct TransferPool {
    QThreadPool pool;
    TransferPool() {
        // Each running transfer holds one thread for its whole length.
        pool.setMaxThreadCount(256);
        pool.setExpiryTimeout(30'000);
        // The workers end with the application object, as the compute
        // pool's do: left to the static destructors, they could end after
        // OpenSSL (set up later, so cleaned up sooner) had cleaned up, and
        // their per-thread state would leak.
        if (QCoreApplication::instance() != nullptr) {
            qAddPostRoutine(stopTransferWorkers);
        }
    }
    ~TransferPool() { stop(); }
    // Tells waiting workers to stop and ends every thread, idle ones too.
    void stop() {
        gStopping = true;
        pool.waitForDone();
    }
};

TransferPool& transferPool() {
    static TransferPool instance;
    return instance;
}

void stopTransferWorkers() {
    transferPool().stop();
}

}  // namespace

void startTransferWorker(std::function<void()> fn) {
    transferPool().pool.start(std::move(fn));
}

bool transferWorkersStopping() {
    return gStopping.load(std::memory_order_relaxed);
}

}  // namespace kovra
