#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "utilities/clock.h"
#include "utilities/errors.h"

namespace kovra {

void logSpawnFailure(const QString& label, const QString& error);

// Resumes a coroutine from the event loop of the calling thread, so one that
// waits off the main thread goes on there too.
void resumeLater(std::coroutine_handle<> h);

// `co_await yieldToEventLoop()` lets the event loop run what is waiting
// (other connections, timers) before the coroutine goes on. Work that never
// has to wait, such as a transfer whose data is always ready, would hold the
// loop for as long as it lasts otherwise.
struct YieldToEventLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const;
    void await_resume() const noexcept {}
};
inline YieldToEventLoop yieldToEventLoop() {
    return {};
}

// Starts fire-and-forget work. A QCoro task nobody awaits swallows its
// exception, so every detached task goes through here and failures are logged
// as "<label>: <error>".
inline void spawn(QCoro::Task<void> task, QString label) {
    [](QCoro::Task<void> t, QString l) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            logSpawnFailure(l, errorText(e));
        } catch (...) {
            logSpawnFailure(l, QStringLiteral("unknown error"));
        }
    }(std::move(task), std::move(label));
}

namespace detail {

template <typename T>
struct SharedState {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
};

template <>
struct SharedState<void> {
    bool done = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
};

// Holds a plain pointer: the awaiting coroutine keeps the state alive, and
// g++ 12 may destroy a temporary awaiter in a co_await expression twice, so
// it must own nothing.
template <typename T>
struct SharedAwaiter {
    SharedState<T>* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
};

template <typename T>
void finish(const std::shared_ptr<SharedState<T>>& state) {
    state->done = true;
    auto waiters = std::move(state->waiters);
    for (auto h : waiters) {
        h.resume();
    }
}

}  // namespace detail

// A task with any number of awaiters: each gets the value or the same
// exception. QCoro tasks allow one awaiter only.
template <typename T>
class SharedTask {
public:
    explicit SharedTask(QCoro::Task<T> task) : _state(std::make_shared<detail::SharedState<T>>()) {
        run(std::move(task), _state);
    }

    bool isDone() const { return _state->done; }

    QCoro::Task<T> get() const {
        auto state = _state;
        co_await detail::SharedAwaiter<T>{state.get()};
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            // A copy: QCoro 0.8's return_value moves from any lvalue of a
            // type it can convert, which would empty the value for the
            // other waiters.
            T value = *state->value;
            co_return value;
        }
    }

private:
    static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<detail::SharedState<T>> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        detail::finish(state);
    }

    std::shared_ptr<detail::SharedState<T>> _state;
};

// Single-flight: callers that arrive while an operation runs share its result;
// the next call after it ends starts a new one.
template <typename T>
class SingleFlight {
public:
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start) {
        if (!_pending || _pending->isDone()) {
            _pending = std::make_shared<SharedTask<T>>(start());
        }
        auto pending = _pending;
        co_return co_await pending->get();
    }

    bool isRunning() const { return _pending && !_pending->isDone(); }

private:
    std::shared_ptr<SharedTask<T>> _pending;
};

namespace detail {

template <typename T>
struct LaterState {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
};

// Owns nothing, like SharedAwaiter.
template <typename T>
struct LaterAwaiter {
    LaterState<T>* state;
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    // Moved out: there is one waiter.
    T await_resume() const { return std::move(*state->value); }
};

}  // namespace detail

// A value that arrives later, for one waiting coroutine. Whoever answers
// keeps the Later and sets it once; the waiter takes wait() first and awaits
// it, before or after the answer, and may go on waiting after the Later is
// gone. Only the first answer counts. A Later that goes away unanswered
// answers T{}, so nobody waits for ever on an answer that can no longer come.
template <typename T>
class Later {
public:
    // The waiting end: a named local of the waiting coroutine, which keeps
    // the answer alive for it.
    class Waiting {
    public:
        detail::LaterAwaiter<T> operator co_await() const noexcept { return {_state.get()}; }

    private:
        friend class Later;
        explicit Waiting(std::shared_ptr<detail::LaterState<T>> state) : _state(std::move(state)) {}
        std::shared_ptr<detail::LaterState<T>> _state;
    };

    Later() : _state(std::make_shared<detail::LaterState<T>>()) {}
    Later(Later&& other) noexcept = default;
    Later& operator=(Later&& other) noexcept {
        if (this != &other) {
            _answer(T{}, false);
            _state = std::move(other._state);
        }
        return *this;
    }
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;
    ~Later() { _answer(T{}, false); }

    Waiting wait() const { return Waiting(_state); }
    bool isSet() const { return _state && _state->value.has_value(); }

    // The waiter goes on from the event loop, never inside this call, so it
    // may tear down whatever answered. False when an answer was there already.
    bool set(T value) { return _answer(std::move(value), false); }
    // The waiter goes on inside this call, for one that must connect to the
    // answering object before it emits anything else. The Later may be gone
    // when this returns.
    bool setNow(T value) { return _answer(std::move(value), true); }

private:
    bool _answer(T value, bool now) {
        // A local owner: resuming now may destroy this Later.
        std::shared_ptr<detail::LaterState<T>> state = _state;
        if (!state || state->value) {
            return false;
        }
        state->value.emplace(std::move(value));
        if (auto h = std::exchange(state->waiter, {})) {
            if (now) {
                h.resume();
            } else {
                resumeLater(h);
            }
        }
        return true;
    }

