#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kovra::test {

namespace detail {
template <typename T>
struct RunState {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    QEventLoop* loop = nullptr;
};
template <>
struct RunState<void> {
    bool done = false;
    std::exception_ptr error;
    QEventLoop* loop = nullptr;
};
}  // namespace detail

// Drives a task to completion on a local event loop. Unlike QCoro::waitFor it
// rethrows the task's exception, and on time-out it throws without leaving
// the still-running coroutine pointing into a dead stack frame: all shared
// state lives in a shared_ptr the coroutine owns too.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 10000) {
    auto state = std::make_shared<detail::RunState<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<detail::RunState<T>> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
            } else {
                s->value.emplace(co_await std::move(t));
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        if (s->loop) {
            s->loop->quit();
        }
    }(std::move(task), state);

    if (!state->done) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) {
        throw std::runtime_error("runTask: timed out");
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Processes events until `condition` holds or the time runs out.
template <typename Pred>
bool waitUntil(Pred condition, int timeoutMs = 5000) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (!condition()) {
        if (!deadline.isActive()) {
            return false;
        }
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Lets the event loop run for `ms` with nothing to wait for. Only for checks
// that something does NOT happen, where no event marks the end of the wait:
// keep `ms` short, and wait on a condition wherever there is one.
inline void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace kovra::test
