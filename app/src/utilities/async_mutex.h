#pragma once

#include <coroutine>
#include <deque>

namespace kovra {

// A first-come, first-served lock for coroutines on one thread: callers that
// arrive while the holder is suspended wait in order.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : _mutex(mutex) {}
        Guard(Guard&& other) noexcept : _mutex(other._mutex) { other._mutex = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (_mutex) {
                _mutex->unlock();
            }
        }

    private:
        AsyncMutex* _mutex;
    };

    struct LockAwaiter {
        AsyncMutex* mutex;
        bool await_ready() noexcept {
            if (!mutex->_locked) {
                mutex->_locked = true;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) { mutex->_waiters.push_back(h); }
        Guard await_resume() noexcept { return Guard(mutex); }
    };

    LockAwaiter lock() { return LockAwaiter{this}; }

private:
    // The lock passes straight to the next waiter, so nobody can overtake it.
    void unlock() {
        if (_waiters.empty()) {
            _locked = false;
            return;
        }
        auto next = _waiters.front();
        _waiters.pop_front();
        next.resume();
    }

    bool _locked = false;
    std::deque<std::coroutine_handle<>> _waiters;
};

}  // namespace kovra
