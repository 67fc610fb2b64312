#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "models/cloud_records.h"
#include "utilities/worker_queue.h"

// What the cloud engines share between their translation units; not for
// callers of the engines.
namespace kovra::cloud_detail {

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

// The plain length of one chunk as the plan gives it.
inline qint64 expectedPlainLength(const CloudTransferFile& file, qint64 index) {
    return index < file.chunkCount - 1 ? file.chunkSize : file.size - index * file.chunkSize;
}

// A failure of the link (reset, refused, cut, time-out), as opposed to an
// answer of the server or a local fault.
bool isTransientTransportError(const std::exception_ptr& error);

// 403 or 404 from the cloud, else none.
std::optional<int> notFoundOrForbidden(const std::exception_ptr& error);

// The sizes a state declares bound what a receive writes, so they are
// checked before any file is created.
void checkReceivableState(const CloudTransferState& state);

// Reads one chunk of a file (from disk, or from its bytes in memory) into
// `out`; StateError when the file is shorter than its size.
void readChunkInto(const QString& path, const std::optional<QByteArray>& bytes, qint64 offset, qint64 length,
                   char* out);

// Opens a fresh hidden part file in the receive folder for a file being
// received; StateError when none can be made.
void openReceivePart(QFile& file, const QString& folder);

// Writes plain bytes in full; StateError with the file's text otherwise.
void writeAll(QFile& file, const char* data, qint64 length);

}  // namespace kovra::cloud_detail
