#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "models/cloud_records.h"
#include "models/outgoing_file.h"
#include "models/transfer_progress.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_manifest.h"
#include "services/cloud/envelope_send.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/errors.h"

namespace kovra {

class IdentityService;
class TransferRateMeter;

// The user cancelled; callers treat it as a cancel, never as a failure.
class CloudTransferCancelled : public KovraException {
public:
    CloudTransferCancelled() : KovraException(QStringLiteral("Cloud transfer cancelled")) {}
};

// This device no longer holds the ephemeral private key the sender used.
class CloudTransferKeyExpired : public KovraException {
public:
    explicit CloudTransferKeyExpired(QString transferId)
        : KovraException(QStringLiteral("CloudTransferKeyExpired(") + transferId + QStringLiteral(")")),
          _transferId(std::move(transferId)) {}
    const QString& transferId() const { return _transferId; }

private:
    QString _transferId;
};

struct CloudReceiveResult {
    QStringList savedPaths;     // in the order the files were completed
    QStringList exportedPaths;  // always empty on this platform
    double throughputBps = 0;
};

using CloudTransferProgressReport = TransferProgressReport;

using CloudCancelTest = std::function<bool()>;
using CloudProgressCallback = std::function<void(const CloudTransferProgressReport&)>;
// Full path, the name as sent, exported (always false here).
using CloudFileSavedCallback = std::function<void(const QString&, const QString&, bool)>;
// A newer state of the transfer than the one the caller passed in.
using CloudStateCallback = std::function<void(const CloudTransferState&)>;

inline constexpr qint64 kCloudChunkSize = 1'048'576;
inline constexpr int kCloudParallelFiles = 3;
inline constexpr int kCloudParallelChunksPerFile = 3;
inline constexpr qint64 kCloudChunkWaitFirstMs = 500;
inline constexpr qint64 kCloudChunkWaitDoubleBelowMs = 15'000;
inline constexpr qint64 kCloudChunkWaitMaxMs = 30'000;
inline constexpr quint32 kCloudWaitJitterBoundMs = 250;  // 0..249 ms
// The wait while the sender is seen uploading, and its own smaller jitter.
inline constexpr qint64 kCloudChunkWaitLiveMs = 150;
inline constexpr quint32 kCloudLiveWaitJitterBoundMs = 50;
inline constexpr qint64 kCloudStateRetryMs = 1000;
inline constexpr int kCloudStateRetries = 3;
inline constexpr int kCloudChunkNotFoundLimit = 2;  // the third 404 of one wait is raised
inline constexpr qint64 kCloudClaimWaitFirstMs = 1000;
inline constexpr qint64 kCloudClaimWaitMaxMs = 30'000;
inline constexpr qint64 kCloudFlushEveryBytes = 10 * 1024 * 1024;
// Downloaded chunks waiting for the worker that writes them, per file.
inline constexpr qint64 kCloudWriteBehindBytes = 8 * 1024 * 1024;
// A state with more files than this is refused: the client itself sends at
// most 20 per batch, and each file is created on disk.
inline constexpr int kCloudMaxFilesPerTransfer = 1000;

inline constexpr char kCloudNotCreatedText[] = "Encrypted cloud transfer was not created";
inline constexpr char kCloudNotClaimedText[] = "Encrypted cloud transfer has not been claimed";
inline constexpr char kCloudMissingReceiverKeyText[] = "Encrypted cloud transfer is missing receiver key";
inline constexpr char kCloudNotEncryptedText[] = "Cloud transfer is not end-to-end encrypted";
// A chunk whose length is not the one its file's plan gives for its index.
inline constexpr char kCloudChunkLengthText[] = "Cloud chunk has the wrong length";
// The sender said it was done, and a chunk the plan names never came.
inline constexpr char kCloudChunksMissingText[] = "Cloud transfer was completed with chunks missing";

// The per-transfer file key: HKDF-SHA-256, empty salt, the X25519 secret,
// info "kovra-cloud-transfer:" + transfer id.
QByteArray deriveCloudFileKey(const QByteArray& sharedSecret, const QString& transferId);
// nonce(12) || ciphertext || tag(16), no associated data.
QByteArray encryptCloudChunk(const QByteArray& plain, const QByteArray& key);
// Raises CryptoException for a chunk shorter than 28 bytes or a wrong tag.
QByteArray decryptCloudChunk(const QByteArray& chunk, const QByteArray& key);
bool isEncryptedTransfer(const CloudTransferState& state);
// One entry per outgoing file, in order, with fresh ids.
QList<CloudTransferFile> cloudFilePlan(const QList<OutgoingFile>& files);
// The chunks of a file: size / chunkSize rounded up, at least 1. For a size
// from 0 and a chunk size from 1; no size is large enough to overflow it.
qint64 cloudChunkCount(qint64 size, qint64 chunkSize);

// The wait before the next state poll of a chunk wait, without jitter.
qint64 nextChunkWaitMs(qint64 delayMs);
// The wait before the next state poll of a claim wait, without jitter: half
// as long again, rounded half away from zero, at most 30 s.
qint64 nextClaimWaitMs(qint64 delayMs);

// What a user is told about a failed cloud transfer, before it is put into
// words (the catalogue does that; see flows/cloud_failure_messages.h).
struct CloudFailureReason {
    enum class Kind {
        receiverNotInCloud,  // send: 404 whose body names the receiver as not registered
        unauthorized,        // 401 or 403
        notAvailable,        // receive: 404
        expired,             // receive: 410
        keyUnavailable,      // receive: this device lost the key the sender used
        failedWithStatus,    // any other cloud answer
        failed,              // anything that is not a cloud answer
    };
    Kind kind = Kind::failed;
    int status = 0;

