#pragma once

#include <QObject>
#include <QTimer>
#include <coroutine>

namespace kovra {

// A re-check point for one waiting coroutine: `co_await wait(ms)` returns when
// notify() is called, when `ms` pass, or at once when a notify came while
// nobody waited. The waiter always re-checks its own condition afterwards.
// Resumption is posted to the event loop, never run inside the signal that
// caused it, so the woken code may freely close or delete the objects whose
// signal it was.
class Wakeup : public QObject {
public:
    Wakeup();
    ~Wakeup() override;

    struct Awaiter {
        Wakeup* wakeup;
        int timeoutMs;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept {}
    };

    // timeoutMs < 0 waits without a time limit.
    Awaiter wait(int timeoutMs = -1) { return Awaiter{this, timeoutMs}; }
    void notify();
    bool hasWaiter() const { return bool(_handle); }

private:
    void fire();

    QTimer _timer;
    std::coroutine_handle<> _handle;
    bool _pending = false;
};

}  // namespace kovra
