#pragma once

#include <QByteArray>
#include <QThread>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kovra::test {

// A thread stack far below the 8 MiB of the main thread: work that recursed
// once per JSON level would overflow it within a few thousand levels.
inline constexpr uint kSmallStack = 256 * 1024;

// `levels` nested arrays: [[[…]]].
inline QByteArray nestedArrays(int levels) {
    return QByteArray(levels, '[') + QByteArray(levels, ']');
}

// Runs fn on a thread with a kSmallStack stack and hands back its result or
// rethrows its exception here.
template <typename T>
T onSmallStack(const std::function<T()>& fn) {
    std::optional<T> result;
    std::exception_ptr error;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            result.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
    }));
    thread->setStackSize(kSmallStack);
    thread->start();
    thread->wait();
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

}  // namespace kovra::test