    bool operator==(const CloudFailureReason&) const = default;
};
CloudFailureReason cloudSendFailureReason(const std::exception& error);
CloudFailureReason cloudReceiveFailureReason(const std::exception& error);

// The English text of a failed send, for logs and callers without a catalogue.
QString cloudSendFailureText(const std::exception& error, const QString& receiverName);

// Moves the files of one cloud transfer between this device and the cloud,
// sealing every chunk end to end. Keeps no state between calls.
class CloudTransferService {
public:
    // Non-cryptographic source of the wait jitter: a value in [0, bound).
    using JitterSource = std::function<quint32(quint32 bound)>;

    explicit CloudTransferService(const Clock& clock = Clock::system(), Sleeper& sleeper = Sleeper::system(),
                                  JitterSource jitter = {});

    // Creates a transfer to `receiverId` and uploads the files; returns the
    // throughput in bits per second. A receiver record the service adds must
    // hold the key the files are sealed for, and name `receiverIdentity` when
    // one is given (see checkReceiverRecord); else nothing is uploaded.
    QCoro::Task<double> send(CloudApiService& api, QList<OutgoingFile> files, IdentityService& identity,
                             CloudCancelTest isCancelled, std::function<void()> onCreated,
                             CloudProgressCallback onProgress, QString receiverId, ActorProvider actor,
                             std::optional<QString> receiverIdentity = std::nullopt);

    // The parallel upload of a created transfer. With cancelOnFailure false a
    // failure leaves the transfer on the server as it is: the caller either
    // uploads it again or cancels it itself, once.
    QCoro::Task<double> uploadTransfer(CloudApiService& api, QList<OutgoingFile> files,
                                       IdentityService& identity, CloudCancelTest isCancelled,
                                       CloudProgressCallback onProgress, ActorProvider actor,
                                       CloudTransferState created, bool cancelOnFailure = true);

    // Downloads a device transfer into `folder` while the sender may still be
    // uploading it; completes it on success. A sender record the service
    // adds must verify, and name `senderIdentity` when one is given (see
    // checkSenderRecord), before any key is derived.
    QCoro::Task<CloudReceiveResult> receive(CloudApiService& api, IdentityService& identity,
                                            CloudCancelTest isCancelled, CloudFileSavedCallback onSaved,
                                            CloudProgressCallback onProgress, ActorProvider actor,
                                            QString transferId, QString folder,
                                            std::optional<QString> senderIdentity = std::nullopt);

    // Waits until the chunk is on the server and downloads it (decrypted
    // with the key when one is given). `state` is the caller's current state,
    // replaced whenever the wait fetches a newer one.
    enum class Route { device, envelope };
    QCoro::Task<QByteArray> downloadChunkWhenReady(CloudApiService& api, Route route, qint64 chunkIndex,
                                                   CloudTransferFile file, CloudCancelTest isCancelled,
                                                   std::shared_ptr<CloudTransferState> state,
                                                   ActorProvider actor, std::optional<QByteArray> key);

    // ---- Transfers by code

    // Announces the files to the cloud without a receiver; the session's
    // code is what the sender shows. Nothing is uploaded yet.
    QCoro::Task<CloudStrangerTransferSession> createStrangerTransfer(CloudApiService& api,
                                                                     QList<OutgoingFile> files,
                                                                     ActorProvider actor);

    // Waits until someone claims the created transfer (a newer state goes to
    // onState), then uploads it as uploadTransfer does and returns the
    // throughput in bits per second. No failure ends the transfer on the
    // server: after one of the link the caller may call again with the same
    // created state, and after any other it cancels the transfer itself.
    QCoro::Task<double> uploadCreatedTransfer(CloudApiService& api, QList<OutgoingFile> files,
                                              IdentityService& identity, CloudCancelTest isCancelled,
                                              CloudStateCallback onState, CloudProgressCallback onProgress,
                                              ActorProvider actor, CloudTransferState created);

