// Coroutines that wait on a thread other than the main one go on there.
#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>
#include <atomic>

#include "run_task.h"
#include "utilities/async.h"
#include "utilities/wakeup.h"

using namespace kovra;

TEST(ResumeThread, YieldAndWakeupResumeOnTheThreadThatWaits) {
    QThread worker;
    worker.start();
    std::atomic<QThread*> afterYield{nullptr};
    std::atomic<QThread*> afterWakeup{nullptr};
    auto* wakeup = new Wakeup();
    wakeup->moveToThread(&worker);
    QMetaObject::invokeMethod(wakeup, [&, wakeup]() {
        [](std::atomic<QThread*>& yielded, std::atomic<QThread*>& woken, Wakeup* w) -> QCoro::Task<void> {
            co_await yieldToEventLoop();
            yielded = QThread::currentThread();
            QTimer::singleShot(10, w, [w]() { w->notify(); });
            co_await w->wait();
            woken = QThread::currentThread();
        }(afterYield, afterWakeup, wakeup);
    });
    EXPECT_TRUE(test::waitUntil([&] { return afterWakeup.load() != nullptr; }, 3000));
    EXPECT_EQ(afterYield.load(), &worker);
    EXPECT_EQ(afterWakeup.load(), &worker);
    QMetaObject::invokeMethod(
        wakeup, [wakeup]() { delete wakeup; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}
