#pragma once

#include <coroutine>
#include <deque>

namespace kovra {

// A first-come, first-served limit for coroutines on one thread: at most
// `permits` holders at once; callers that arrive while none is free wait in
// order.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(int permits) : _free(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    class Guard {
    public:
        explicit Guard(AsyncSemaphore* semaphore) : _semaphore(semaphore) {}
        Guard(Guard&& other) noexcept : _semaphore(other._semaphore) { other._semaphore = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (_semaphore) {
                _semaphore->release();
            }
        }

    private:
        AsyncSemaphore* _semaphore;
    };

    struct AcquireAwaiter {
        AsyncSemaphore* semaphore;
        bool await_ready() noexcept {
            if (semaphore->_free > 0) {
                --semaphore->_free;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) { semaphore->_waiters.push_back(h); }
        Guard await_resume() noexcept { return Guard(semaphore); }
    };

    AcquireAwaiter acquire() { return AcquireAwaiter{this}; }
    int waiting() const { return int(_waiters.size()); }

private:
    // A freed permit passes straight to the next waiter, so nobody can overtake it.
    void release() {
        if (_waiters.empty()) {
            ++_free;
            return;
        }
        auto next = _waiters.front();
        _waiters.pop_front();
        next.resume();
    }

    int _free;
    std::deque<std::coroutine_handle<>> _waiters;
};

}  // namespace kovra