    // ---- Envelope transfers

    // One content key for every recipient, one chunk request at a time. A
    // recipient without a usable prekey fails the send before anything is
    // created; a failure after the create cancels the transfer on the server.
    // Every chunk is sealed once ahead, so the block carries a signed
    // manifest of the sealed chunks (see cloud_manifest.h).
    QCoro::Task<void> sendEnvelope(CloudApiService& api, QList<OutgoingFile> files, IdentityService& identity,
                                   CloudCancelTest isCancelled, CloudStateCallback onCreated,
                                   CloudProgressCallback onProgress, QList<EnvelopeRecipientRef> recipients,
                                   ActorProvider actor);

    // Downloads an envelope transfer into `folder` one file at a time and
    // completes it for this device. Files finished before a failure stay.
    // The sender is checked as receive() does; a manifest in the block is
    // verified before the first download and every chunk checked against it.
    QCoro::Task<CloudReceiveResult> receiveEnvelope(CloudApiService& api, IdentityService& identity,
                                                    CloudCancelTest isCancelled,
                                                    CloudProgressCallback onProgress, ActorProvider actor,
                                                    QString transferId, QString folder,
                                                    std::optional<QString> senderIdentity = std::nullopt);

    QCoro::Task<void> sleepWithCancel(qint64 ms, CloudCancelTest isCancelled);
    static void throwIfCancelled(const CloudCancelTest& isCancelled);
    static QCoro::Task<void> cancelTransferBestEffort(CloudApiService& api, ActorProvider actor,
                                                      QString transferId);

private:
    struct UploadRun;
    struct ReceiveRun;

    QCoro::Task<QByteArray> _fileKeyForUpload(IdentityService& identity, const CloudTransferState& state);
    QCoro::Task<std::optional<QByteArray>> _fileKeyForReceive(IdentityService& identity,
                                                              const CloudTransferState& state);
    QCoro::Task<CloudTransferState> _waitForEncryptedTransferClaim(CloudApiService& api,
                                                                   CloudCancelTest isCancelled,
                                                                   ActorProvider actor,
                                                                   CloudTransferState state);
    static QCoro::Task<void> _cancelEnvelopeBestEffort(CloudApiService& api, ActorProvider actor,
                                                       QString transferId);
    // Seals every chunk once ahead and signs the manifest into the content's
    // block; none when the transfer is too large to carry one.
    QCoro::Task<std::optional<SealedChunkPlan>> _signManifest(IdentityService& identity,
                                                              CloudCancelTest isCancelled,
                                                              QList<OutgoingFile> files,
                                                              QList<CloudTransferFile> plan,
                                                              EnvelopeContent& content);
    QCoro::Task<void> _uploadEnvelopeFiles(CloudApiService& api, QList<OutgoingFile> files,
                                           CloudCancelTest isCancelled, CloudProgressCallback onProgress,
                                           ActorProvider actor, CloudTransferState created,
                                           QByteArray contentKey, std::optional<SealedChunkPlan> sealed);
    QCoro::Task<void> _uploadFileWorker(std::shared_ptr<UploadRun> run);
    QCoro::Task<void> _uploadChunkWorker(std::shared_ptr<UploadRun> run, int fileIndex);
    // 403 and 404 are retried a few times: a transfer may be announced a
    // moment before it can be read. A device-route 403 for a transfer that
    // the envelope routes hold is raised at once.
    QCoro::Task<CloudTransferState> _fetchFirstState(CloudApiService& api, Route route, ActorProvider actor,
                                                     QString transferId, CloudCancelTest isCancelled);
    // Replaces the held state with a fresh one. The waits of one receive
    // share a fetch already under way, and so its one parse of the answer.
    QCoro::Task<void> _refreshState(CloudApiService& api, Route route,
                                    std::shared_ptr<CloudTransferState> state, ActorProvider actor,
                                    CloudCancelCheck abandon);
    QCoro::Task<void> _receiveFileWorker(std::shared_ptr<ReceiveRun> run);
    QCoro::Task<void> _receiveFile(std::shared_ptr<ReceiveRun> run, int fileIndex);
    // Moves the complete files that may take their final names now.
    void _placeReceivedFiles(ReceiveRun& run);
    void _reportProgress(const CloudProgressCallback& onProgress, TransferRateMeter& meter,
                         const QString& fileName, qint64 filesDone, qint64 filesTotal, qint64 bytesDone,
                         qint64 bytesTotal, bool force);

    const Clock& _clock;
    Sleeper& _sleeper;
    JitterSource _jitter;
    // State fetches in flight, by the held state they refresh.
    KeyedSingleFlight<const CloudTransferState*, void> _stateFetches;
};

}  // namespace kovra
