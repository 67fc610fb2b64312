#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFuture>
#include <QMetaObject>
#include <QPromise>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "utilities/async.h"
#include "utilities/wakeup.h"

namespace kovra {

// Runs fn on a thread kept for long-running transfer work (reading, sealing,
// opening, writing and copying files), so that work never occupies the pool
// that short computations share (computePool). At exit the pool tells waiting workers to
// stop and waits for them.
void startTransferWorker(std::function<void()> fn);
// True once the process is shutting the workers down.
bool transferWorkersStopping();

// Runs fn on a transfer worker thread and hands its value or its exception
// (unchanged) back to the awaiting coroutine on the event loop.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> onTransferWorker(F fn) {
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
    };
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    startTransferWorker([promise, fn = std::move(fn)]() mutable {
        Outcome out;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                out.value = true;
            } else {
                out.value.emplace(fn());
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        promise->addResult(std::move(out));
        promise->finish();
    });
    Outcome out = co_await future;
    if (out.error) {
        std::rethrow_exception(out.error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*out.value);
    }
}

namespace detail {
inline constexpr auto kWorkerPoll = std::chrono::milliseconds(250);
// The longest the loop end keeps the event loop to itself.
inline constexpr qint64 kLoopTurnMs = 5;
}  // namespace detail

// Items passed in order between the event loop and one background worker,
// at most `limitBytes` of them at once (a larger item passes alone). The
// loop end, this object, never blocks: it tries, and waits in a coroutine
// when it must. The worker end blocks. Either end can close the stream
// ("no more items") or give up on it ("stop", with an error text); the
// worker end reports when the worker is finished.
template <typename T>
class WorkerQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<T, qint64>> items;
        std::vector<T> spares;  // used items handed back for reuse
        qint64 bytes = 0;
        qint64 limit = 0;
        bool closed = false;   // no more items will be pushed
        bool stopped = false;  // an end gave up: pushes are refused, items dropped
        bool workerDone = false;
        qint64 workerWants = 0;  // bytes a worker waiting in popBatch() waits for
        QString error;
        Wakeup* loopWake = nullptr;  // guarded by mutex; cleared when the loop end goes
        bool loopWaiting = false;
        bool loopDirty = false;  // the worker changed something since the loop last looked

        // An item larger than the limit passes alone.
        bool hasRoom(qint64 size) const { return bytes == 0 || bytes + size <= limit; }
        // Called with the mutex held after any change made by the worker.
        void wakeLoop() {
            loopDirty = true;
            if (loopWaiting && loopWake && !transferWorkersStopping()) {
                loopWaiting = false;
                Wakeup* w = loopWake;
                // Posted to the loop; dropped by Qt if the wakeup is gone by then.
                QMetaObject::invokeMethod(
                    w, [w]() { w->notify(); }, Qt::QueuedConnection);
            }
        }
    };

