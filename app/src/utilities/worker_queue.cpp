#include "utilities/worker_queue.h"

#include <QRunnable>
#include <QThreadPool>
#include <atomic>

namespace kovra {

namespace {

std::atomic<bool> gStopping{false};

struct TransferPool {
    QThreadPool pool;
    TransferPool() {
        // Each running transfer holds one thread for its whole length.
        pool.setMaxThreadCount(256);
        pool.setExpiryTimeout(30'000);
    }
    ~TransferPool() {
        gStopping = true;
        pool.waitForDone();
    }
};

TransferPool& transferPool() {
    static TransferPool instance;
    return instance;
}

}  // namespace

void startTransferWorker(std::function<void()> fn) {
    transferPool().pool.start(std::move(fn));
}

bool transferWorkersStopping() {
    return gStopping.load(std::memory_order_relaxed);
}

}  // namespace kovra