    std::shared_ptr<detail::LaterState<T>> _state;
};

// Single-flight per key: callers with the same key that arrive while its
// operation runs share the result; the next call after it ends starts a new
// one. Only operations in flight are kept.
template <typename K, typename T>
class KeyedSingleFlight {
public:
    QCoro::Task<T> run(K key, std::function<QCoro::Task<T>()> start) {
        // Held by the frame: the owner may go while a caller waits.
        const auto flights = _flights;
        std::shared_ptr<SharedTask<T>> flight;
        if (const auto it = flights->find(key); it != flights->end() && !it->second->isDone()) {
            flight = it->second;
        } else {
            flight = std::make_shared<SharedTask<T>>(start());
            (*flights)[key] = flight;
        }
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await flight->get();
                value = true;
            } else {
                value.emplace(co_await flight->get());
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (const auto it = flights->find(key); it != flights->end() && it->second == flight) {
            flights->erase(it);
        }
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*value);
        }
    }

    bool isRunning(const K& key) const {
        const auto it = _flights->find(key);
        return it != _flights->end() && !it->second->isDone();
    }

private:
    std::shared_ptr<std::map<K, std::shared_ptr<SharedTask<T>>>> _flights =
        std::make_shared<std::map<K, std::shared_ptr<SharedTask<T>>>>();
};

// One after another per key: each call waits until every earlier call with
// the same key has ended (an earlier failure is that call's own), then
// starts its work. Calls with other keys run alongside. Only keys with work
// in flight are kept.
template <typename K>
class KeyedSerial {
public:
    template <typename T>
    QCoro::Task<T> run(K key, std::function<QCoro::Task<T>()> start) {
        // Held by the frame: the owner may go while a call waits.
        const auto tails = _tails;
        std::shared_ptr<SharedTask<void>> previous;
        if (const auto it = tails->find(key); it != tails->end()) {
            previous = it->second;
        }
        // Answered when this call ends, or when its frame goes unanswered.
        const auto ended = std::make_shared<Later<bool>>();
        const auto mine = std::make_shared<SharedTask<void>>(_untilAnswered(ended->wait()));
        (*tails)[key] = mine;
        if (previous) {
            try {
                co_await previous->get();
            } catch (...) {
            }
        }
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            QCoro::Task<T> work = start();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                value = true;
            } else {
                value.emplace(co_await std::move(work));
            }
        } catch (...) {
            error = std::current_exception();
        }
        ended->set(true);
        if (const auto it = tails->find(key); it != tails->end() && it->second == mine) {
            tails->erase(it);
        }
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*value);
        }
    }

private:
    static QCoro::Task<void> _untilAnswered(typename Later<bool>::Waiting answer) { co_await answer; }

    std::shared_ptr<std::map<K, std::shared_ptr<SharedTask<void>>>> _tails =
        std::make_shared<std::map<K, std::shared_ptr<SharedTask<void>>>>();
};

// Starts nothing itself (QCoro tasks run eagerly): waits for every task in
// turn so none is left running unobserved, then rethrows the first failure in
// list order.
template <typename T>
QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks) {
    std::vector<std::optional<T>> values(tasks.size());
    std::exception_ptr first;
    for (size_t i = 0; i < tasks.size(); ++i) {
        try {
            values[i].emplace(co_await std::move(tasks[i]));
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) {
        out.push_back(std::move(*v));
    }
    co_return out;
}

inline QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks) {
    std::exception_ptr first;
    for (auto& t : tasks) {
        try {
            co_await std::move(t);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// Heterogeneous form: whenAllOf(taskA(), taskB()) gives a tuple of values.
template <typename... Ts>
QCoro::Task<std::tuple<Ts...>> whenAllOf(QCoro::Task<Ts>... tasks) {
    std::exception_ptr first;
    std::tuple<std::optional<Ts>...> values;
    auto take = [&]<typename U>(QCoro::Task<U>& task, std::optional<U>& slot) -> QCoro::Task<void> {
        try {
            slot.emplace(co_await std::move(task));
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    };
    // The coroutine lambda is named too: its frame refers to it until the last take.
    auto takeAll = [&](auto&... outs) -> QCoro::Task<void> { (co_await take(tasks, outs), ...); };
    auto applying = std::apply(takeAll, values);
    co_await std::move(applying);
    if (first) {
        std::rethrow_exception(first);
    }
    co_return std::apply([](auto&... outs) { return std::tuple<Ts...>(std::move(*outs)...); }, values);
}

inline constexpr qint64 kCancelPollMs = 250;

// Sleeps up to `ms`, checking `isCancelled` at least every 250 ms. Returns
// false when the wait ended because of a cancel.
inline QCoro::Task<bool> cancellableSleep(Sleeper& sleeper, qint64 ms, std::function<bool()> isCancelled,
                                          qint64 pollMs = kCancelPollMs) {
    qint64 remaining = ms;
    while (true) {
        if (isCancelled && isCancelled()) {
            co_return false;
        }
        if (remaining <= 0) {
            co_return true;
        }
        const qint64 step = std::min(remaining, pollMs);
        co_await sleeper.sleep(step);
        remaining -= step;
    }
}

}  // namespace kovra
