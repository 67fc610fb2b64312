#pragma once

#include <QCoro/QCoroTask>
#include <QFile>
#include <memory>
#include <optional>

#include "models/cloud_records.h"
#include "utilities/worker_queue.h"

// What the cloud engines share between their translation units; not for
// callers of the engines.
namespace kovra::cloud_detail {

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
