#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "models/discovery_message.h"
#include "models/outgoing_file.h"
#include "models/transfer_progress.h"
#include "os/file_io.h"
#include "services/lan/lan_identity.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/worker_queue.h"

class QFile;

namespace kovra {

namespace crypto {
class AesGcmContext;
}

class IdentityService;

inline constexpr int kLanParallelUploads = 3;
inline constexpr qint64 kLanBlockSize = 131'072;
inline constexpr int kLanConnectTimeoutMs = 10'000;
inline constexpr int kLanAcceptWaitMs = 300'000;
inline constexpr int kLanDoneWaitMs = 5'000;
// After the last byte of a file the receiver only has to close the file; a
// receiver silent this long is not coming back.
inline constexpr int kLanUploadAnswerWaitMs = 60'000;
inline constexpr int kLanUploadStallMs = 60'000;
// Sealed blocks made ahead of the socket, per file.
inline constexpr qint64 kLanSealAheadBytes = 4 * 1024 * 1024;
// Files up to this size are read and sealed on the event loop between their
// writes: handing them to a worker cost more than the sealing itself.
inline constexpr qint64 kLanInlineFileBytes = 4 * kLanBlockSize;

class LanTransferCancelled : public KovraException {
public:
    LanTransferCancelled() : KovraException(QStringLiteral("LAN v2 transfer cancelled")) {}
};

class LanTransferDeclined : public KovraException {
public:
    LanTransferDeclined(QString peerName, int statusCode)
        : KovraException(
              QStringLiteral("%1 declined the transfer request (%2)").arg(peerName).arg(statusCode)),
          peerName(std::move(peerName)),
          statusCode(statusCode) {}
    QString peerName;
    int statusCode;
};

using LanSendProgress = TransferProgressReport;

struct LanTransferOptions {
    int connectTimeoutMs = kLanConnectTimeoutMs;
    int acceptWaitMs = kLanAcceptWaitMs;
    int doneWaitMs = kLanDoneWaitMs;
    int uploadAnswerWaitMs = kLanUploadAnswerWaitMs;
    int uploadStallMs = kLanUploadStallMs;
    // Held from the start of a send to its end, whichever way it ends; a
    // Wakelock hold when not set.
    std::function<std::shared_ptr<void>()> acquireKeepAwake;
};

// Sends one batch of files to a discovered device over the local transfer
// protocol. Keeps no state between sends.
class LanTransferService {
public:
    explicit LanTransferService(const Clock& clock = Clock::system(), LanTransferOptions options = {});

    using CancelTest = std::function<bool()>;
    using ProgressCallback = std::function<void(const LanSendProgress&)>;

    // Returns the batch's average rate in bits per second, measured from the
    // peer's acceptance to the end of the uploads.
    QCoro::Task<double> send(DiscoveredDevice device, std::vector<OutgoingFile> files, CancelTest isCancelled,
                             std::function<void()> onAccepted, ProgressCallback onProgress,
                             LanIdentity& identity, QString deviceName);
    QCoro::Task<double> send(DiscoveredDevice device, std::vector<OutgoingFile> files, CancelTest isCancelled,
                             std::function<void()> onAccepted, ProgressCallback onProgress,
                             IdentityService& identity, QString deviceName);

    // One block ready for the socket, framed in place (see HttpClient::writeFramedBody).
    struct SealedBlock {
        QByteArray frame;
        qint64 plainSize = 0;
    };

    // Reads up to `readSize` bytes of `file` into `frame` (resized to fit),
    // seals and frames them in place; returns their plain size, 0 at the end
    // of the file, -1 with os::lastError() set when the read failed.
    // `frame`'s memory is reused when it is not shared.
    static qint64 sealNextBlock(os::File file, qint64 readSize, crypto::AesGcmContext& gcm,
                                QByteArray& frame);

private:
    struct Batch;
    struct Lane;
    // Runs on a transfer worker.
    static void _sealBlocks(WorkerQueue<SealedBlock>::WorkerEnd out, os::File file, const QString& path,
                            const QByteArray& fileKey);
    QCoro::Task<void> _requestAccept(const DiscoveredDevice& device, const std::vector<OutgoingFile>& files,
                                     qint64 totalBytes, const CancelTest& isCancelled, LanIdentity& identity,
                                     const QString& deviceName);
    QCoro::Task<void> _worker(std::shared_ptr<Batch> batch);
    QCoro::Task<void> _uploadFile(std::shared_ptr<Batch> batch, size_t index, Lane& lane);
    QCoro::Task<void> _endBatch(const DiscoveredDevice& device, const QString& senderId);
    QCoro::Task<double> _sendBatch(DiscoveredDevice device, std::vector<OutgoingFile> files,
                                   CancelTest isCancelled, std::function<void()> onAccepted,
                                   ProgressCallback onProgress, LanIdentity& identity, QString deviceName);
    void _report(Batch& batch, size_t index, bool forced);

    const Clock& _clock;
    LanTransferOptions _options;
    // A receiver keeps one batch per sender: a batch's end would close the
    // next one's session had it already been accepted, so batches to one
    // receiver go one after another.
    KeyedSerial<QString> _batches;
};

}  // namespace kovra
