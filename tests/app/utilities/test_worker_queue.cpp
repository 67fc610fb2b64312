#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "run_task.h"
#include "utilities/worker_queue.h"

using namespace kovra;

namespace {

QCoro::Task<std::vector<int>> popAll(WorkerQueue<int>& queue) {
    std::vector<int> out;
    while (std::optional<int> item = co_await queue.pop()) {
        out.push_back(*item);
    }
    co_return out;
}

}  // namespace

TEST(WorkerQueue, WorkerToLoopKeepsOrderAndHoldsTheWorkerAtTheLimit) {
    std::atomic<int> pushed{0};
    std::atomic<bool> done{false};
    WorkerQueue<int> queue(250);
    startTransferWorker([out = queue.workerEnd(), &pushed, &done]() mutable {
        for (int i = 0; i < 10; ++i) {
            // Items of 100 bytes; the last one alone is over the limit and
            // still passes once the queue is empty.
            if (!out.push(i, i == 9 ? 1000 : 100)) {
                break;
            }
            ++pushed;
        }
        out.close();
        done = true;  // before finished(): the loop end may look as soon as that is said
        out.finished();
    });
    EXPECT_TRUE(test::waitUntil([&] { return pushed.load() == 2; }));
    // A third would pass the limit: the worker stays held however long it waits.
    test::settle(50);
    EXPECT_EQ(pushed, 2);
    const std::vector<int> got = test::runTask(popAll(queue));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    test::runTask(queue.waitForWorker());
    EXPECT_TRUE(done);
    EXPECT_FALSE(queue.isStopped());
}

TEST(WorkerQueue, LoopToWorkerEndsWithCloseAndReportsTheWorkersError) {
    std::atomic<int> sum{0};
    {
        WorkerQueue<int> queue(1000);
        startTransferWorker([in = queue.workerEnd(), &sum]() mutable {
            while (std::optional<int> item = in.pop()) {
                sum += *item;
            }
            in.finished();
        });
        for (int i = 1; i <= 100; ++i) {
            ASSERT_TRUE(test::runTask(queue.push(i, 10)));
        }
        queue.close();
        test::runTask(queue.waitForWorker());
        EXPECT_EQ(sum, 5050);
        int late = 1;
        EXPECT_EQ(queue.tryPush(late, 1), WorkerQueue<int>::Push::Refused);
    }

    // A worker that fails refuses what comes next and tells why.
    WorkerQueue<int> queue(1000);
    startTransferWorker([in = queue.workerEnd()]() mutable {
        if (in.pop() == 7) {
            in.stop(QStringLiteral("write failed: disk full"));
        }
        in.finished();
    });
    EXPECT_TRUE(test::runTask(queue.push(7, 1)));
    test::runTask(queue.waitForWorker());
    EXPECT_FALSE(test::runTask(queue.push(8, 1)));
    EXPECT_TRUE(queue.isStopped());
    EXPECT_EQ(queue.error(), QStringLiteral("write failed: disk full"));
}

TEST(WorkerQueue, AWorkerHeldAtTheLimitStopsWhenTheLoopEndGoes) {
    std::atomic<bool> firstIn{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> finished{false};
    {
        WorkerQueue<int> queue(1);
        startTransferWorker([out = queue.workerEnd(), &firstIn, &refused, &finished]() mutable {
            out.push(1, 1);
            firstIn = true;
            refused = !out.push(2, 1);  // blocks: full
            finished = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return firstIn.load(); }));
        // Let the second push reach its wait: the loop end must go while the
        // worker is held, not before it gets there.
        test::settle(30);
        EXPECT_FALSE(finished);
    }
    EXPECT_TRUE(test::waitUntil([&] { return finished.load(); }, 2000));
    EXPECT_TRUE(refused);
}

TEST(WorkerQueue, RecycledItemsGoBackToTheWorker) {
    WorkerQueue<QByteArray> queue(1 << 20);
    auto worker = queue.workerEnd();
    EXPECT_FALSE(worker.takeSpare());
    QByteArray used(100, 'x');
    const char* storage = used.constData();
    queue.recycle(std::move(used));
    std::optional<QByteArray> spare = worker.takeSpare();
    ASSERT_TRUE(spare);
    EXPECT_EQ(spare->constData(), storage);
    EXPECT_FALSE(worker.takeSpare());
}

// A worker taking batches waits until a batch is there, takes everything
// queued at once in order, still gets a short last batch at the close, and
// holds the batch's bytes against the limit until it releases them.
TEST(WorkerQueue, BatchesWaitForTheirSizeAndTheCloseFlushesTheRest) {
    std::mutex mutex;
    std::vector<std::vector<int>> batches;
    std::atomic<bool> holding{false};
    std::atomic<bool> mayRelease{false};
    WorkerQueue<int> queue(400);
    startTransferWorker([in = queue.workerEnd(), &mutex, &batches, &holding, &mayRelease]() mutable {
        std::vector<int> batch;
        qint64 held = 0;
        while (in.popBatch(batch, 250, &held)) {
            {
                std::lock_guard lock(mutex);
                batches.push_back(batch);
            }
            batch.clear();
            holding = true;
            while (!mayRelease) {
                std::this_thread::yield();
            }
            in.release(held);
            holding = false;
        }
        in.finished();
    });
    const auto batchCount = [&] {
        std::lock_guard lock(mutex);
        return batches.size();
    };
    ASSERT_TRUE(test::runTask(queue.push(0, 100)));
    ASSERT_TRUE(test::runTask(queue.push(1, 100)));
    test::settle(50);
    EXPECT_EQ(batchCount(), 0u);  // 200 of 250 bytes: not yet
    ASSERT_TRUE(test::runTask(queue.push(2, 100)));
    EXPECT_TRUE(test::waitUntil([&] { return holding.load(); }));
    // 300 bytes held by the worker: a push of 200 would pass the limit.
    int next = 3;
    EXPECT_EQ(queue.tryPush(next, 200), WorkerQueue<int>::Push::Full);
    mayRelease = true;
    EXPECT_TRUE(test::waitUntil([&] { return !holding.load(); }));
    ASSERT_TRUE(test::runTask(queue.push(3, 200)));
    ASSERT_TRUE(test::runTask(queue.push(4, 10)));
    queue.close();
    test::runTask(queue.waitForWorker());
    std::lock_guard lock(mutex);
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}}));
}