public:
    enum class Push { Done, Full, Refused };
    static constexpr size_t kMaxSpares = 4;

    explicit WorkerQueue(qint64 limitBytes) : _state(std::make_shared<State>()) {
        _state->limit = limitBytes;
        _state->loopWake = &_wake;
        _sinceWait.start();
    }
    ~WorkerQueue() {
        std::lock_guard lock(_state->mutex);
        _state->loopWake = nullptr;
        _state->stopped = true;
        _state->items.clear();
        _state->spares.clear();
        _state->changed.notify_all();
    }
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    class WorkerEnd {
    public:
        // Blocks while full; false when the stream was stopped.
        bool push(T value, qint64 size) {
            std::unique_lock lock(_state->mutex);
            while (!_state->stopped && !_state->hasRoom(size)) {
                if (_wait(lock)) {
                    return false;
                }
            }
            if (_state->stopped) {
                return false;
            }
            _state->items.emplace_back(std::move(value), size);
            _state->bytes += size;
            _state->wakeLoop();
            return true;
        }
        // Like pop(), but the item's bytes stay counted against the limit
        // until release(size): what the worker still works on is held too.
        std::optional<T> popHeld(qint64* size) {
            std::unique_lock lock(_state->mutex);
            while (!_state->stopped && _state->items.empty() && !_state->closed) {
                if (_wait(lock)) {
                    return std::nullopt;
                }
            }
            if (_state->stopped || _state->items.empty()) {
                return std::nullopt;
            }
            std::optional<T> out(std::move(_state->items.front().first));
            *size = _state->items.front().second;
            _state->items.pop_front();
            return out;
        }
        // Waits until at least `minBytes` are queued (or the stream was
        // closed with some left) and takes all queued items into `out`; their
        // bytes stay held as with popHeld(). False at the end of the stream
        // or when stopped. One hand-over per batch instead of one per item.
        bool popBatch(std::vector<T>& out, qint64 minBytes, qint64* size) {
            std::unique_lock lock(_state->mutex);
            while (!_state->stopped && !_state->closed && _state->bytes < minBytes) {
                _state->workerWants = minBytes;
                const bool stopping = _wait(lock);
                _state->workerWants = 0;
                if (stopping) {
                    return false;
                }
            }
            if (_state->stopped || _state->items.empty()) {
                return false;
            }
            *size = 0;
            for (auto& [item, bytes] : _state->items) {
                out.push_back(std::move(item));
                *size += bytes;
            }
            _state->items.clear();
            return true;
        }
        void release(qint64 size) {
            std::lock_guard lock(_state->mutex);
            _state->bytes = std::max<qint64>(0, _state->bytes - size);
            _state->wakeLoop();
        }
        // Blocks while empty; none at the end of the stream or when stopped.
        std::optional<T> pop() {
            qint64 size = 0;
            std::optional<T> out = popHeld(&size);
            if (out) {
                release(size);
            }
            return out;
        }
        bool isStopped() const {
            std::lock_guard lock(_state->mutex);
            return _state->stopped;
        }
        // An item the loop end handed back, to fill again instead of
        // allocating (fresh memory costs a page fault per page).
        std::optional<T> takeSpare() {
            std::lock_guard lock(_state->mutex);
            if (_state->spares.empty()) {
                return std::nullopt;
            }
            std::optional<T> out(std::move(_state->spares.back()));
            _state->spares.pop_back();
            return out;
        }
        void close() {
            std::lock_guard lock(_state->mutex);
            _state->closed = true;
            _state->wakeLoop();
        }
        void stop(const QString& error) {
            std::lock_guard lock(_state->mutex);
            if (!_state->stopped) {
                _state->stopped = true;
                _state->error = error;
            }
            _state->items.clear();
            _state->bytes = 0;
            _state->wakeLoop();
        }
        // The worker's last word: its end of the stream is finished.
        void finished() {
            std::lock_guard lock(_state->mutex);
            _state->workerDone = true;
            _state->wakeLoop();
        }

    private:
        friend class WorkerQueue;
        explicit WorkerEnd(std::shared_ptr<State> state) : _state(std::move(state)) {}
        // True when the process is shutting down (treated as stopped).
        bool _wait(std::unique_lock<std::mutex>& lock) {
            _state->changed.wait_for(lock, detail::kWorkerPoll);
            if (transferWorkersStopping()) {
                _state->stopped = true;
                return true;
            }
            return false;
        }
        std::shared_ptr<State> _state;
    };

    WorkerEnd workerEnd() const { return WorkerEnd(_state); }

    // ---- loop end ----
    Push tryPush(T& value, qint64 size) {
        std::lock_guard lock(_state->mutex);
        _state->loopDirty = false;
        if (_state->stopped || _state->closed) {
            return Push::Refused;
        }
        if (!_state->hasRoom(size)) {
            return Push::Full;
        }
        _state->items.emplace_back(std::move(value), size);
        _state->bytes += size;
        // A worker waiting for a batch is woken only once it is there.
        if (_state->bytes >= _state->workerWants) {
            _state->changed.notify_all();
        }
        return Push::Done;
    }
    // None when nothing is queued; `ended` tells whether more can come.
    std::optional<T> tryPop(bool* ended) {
        std::lock_guard lock(_state->mutex);
        _state->loopDirty = false;
        *ended = _state->stopped || (_state->closed && _state->items.empty());
        if (_state->stopped || _state->items.empty()) {
            return std::nullopt;
        }
        std::optional<T> out(std::move(_state->items.front().first));
        _state->bytes -= _state->items.front().second;
        _state->items.pop_front();
        _state->changed.notify_all();
        return out;
    }
    // Waits for room, calling `poll` (which may throw) at least every 250 ms;
    // false when the stream was stopped or closed.
    QCoro::Task<bool> push(T value, qint64 size, std::function<void()> poll = {}) {
        co_await _giveTurnIfDue();
        while (true) {
            const Push result = tryPush(value, size);
            if (result != Push::Full) {
                co_return result == Push::Done;
            }
            if (poll) {
                poll();
            }
            co_await _waitForChange();
        }
    }
    // The next item, none at the end of the stream or when stopped.
    QCoro::Task<std::optional<T>> pop(std::function<void()> poll = {}) {
        co_await _giveTurnIfDue();
        while (true) {
            bool ended = false;
            std::optional<T> item = tryPop(&ended);
            if (item || ended) {
                co_return item;
            }
            if (poll) {
                poll();
            }
            co_await _waitForChange();
        }
    }
    // Waits until the worker said it is finished.
    QCoro::Task<void> waitForWorker(std::function<void()> poll = {}) {
        while (!workerFinished()) {
            if (poll) {
                poll();
            }
            co_await _waitForChange();
        }
    }
    void close() {
        std::lock_guard lock(_state->mutex);
        _state->closed = true;
        _state->changed.notify_all();
    }
    // Hands a used item back to the worker for reuse (a few are kept).
    void recycle(T&& item) {
        std::lock_guard lock(_state->mutex);
        if (!_state->stopped && _state->spares.size() < kMaxSpares) {
            _state->spares.push_back(std::move(item));
        }
    }
    void stop() {
        std::lock_guard lock(_state->mutex);
        _state->stopped = true;
        _state->items.clear();
        _state->bytes = 0;
        _state->changed.notify_all();
    }
    bool workerFinished() const {
        std::lock_guard lock(_state->mutex);
        _state->loopDirty = false;
        return _state->workerDone;
    }
    bool isStopped() const {
        std::lock_guard lock(_state->mutex);
        return _state->stopped;
    }
    QString error() const {
        std::lock_guard lock(_state->mutex);
        return _state->error;
    }

private:
    // While the worker keeps up, pushes and pops never wait, and a whole
    // transfer could run without the event loop getting a turn (other
    // connections, timers); after a few milliseconds of that it gets one.
    QCoro::Task<void> _giveTurnIfDue() {
        if (_sinceWait.elapsed() >= detail::kLoopTurnMs) {
            co_await yieldToEventLoop();
            _sinceWait.restart();
        }
    }

    // Returns at once when the worker changed something since the loop last
    // looked; else waits for the worker's next change, at most 250 ms.
    Wakeup::Awaiter _waitForChange() {
        std::lock_guard lock(_state->mutex);
        if (_state->loopDirty) {
            _state->loopDirty = false;
            _wake.notify();  // nobody waits yet: the wait below is over at once
            return _wake.wait();
        }
        _state->loopWaiting = true;
        _sinceWait.restart();
        return _wake.wait(int(detail::kWorkerPoll.count()));
    }

    Wakeup _wake;
    QElapsedTimer _sinceWait;  // since the loop end last waited or gave a turn
    std::shared_ptr<State> _state;
};

}  // namespace kovra
