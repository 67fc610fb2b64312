#pragma once

#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>

namespace kovra {

inline constexpr int kComputeThreadsMax = 4;

// The threads safeCompute runs on: at most kComputeThreadsMax (at least 2).
QThreadPool& computePool();

// Runs a pure function of one message on a short-lived background worker.
// QtConcurrent would wrap a foreign exception in QUnhandledException and lose
// its text, so the worker hands back value-or-error and the error is rethrown
// here unchanged. The label only names the work for diagnostics.
template <typename F, typename M>
auto safeCompute(F fn, M message, QString debugLabel = {})
    -> QCoro::Task<std::invoke_result_t<F, const M&>> {
    using R = std::invoke_result_t<F, const M&>;
    struct Outcome {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
    };
    Q_UNUSED(debugLabel);
    auto future = QtConcurrent::run(&computePool(),
                                    [fn = std::move(fn), message = std::move(message)]() -> Outcome {
                                        Outcome out;
                                        try {
                                            if constexpr (std::is_void_v<R>) {
                                                fn(message);
                                                out.value = true;
                                            } else {
                                                out.value.emplace(fn(message));
                                            }
                                        } catch (...) {
                                            out.error = std::current_exception();
                                        }
                                        return out;
                                    });
    Outcome out = co_await future;
    if (out.error) {
        std::rethrow_exception(out.error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*out.value);
    }
}

}  // namespace kovra
