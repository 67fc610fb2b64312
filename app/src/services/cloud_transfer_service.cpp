/*
 * Moves files through a cloud API as individually sealed chunks, in both directions. A send
 * creates the transfer, derives the file key from the receiver's key in the transfer state, and
 * has file workers start chunk workers that read, seal and upload. A receive fetches the state,
 * checks its chunk plan, derives the key, reserves names, then waits for chunks and appends them
 * in order. The coroutines of one run share a run object without a lock, so they must resume on
 * one thread; disk and cipher work goes to a transfer worker. The transfer is completed after its
 * files have all succeeded.
 */
#include "services/cloud_transfer_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QRandomGenerator>
#include <algorithm>
#include <exception>
#include <type_traits>

#include "services/cloud_transfer_detail.h"
#include "services/identity_service.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"
#include "utilities/logging.h"
#include "utilities/transfer_rate.h"
#include "utilities/worker_queue.h"

namespace kovra {

using cloud_detail::checkReceivableState;
using cloud_detail::expectedPlainLength;
using cloud_detail::isTransientTransportError;
using cloud_detail::notFoundOrForbidden;
using cloud_detail::onTransferWorker;

namespace {

// Part of the key derivation input, so sender and receiver must use the same text. Changing it
// makes chunks sealed with the old label impossible to open.
constexpr char kFileKeyLabel[] = "kovra-cloud-transfer:";
constexpr int kFileIdRandomBytes = 12;

// Opens a sealed chunk in place and writes its plain bytes; the plain length
// must be the one the plan gives for this index.
void writeChunk(QFile& file, crypto::AesGcmContext* context, QByteArray& chunk, qint64 expected) {
    const char* plain = chunk.constData();
    qint64 length = chunk.size();
    if (context) {
        // Checked before the pointer arithmetic below, which needs room for a nonce and a tag. A
        // chunk of exactly that size is valid and holds zero plain bytes.
        if (chunk.size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) {
            throw CryptoException(QStringLiteral("Cloud chunk is too short"));
        }
        // The non-const data() detaches a shared buffer, so opening in place does not alter bytes
        // held by another QByteArray.
        char* data = chunk.data();
        length = chunk.size() - kCloudChunkSealOverhead;
        // The length is compared before the cipher runs, so a chunk of the wrong size costs no
        // decryption and nothing of it reaches the file.
        if (length != expected) {
            throw FormatException(QStringLiteral("Cloud chunk has the wrong length"));
        }
        char* body = data + crypto::kGcmNonceSize;
        // Layout is nonce, ciphertext, tag. The input starts after the nonce and includes the tag,
        // and the plain bytes overwrite the ciphertext at the same address.
        context->open(data, body, length + crypto::kGcmTagSize, body);
        plain = body;
    } else if (length != expected) {
        throw FormatException(QStringLiteral("Cloud chunk has the wrong length"));
    }
    cloud_detail::writeAll(file, plain, length);
}

}  // namespace

// ---- Helpers shared with the code and envelope transfers -------------------

namespace cloud_detail {

// Sorts an error by rethrowing it, because an exception_ptr cannot be inspected directly. The
// pointer must not be null. Callers retry on true and give up on false.
bool isTransientTransportError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SocketException&) {
        return true;
    } catch (const HttpClientException&) {
        return true;
    } catch (const TimeoutException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Returns the status itself so that callers can treat both codes alike or pick out one. An empty
// result compares unequal to any number, so comparing it with 404 needs no check first.
std::optional<int> notFoundOrForbidden(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudApiException& e) {
        if (e.statusCode() == 403 || e.statusCode() == 404) {
            return e.statusCode();
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Run on the fetched state before any name is reserved or chunk requested, because the sizes and
// counts in it drive the download loop and the expected length of each chunk.
void checkReceivableState(const CloudTransferState& state) {
    if (state.files.size() > kCloudMaxFilesPerTransfer) {
        throw FormatException(QStringLiteral("Cloud transfer has too many files"));
    }
    for (const CloudTransferFile& f : state.files) {
        // The order matters: chunkSize is known to be positive before it is used as a divisor. The
        // count is the size divided by chunkSize, rounded up, with a minimum of one. Size 10 with
        // chunks of 4 gives 13 / 4 = 3; size 0 gives 3 / 4 = 0, raised to 1, so an empty file
        // still has one chunk.
        const bool sizesOk = f.size >= 0 && f.chunkSize > 0 && f.chunkSize <= kCloudMaxChunkSize &&
                             f.chunkCount == std::max<qint64>(1, (f.size + f.chunkSize - 1) / f.chunkSize);
        if (!sizesOk) {
            throw FormatException(QStringLiteral("Cloud transfer file has an invalid chunk plan"));
        }
    }
}

// Fills out with exactly length bytes or throws. A non-empty path wins over in-memory bytes. The
// file is opened anew for each call, so parallel chunk jobs share no file position.
void readChunkInto(const QString& path, const std::optional<QByteArray>& bytes, qint64 offset, qint64 length,
                   char* out) {
    if (path.isEmpty() && !bytes) {
        throw StateError(QStringLiteral("File bytes are not available on this platform"));
    }
    if (path.isEmpty()) {
        if (offset + length > bytes->size()) {
            throw StateError(QStringLiteral("File is shorter than its size"));
        }
        std::copy_n(bytes->constData() + offset, length, out);
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
        throw StateError(file.errorString());
    }
    qint64 got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the range is full.
    // Zero means the file ended early, for instance because it shrank after its size was taken; no
    // system error text exists for that case.
    while (got < length) {
        const qint64 n = file.read(out + got, length - got);
        if (n <= 0) {
            throw StateError(n < 0 ? file.errorString() : QStringLiteral("File is shorter than its size"));
        }
        got += n;
    }
}

// Success here means that QFile accepted the bytes, perhaps only into its buffer. A full disk may
// not show until a flush or close, so callers must check those as well.
void writeAll(QFile& file, const char* data, qint64 length) {
    if (file.write(data, length) != length) {
        throw StateError(file.errorString());
    }
}

}  // namespace cloud_detail

// ---- Free helpers ---------------------------------------------------------

QByteArray deriveCloudFileKey(const QByteArray& sharedSecret, const QString& transferId) {
    // The transfer id is mixed in, so two transfers with the same shared secret still get
    // different keys. Both sides must pass the identical id.
    return crypto::hkdfSha256(sharedSecret, {}, (QLatin1String(kFileKeyLabel) + transferId).toUtf8(),
                              crypto::kKeySize);
}

// Returns nonce, ciphertext and tag in one buffer, which is the layout decryptCloudChunk and
// writeChunk expect.
QByteArray encryptCloudChunk(const QByteArray& plain, const QByteArray& key) {
    // The buffer can stay uninitialized because the nonce, the plain bytes and the tag together
    // cover all of it.
    QByteArray out(plain.size() + kCloudChunkSealOverhead, Qt::Uninitialized);
    // The chunks of a transfer share one key, and GCM loses its protection if a nonce repeats
    // under a key, so a fresh random nonce is drawn per chunk.
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceSize);
    std::copy(nonce.cbegin(), nonce.cend(), out.begin());
    std::copy(plain.cbegin(), plain.cend(), out.begin() + crypto::kGcmNonceSize);
    crypto::aesGcmSealInPlace(key, nonce, out.data() + crypto::kGcmNonceSize, plain.size());
    return out;
}

QByteArray decryptCloudChunk(const QByteArray& chunk, const QByteArray& key) {
    if (chunk.size() < kCloudChunkSealOverhead) {
        throw CryptoException(QStringLiteral("Cloud chunk is too short"));
    }
    // The second part keeps the tag at its end, since opening needs it to authenticate the chunk.
    return crypto::aesGcmOpen(key, chunk.left(crypto::kGcmNonceSize), chunk.mid(crypto::kGcmNonceSize));
}

// False both when the state has no encryption block and when it names another mode. Once this
// returns true, callers may dereference state.encryption.
bool isEncryptedTransfer(const CloudTransferState& state) {
    return state.encryption && state.encryption->mode == QLatin1String(kEncryptionModeX25519);
}

// Keeps the order of the input, which uploadTransfer relies on when it pairs files with planned
// entries by index.
QList<CloudTransferFile> cloudFilePlan(const QList<OutgoingFile>& files) {
    QList<CloudTransferFile> plan;
    plan.reserve(files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const OutgoingFile& f = files[i];
        // The index makes ids differ within a transfer, and 12 random bytes add 16 characters of
        // base64url. The chunk count must follow the same formula that uploadTransfer and
        // checkReceivableState verify, including one chunk for an empty file.
        plan.append(CloudTransferFile{
            QStringLiteral("file-%1-").arg(i) + base64UrlNoPadding(crypto::randomBytes(kFileIdRandomBytes)),
            f.name, f.size, kCloudChunkSize,
            std::max<qint64>(1, (f.size + kCloudChunkSize - 1) / kCloudChunkSize)});
    }
    return plan;
}

// Doubles the wait until it reaches the threshold, then jumps to the fixed maximum and stays
// there.
qint64 nextChunkWaitMs(qint64 delayMs) {
    return delayMs < kCloudChunkWaitDoubleBelowMs ? delayMs * 2 : kCloudChunkWaitMaxMs;
}

qint64 nextClaimWaitMs(qint64 delayMs) {
    // delay × 1.5 with halves rounded up, which is away from zero here.
    return std::min<qint64>((delayMs * 3 + 1) / 2, kCloudClaimWaitMaxMs);
}

// Depends on the dynamic type, so pass the caught exception by reference; a copy sliced to
// std::exception would always come out as plain failed.
CloudFailureReason cloudSendFailureReason(const std::exception& error) {
    using Kind = CloudFailureReason::Kind;
    auto* api = dynamic_cast<const CloudApiException*>(&error);
    if (!api) {
        return {Kind::failed, 0};
    }
    const int status = api->statusCode();
    // A 404 has several possible causes, so the reply body decides, compared without regard to
    // case. Any other 404 falls through to failedWithStatus.
    if (status == 404 && api->body().toLower().contains(QLatin1String("receiver not registered"))) {
        return {Kind::receiverNotInCloud, status};
    }
    if (status == 401 || status == 403) {
        return {Kind::unauthorized, status};
    }
    return {Kind::failedWithStatus, status};
}

CloudFailureReason cloudReceiveFailureReason(const std::exception& error) {
    using Kind = CloudFailureReason::Kind;
    // Tested first because this error carries no HTTP status and would otherwise end up as a plain
    // failure.
    if (dynamic_cast<const CloudTransferKeyExpired*>(&error)) {
        return {Kind::keyUnavailable, 0};
    }
    auto* api = dynamic_cast<const CloudApiException*>(&error);
    if (!api) {
        return {Kind::failed, 0};
    }
    switch (const int status = api->statusCode()) {
        case 401:
        case 403:
            return {Kind::unauthorized, status};
        case 404:
            return {Kind::notAvailable, status};
        case 410:
            return {Kind::expired, status};
        default:
            return {Kind::failedWithStatus, status};
    }
}

QString cloudSendFailureText(const std::exception& error, const QString& receiverName) {
    const CloudFailureReason reason = cloudSendFailureReason(error);
    switch (reason.kind) {
        case CloudFailureReason::Kind::receiverNotInCloud:
            return receiverName + QStringLiteral(" is not available in Cloud Mode right now.");
        case CloudFailureReason::Kind::unauthorized:
            return QStringLiteral("Cloud transfer authorization failed.");
        case CloudFailureReason::Kind::failedWithStatus:
            return QStringLiteral("Cloud transfer failed (%1).").arg(reason.status);
        // Reached for the failed kind, which has no status to show, so the exception's own text is
        // used.
        default:
            return errorText(error);
    }
}

// ---- Service --------------------------------------------------------------

CloudTransferService::CloudTransferService(const Clock& clock, Sleeper& sleeper, JitterSource jitter)
    : _clock(clock), _sleeper(sleeper), _jitter(std::move(jitter)) {
    // Tests can pass a fixed source. The default yields 0 up to but not including the bound.
    if (!_jitter) {
        _jitter = [](quint32 bound) { return QRandomGenerator::global()->bounded(bound); };
    }
}

// An empty test means the operation cannot be cancelled.
void CloudTransferService::throwIfCancelled(const CloudCancelTest& isCancelled) {
    if (isCancelled && isCancelled()) {
        throw CloudTransferCancelled();
    }
}

// Turns the sleeper's false result into the cancel exception, so a cancelled wait unwinds through
// the same path as other cancels.
QCoro::Task<void> CloudTransferService::sleepWithCancel(qint64 ms, CloudCancelTest isCancelled) {
    QCoro::Task<bool> sleeping = cancellableSleep(_sleeper, ms, std::move(isCancelled));
    if (!co_await std::move(sleeping)) {
        throw CloudTransferCancelled();
    }
}

// Swallows and logs standard exceptions, because callers use it while another error is pending and
// that error is the one to report.
QCoro::Task<void> CloudTransferService::cancelTransferBestEffort(CloudApiService& api, ActorProvider actor,
                                                                 QString transferId) {
    try {
        QCoro::Task<void> cancelling = api.cancelTransfer(std::move(actor), transferId);
        co_await std::move(cancelling);
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("CloudTransferService: _cancelTransferBestEffort: transferId=%1 error=%2")
                   .arg(transferId, errorText(e)));
    }
}

void CloudTransferService::_reportProgress(const CloudProgressCallback& onProgress, TransferRateMeter& meter,
                                           const QString& fileName, qint64 filesDone, qint64 filesTotal,
                                           qint64 bytesDone, qint64 bytesTotal, bool force) {
    // The meter is sampled first, even without a callback, since uploadTransfer reads its average
    // rate at the end. Swapping the two tests would leave the meter without samples in silent
    // sends.
    if (!meter.sample(bytesDone, force) || !onProgress) {
        return;
    }
    onProgress(
        CloudTransferProgressReport{fileName, filesDone, filesTotal, bytesDone, bytesTotal, meter.rateBps()});
}

// ---- Send -----------------------------------------------------------------

struct CloudTransferService::UploadRun {
    // State shared by the file and chunk workers of one upload. The vectors and the file lists are
    // parallel, indexed by file. Workers claim work by advancing nextFile and nextChunk with no
    // suspension between test and increment, so no file or chunk is taken twice.
    CloudApiService* api;
    QList<OutgoingFile> files;
    CloudTransferState state;
    QByteArray key;
    CloudCancelTest isCancelled;
    CloudProgressCallback onProgress;
    ActorProvider actor;
    std::unique_ptr<TransferRateMeter> meter;
    qint64 totalBytes = 0;
    qint64 bytesDone = 0;
    qint64 filesDone = 0;
    int nextFile = 0;
    std::vector<int> nextChunk;
    std::vector<qint64> chunksDone;
    // The first real error of any worker. Setting it makes stopped() true, which brings the other
    // workers to a halt.
    std::exception_ptr failure;

    // Both reasons to stop lead to the same CloudTransferCancelled. uploadTransfer later prefers
    // the stored failure, so the caller still sees the real cause.
    bool stopped() const { return failure || (isCancelled && isCancelled()); }
    void throwIfStopped() const {
        if (stopped()) {
            throw CloudTransferCancelled();
        }
    }
};

// Creates the transfer and hands it to uploadTransfer. An error from the creation itself passes
// straight through, as there is no transfer to cancel yet.
QCoro::Task<double> CloudTransferService::send(CloudApiService& api, QList<OutgoingFile> files,
                                               IdentityService& identity, CloudCancelTest isCancelled,
                                               std::function<void()> onCreated,
                                               CloudProgressCallback onProgress, QString receiverId,
                                               ActorProvider actor) {
    xPrint(QStringLiteral("CloudTransferService: send: receiverId=%1 files=%2")
               .arg(receiverId)
               .arg(files.size()));
    QCoro::Task<CloudTransferState> creating = api.createTransfer(cloudFilePlan(files), receiverId, actor);
    CloudTransferState created = co_await std::move(creating);
    // The transfer now exists remotely, so a cancel or a throwing callback must also cancel it
    // there. The exception is carried out of the handler because co_await is not allowed inside a
    // catch block.
    std::exception_ptr early;
    try {
        throwIfCancelled(isCancelled);
        if (onCreated) {
            onCreated();
        }
    } catch (...) {
        early = std::current_exception();
    }
    if (early) {
        QCoro::Task<void> cancelling = cancelTransferBestEffort(api, actor, created.id);
        co_await std::move(cancelling);
        std::rethrow_exception(early);
    }
    QCoro::Task<double> uploading =
        uploadTransfer(api, std::move(files), identity, std::move(isCancelled), std::move(onProgress),
                       std::move(actor), std::move(created));
    co_return co_await std::move(uploading);
}

// Derives the key from the receiver's public part in the state. It is absent until a receiver has
// claimed the transfer, and uploading stops with an error rather than sending unsealed data.
QCoro::Task<QByteArray> CloudTransferService::_fileKeyForUpload(IdentityService& identity,
                                                                const CloudTransferState& state) {
    if (!isEncryptedTransfer(state)) {
        throw StateError(QString::fromLatin1(kCloudNotCreatedText));
    }
    const std::optional<QString>& receiverKey = state.encryption->receiverEphemeral;
    if (!receiverKey || receiverKey->isEmpty()) {
        throw StateError(QString::fromLatin1(kCloudNotClaimedText));
    }
    QCoro::Task<QByteArray> deriving = identity.deriveWanSharedSecret(*receiverKey);
    const QByteArray secret = co_await std::move(deriving);
    co_return deriveCloudFileKey(secret, state.id);
}

// Uploads the files of an already created transfer and returns the average rate. files and
// created.files must match in order, size and chunk count.
QCoro::Task<double> CloudTransferService::uploadTransfer(
    CloudApiService& api, QList<OutgoingFile> files, IdentityService& identity, CloudCancelTest isCancelled,
    CloudProgressCallback onProgress, ActorProvider actor, CloudTransferState created, bool cancelOnFailure) {
    auto run = std::make_shared<UploadRun>();
    run->api = &api;
    run->isCancelled = std::move(isCancelled);
    run->onProgress = std::move(onProgress);
    run->actor = actor;
    // Copied now because created is moved into the run below, while the id is still needed to
    // cancel or complete.
    const QString transferId = created.id;
    std::exception_ptr failure;
    try {
        for (const OutgoingFile& f : files) {
            run->totalBytes += f.size;
        }
        run->files = std::move(files);
        QCoro::Task<QByteArray> keying = _fileKeyForUpload(identity, created);
        run->key = co_await std::move(keying);
        // Chunk lengths come from the files here and chunk counts from the
        // state, so the two must describe the same plan.
        bool samePlan = created.files.size() == run->files.size();
        for (qsizetype i = 0; samePlan && i < created.files.size(); ++i) {
            const CloudTransferFile& f = created.files[i];
            samePlan = f.size == run->files[i].size &&
                       f.chunkCount == std::max<qint64>(1, (f.size + kCloudChunkSize - 1) / kCloudChunkSize);
        }
        if (!samePlan) {
            throw StateError(QStringLiteral("Cloud transfer was created with another file plan"));
        }
        run->state = std::move(created);
        run->meter = std::make_unique<TransferRateMeter>(_clock);
        // Must be sized before the first worker is created: QCoro tasks start running when called,
        // so a worker uses these vectors before whenAll is reached.
        run->nextChunk.assign(run->files.size(), 0);
        run->chunksDone.assign(run->files.size(), 0);

        std::vector<QCoro::Task<void>> workers;
        const int count = std::min<int>(int(run->files.size()), kCloudParallelFiles);
        for (int i = 0; i < count; ++i) {
            workers.push_back(_uploadFileWorker(run));
        }
        try {
            QCoro::Task<void> all = whenAll(std::move(workers));
            co_await std::move(all);
        } catch (...) {
            // A failure recorded by a chunk worker is the cause; the exception that surfaces here
            // may be the cancel it triggered in a sibling. It is kept when nothing was recorded,
            // as with a cancel by the user.
            if (!run->failure) {
                run->failure = std::current_exception();
            }
        }
        if (run->failure) {
            std::rethrow_exception(run->failure);
        }
        throwIfCancelled(run->isCancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancel or an API error always cancels the remote transfer. Other errors, such as an
    // unreadable file, do so when cancelOnFailure is set, so a caller can keep the transfer for
    // another attempt.
    if (failure) {
        bool cancel = cancelOnFailure;
        try {
            std::rethrow_exception(failure);
        } catch (const CloudTransferCancelled&) {
            cancel = true;
        } catch (const CloudApiException&) {
            cancel = true;
        } catch (...) {
        }
        if (cancel) {
            QCoro::Task<void> cancelling = cancelTransferBestEffort(api, actor, transferId);
            co_await std::move(cancelling);
        }
        std::rethrow_exception(failure);
    }
    // Outside the try block above, so an error while completing reaches the caller without
    // cancelling the uploaded transfer.
    QCoro::Task<void> completing = api.completeTransfer(actor, transferId);
    co_await std::move(completing);
    co_return run->meter->averageBps(run->totalBytes);
}

// Takes files one after another until none are left. Several of these run side by side, so a large
// file does not hold up the rest.
QCoro::Task<void> CloudTransferService::_uploadFileWorker(std::shared_ptr<UploadRun> run) {
    while (true) {
        run->throwIfStopped();
        if (run->nextFile >= run->files.size()) {
            co_return;
        }
        const int fileIndex = run->nextFile++;
        const int chunks = int(run->state.files[fileIndex].chunkCount);
        std::vector<QCoro::Task<void>> workers;
        // No more workers than chunks are started; a file with a single chunk gets one worker.
        for (int i = 0; i < std::min(chunks, kCloudParallelChunksPerFile); ++i) {
            workers.push_back(_uploadChunkWorker(run, fileIndex));
        }
        QCoro::Task<void> all = whenAll(std::move(workers));
        co_await std::move(all);
    }
}

QCoro::Task<void> CloudTransferService::_uploadChunkWorker(std::shared_ptr<UploadRun> run, int fileIndex) {
    // These references stay valid across suspensions because this coroutine owns a share of run,
    // whose lists are not changed after the workers start.
    const CloudTransferFile& planned = run->state.files[fileIndex];
    const OutgoingFile& source = run->files[fileIndex];
    // The next chunk is read and sealed while the previous one is on the
    // wire, so the link never waits for the disk or the cipher. One sealed
    // chunk ahead per worker: memory stays bounded, and each worker still
    // has one request in flight.
    struct Ahead {
        qint64 index;
        QCoro::Task<QByteArray> sealing;
    };
    const auto takeNext = [&run, &planned, &source, fileIndex]() -> std::optional<Ahead> {
        if (run->stopped() || run->nextChunk[fileIndex] >= planned.chunkCount) {
            return std::nullopt;
        }
        const qint64 index = run->nextChunk[fileIndex]++;
        const qint64 offset = index * kCloudChunkSize;
        // The last chunk is shorter. With a chunk size of 4 and a file of 10, index 2 has offset 8
        // and length 2. An empty file gives length 0 and still sends a chunk made of nonce and
        // tag.
        const qint64 length = std::clamp<qint64>(source.size - offset, 0, kCloudChunkSize);
        // Everything is captured by value, because the job runs on another thread and must not
        // touch the run object.
        auto seal = [key = run->key, path = source.path, bytes = source.bytes, offset,
                     length]() -> QByteArray {
            // The file is read straight to its final place behind the nonce and sealed there, so
            // the plain bytes need no second buffer.
            QByteArray out(length + kCloudChunkSealOverhead, Qt::Uninitialized);
            char* body = out.data() + crypto::kGcmNonceSize;
            cloud_detail::readChunkInto(path, bytes, offset, length, body);
            const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceSize);
            std::copy(nonce.cbegin(), nonce.cend(), out.data());
            crypto::aesGcmSealInPlace(key, nonce, body, length);
            return out;
        };
        return Ahead{index, onTransferWorker(std::move(seal))};
    };

    std::optional<Ahead> ahead = takeNext();
    std::exception_ptr error;
    try {
        // takeNext also returns nothing when the run has stopped. Without this check a stopped
        // worker would look like one that had finished its work.
        run->throwIfStopped();
        while (ahead) {
            const qint64 index = ahead->index;
            const qint64 length =
                std::clamp<qint64>(source.size - index * kCloudChunkSize, 0, kCloudChunkSize);
            // Named first: g++ 12 destroys temporaries of a co_await
            // expression twice, which frees what the worker still uses.
            QCoro::Task<QByteArray> sealing = std::move(ahead->sealing);
            ahead.reset();
            QByteArray sealed = co_await std::move(sealing);
            run->throwIfStopped();
            // Claimed before the upload below starts, so the next chunk is sealed during the
            // request. From here until the next round, leaving the loop can leave a sealing job
            // behind.
            ahead = takeNext();
            // A cancel or another worker's failure abandons the request in flight.
            CloudCancelCheck abandon = [run] { run->throwIfStopped(); };
            QCoro::Task<void> upload = run->api->uploadChunk(std::move(sealed), index, planned.id, run->actor,
                                                             run->state.id, abandon);
            co_await std::move(upload);
            run->bytesDone += length;
            // Chunks of a file finish in any order, so completion is counted and not read from the
            // index. With three chunks finishing as 0, 2, 1, the third to finish marks the file
            // done, and that report is forced through.
            const bool fileDone = ++run->chunksDone[fileIndex] == planned.chunkCount;
            if (fileDone) {
                ++run->filesDone;
            }
            _reportProgress(run->onProgress, *run->meter, source.name, run->filesDone, run->files.size(),
                            run->bytesDone, run->totalBytes, fileDone);
            run->throwIfStopped();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Awaited even after an error, so this worker does not end while its job still has the source
    // file open. The result and any error of that job are dropped.
    if (ahead) {
        // A chunk sealed for nothing: its worker job still reads the file.
        try {
            QCoro::Task<QByteArray> sealing = std::move(ahead->sealing);
            co_await std::move(sealing);
        } catch (...) {
        }
    }
    if (!error) {
        co_return;
    }
    // A worker stopped by someone else's failure must not stand in for it.
    bool stoppedByOther = false;
    try {
        std::rethrow_exception(error);
    } catch (const CloudTransferCancelled&) {
        // CloudTransferCancelled with a failure already stored, or with the user's cancel set, is
        // a consequence and not a cause, so it is not recorded.
        stoppedByOther = run->failure != nullptr || (run->isCancelled && run->isCancelled());
    } catch (...) {
    }
    if (!run->failure && !stoppedByOther) {
        run->failure = error;
    }
    // Thrown on even when it was not recorded, so that whenAll in the callers sees that this
    // worker did not finish.
    std::rethrow_exception(error);
}

// ---- Receive --------------------------------------------------------------

struct CloudTransferService::ReceiveRun {
    // State shared by the file workers of one receive. files, finalPaths and settled are parallel
    // by index.
    CloudApiService* api;
    ActorProvider actor;
    QString transferId;
    CloudCancelTest isCancelled;
    CloudFileSavedCallback onSaved;
    CloudProgressCallback onProgress;
    // Replaced in place by whichever download refreshes it, so one fetch can tell several waiting
    // files about new chunks. Take file data from the files copy below, not by reference from
    // here.
    std::shared_ptr<CloudTransferState> state;
    QList<CloudTransferFile> files;  // as first fetched; the plan never changes
    std::optional<QByteArray> key;
    QStringList finalPaths;
    std::vector<bool> settled;  // saved, or removed after a failure
    QStringList savedPaths;
    std::unique_ptr<TransferRateMeter> meter;
    qint64 totalBytes = 0;
    qint64 bytesDone = 0;
    qint64 filesDone = 0;
    qint64 startMs = 0;
    qint64 lastChunkMs = 0;
    int nextFile = 0;
    std::exception_ptr failure;
};

QCoro::Task<CloudTransferState> CloudTransferService::_fetchFirstState(CloudApiService& api, Route route,
                                                                       ActorProvider actor,
                                                                       QString transferId,
                                                                       CloudCancelTest isCancelled) {
    // Retries a 403 or 404, which may pass once the transfer becomes visible; other errors end the
    // loop at once. The first try is not a retry, so there are at most kCloudStateRetries + 1
    // requests.
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr error;
        try {
            QCoro::Task<CloudTransferState> fetching = route == Route::envelope
                                                           ? api.getEnvelopeTransfer(actor, transferId)
                                                           : api.getTransfer(actor, transferId);
            co_return co_await std::move(fetching);
        } catch (...) {
            error = std::current_exception();
        }
        if (attempt >= kCloudStateRetries || !notFoundOrForbidden(error)) {
            std::rethrow_exception(error);
        }
        QCoro::Task<void> sleeping = sleepWithCancel(kCloudStateRetryMs, isCancelled);
        co_await std::move(sleeping);
    }
}

QCoro::Task<std::optional<QByteArray>> CloudTransferService::_fileKeyForReceive(
    IdentityService& identity, const CloudTransferState& state) {
    xPrint(QStringLiteral("CloudTransferService: _cloudFileKeyForReceive: transferId=") + state.id);
    // Plaintext would let anyone holding the route push unauthenticated
    // bytes into the receive folder, so only the sealed mode is taken.
    if (!isEncryptedTransfer(state)) {
        throw StateError(QString::fromLatin1(kCloudNotEncryptedText));
    }
    // Both public parts go into the derivation: the receiver's selects the local private key, and
    // the sender's completes the secret.
    const std::optional<QString>& receiverKey = state.encryption->receiverEphemeral;
    if (!receiverKey || receiverKey->isEmpty()) {
        throw StateError(QString::fromLatin1(kCloudMissingReceiverKeyText));
    }
    QCoro::Task<std::optional<QByteArray>> deriving =
        identity.deriveWanSharedSecretForReceiver(*receiverKey, state.encryption->senderEphemeral);
    const std::optional<QByteArray> secret = co_await std::move(deriving);
    // No secret means the private key for this transfer is no longer held. The dedicated exception
    // lets cloudReceiveFailureReason report keyUnavailable.
    if (!secret) {
        throw CloudTransferKeyExpired(state.id);
    }
    co_return deriveCloudFileKey(*secret, state.id);
}

// Receives all files or throws. On failure, files already saved stay in the folder and the remote
// transfer is not cancelled here.
QCoro::Task<CloudReceiveResult> CloudTransferService::receive(CloudApiService& api, IdentityService& identity,
                                                              CloudCancelTest isCancelled,
                                                              CloudFileSavedCallback onSaved,
                                                              CloudProgressCallback onProgress,
                                                              ActorProvider actor, QString transferId,
                                                              QString folder) {
    xPrint(
        QStringLiteral("CloudTransferService: receive: receiver=%1 transferId=%2 exportAndroidDownloads=true")
            .arg(identity.deviceId(), transferId));
    throwIfCancelled(isCancelled);
    auto run = std::make_shared<ReceiveRun>();
    run->api = &api;
    run->actor = actor;
    run->transferId = transferId;
    run->isCancelled = isCancelled;
    run->onSaved = std::move(onSaved);
    run->onProgress = std::move(onProgress);
    QCoro::Task<CloudTransferState> fetching =
        _fetchFirstState(api, Route::device, actor, transferId, isCancelled);
    run->state = std::make_shared<CloudTransferState>(co_await std::move(fetching));
    checkReceivableState(*run->state);
    QCoro::Task<std::optional<QByteArray>> keying = _fileKeyForReceive(identity, *run->state);
    run->key = co_await std::move(keying);
    run->files = run->state->files;

    if (!QDir().mkpath(folder)) {
        throw StateError(QStringLiteral("Could not create the receive folder"));
    }
    for (const CloudTransferFile& f : run->files) {
        run->totalBytes += f.size;
    }
    run->meter = std::make_unique<TransferRateMeter>(_clock);
    run->startMs = run->lastChunkMs = _clock.monotonicMs();

    // Every name is taken before the first download, each created
    // exclusively, so nothing in the folder (another receive's file included)
    // is ever truncated.
    std::exception_ptr failure;
    try {
        for (const CloudTransferFile& f : run->files) {
            ReservedFile reserved = reserveUniqueFile(folder, cleanReceivedFileName(f.name));
            run->finalPaths.append(reserved.path);
            // Appended together with the path, so both lists have the same length even if a later
            // reservation throws, and the cleanup below can index them alike.
            run->settled.push_back(false);
        }
        std::vector<QCoro::Task<void>> workers;
        const int count = std::min<int>(int(run->files.size()), kCloudParallelFiles);
        for (int i = 0; i < count; ++i) {
            workers.push_back(_receiveFileWorker(run));
        }
        std::exception_ptr stopped;
        try {
            QCoro::Task<void> all = whenAll(std::move(workers));
            co_await std::move(all);
        } catch (...) {
            stopped = std::current_exception();
        }
        // A remembered failure outranks the cancel that stopped the others.
        if (run->failure) {
            std::rethrow_exception(run->failure);
        }
        if (stopped) {
            std::rethrow_exception(stopped);
        }
        throwIfCancelled(isCancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Names taken for files that were never started are given back.
        for (qsizetype i = 0; i < run->finalPaths.size(); ++i) {
            // Settled files are skipped: they are either saved or already removed, and a removed
            // name may since have been taken by someone else.
            if (!run->settled[i]) {
                QFile::remove(run->finalPaths[i]);
            }
        }
        std::rethrow_exception(failure);
    }

    QCoro::Task<void> completing = api.completeTransfer(actor, transferId);
    co_await std::move(completing);
    // Measured up to the last written chunk, so the completing request does not lower the rate.
    // Time spent waiting for the sender does count.
    const qint64 elapsedMs = run->lastChunkMs - run->startMs;
    CloudReceiveResult result;
    result.savedPaths = run->savedPaths;
    // Bits per second: 1,000,000 bytes in 2000 ms give 8,000,000 / 2 = 4,000,000. If no time has
    // passed the rate is 0, which avoids a division by zero.
    result.throughputBps = elapsedMs > 0 ? double(run->totalBytes) * 8.0 / (double(elapsedMs) / 1000.0) : 0.0;
    co_return result;
}

QCoro::Task<void> CloudTransferService::_receiveFileWorker(std::shared_ptr<ReceiveRun> run) {
    while (true) {
        throwIfCancelled(run->isCancelled);
        // After a failure no new file is started and the worker returns quietly. Unlike in an
        // upload, files already under way in other workers run on to their end.
        if (run->failure || run->nextFile >= run->files.size()) {
            co_return;
        }
        const int fileIndex = run->nextFile++;
        QCoro::Task<void> receiving = _receiveFile(run, fileIndex);
        co_await std::move(receiving);
    }
}

// Downloads one file in chunk order. Errors other than a cancel are stored in the run and not
// thrown; a cancel is thrown on.
QCoro::Task<void> CloudTransferService::_receiveFile(std::shared_ptr<ReceiveRun> run, int fileIndex) {
    const CloudTransferFile file = run->files[fileIndex];
    const QString path = run->finalPaths[fileIndex];
    auto output = std::make_shared<QFile>(path);
    std::shared_ptr<crypto::AesGcmContext> context;
    if (run->key) {
        context = std::make_shared<crypto::AesGcmContext>(*run->key);
    }
    bool saved = false;
    std::exception_ptr error;
    try {
        // The name was created empty by this call; nobody else writes it.
        // Never opened with truncation: on ext4 a file truncated and
        // rewritten is written back in whole by its close, which then holds
        // the event loop for hundreds of milliseconds on a large file.
        if (!output->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly)) {
            throw StateError(output->errorString());
        }
        qint64 sinceFlush = 0;
        for (qint64 index = 0; index < file.chunkCount; ++index) {
            // No key is passed, so the chunk arrives still sealed and writeChunk opens it on the
            // worker instead of on the event loop.
            QCoro::Task<QByteArray> waiting =
                downloadChunkWhenReady(*run->api, Route::device, index, file, run->isCancelled, run->state,
                                       run->actor, std::nullopt);
            QByteArray chunk = co_await std::move(waiting);
            const qint64 expected = expectedPlainLength(file, index);
            // Writing out in steps keeps the final close short. With a limit of 10 and chunks of
            // 4, the sum runs 4, 8, 12, so the third chunk flushes and the count starts again at
            // 0.
            const bool flush = sinceFlush + expected >= kCloudFlushEveryBytes;
            auto write = [output, context, chunk = std::move(chunk), expected, flush]() mutable {
                writeChunk(*output, context.get(), chunk, expected);
                if (flush && !output->flush()) {
                    throw StateError(output->errorString());
                }
            };
            QCoro::Task<void> writing = onTransferWorker(std::move(write));
            // Waiting for each write before the next download keeps the order and means that the
            // file and the cipher context are used by one job at a time.
            co_await std::move(writing);
            sinceFlush = flush ? 0 : sinceFlush + expected;
            run->bytesDone += expected;
            run->lastChunkMs = _clock.monotonicMs();
            _reportProgress(run->onProgress, *run->meter, file.name, run->filesDone, run->files.size(),
                            run->bytesDone, run->totalBytes, false);
        }
        output->close();
        // close() returns nothing, yet it writes out what is still buffered, so a late write error
        // can be seen only through error().
        if (output->error() != QFileDevice::NoError) {
            throw StateError(output->errorString());
        }
        // Set before the callback, so an exception from onSaved fails the receive but does not
        // delete a complete file.
        saved = true;
        run->settled[fileIndex] = true;
        run->savedPaths.append(path);
        ++run->filesDone;
        if (run->onSaved) {
            run->onSaved(path, file.name, false);
        }
        _reportProgress(run->onProgress, *run->meter, file.name, run->filesDone, run->files.size(),
                        run->bytesDone, run->totalBytes, true);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        co_return;
    }
    if (!saved) {
        // Closed before removal, since Windows refuses to delete an open file. Marking it settled
        // keeps receive from removing the same path a second time.
        output->close();
        QFile::remove(path);
        run->settled[fileIndex] = true;
    }
    bool cancelled = false;
    try {
        std::rethrow_exception(error);
    } catch (const CloudTransferCancelled&) {
        cancelled = true;
    } catch (...) {
    }
    if (cancelled) {
        std::rethrow_exception(error);
    }
    // The first failure is kept, and receive throws it after the workers have ended.
    if (!run->failure) {
        run->failure = error;
    }
}

// Waits until the shared state lists the chunk, downloads it, and opens it if a key is given.
// Transport errors are retried without a count, so the transfer's expiry is what ends a long
// outage.
QCoro::Task<QByteArray> CloudTransferService::downloadChunkWhenReady(
    CloudApiService& api, Route route, qint64 chunkIndex, CloudTransferFile file, CloudCancelTest isCancelled,
    std::shared_ptr<CloudTransferState> state, ActorProvider actor, std::optional<QByteArray> key) {
    const bool envelope = route == Route::envelope;
    const QString transferId = state->id;
    xPrint(QStringLiteral("CloudTransferService: %1: transferId=%2 fileId=%3 chunkIndex=%4")
               .arg(envelope ? QStringLiteral("_downloadEnvelopeChunkWhenReady")
                             : QStringLiteral("_downloadChunkWhenReady"),
                    transferId, file.id)
               .arg(chunkIndex));
    bool ready = state->hasChunk(file.id, chunkIndex);
    int notFound = 0;
    qint64 delay = kCloudChunkWaitFirstMs;
    // Passed into the request so that a cancel can interrupt a download in progress, not just the
    // waits between attempts.
    const CloudCancelCheck abandon = [isCancelled] { throwIfCancelled(isCancelled); };
    while (true) {
        throwIfCancelled(isCancelled);
        if (ready) {
            std::exception_ptr error;
            try {
                QByteArray chunk;
                QCoro::Task<QByteArray> downloading =
                    envelope
                        ? api.downloadEnvelopeChunk(chunkIndex, file.id, actor, transferId, file.chunkSize,
                                                    abandon)
                        : api.downloadChunk(chunkIndex, file.id, actor, transferId, file.chunkSize, abandon);
                chunk = co_await std::move(downloading);
                if (key) {
                    chunk = decryptCloudChunk(chunk, *key);
                }
                co_return chunk;
            } catch (...) {
                error = std::current_exception();
            }
            // A listed chunk can briefly be missing, so a 404 is tolerated
            // kCloudChunkNotFoundLimit times and the next one is thrown. The count is never reset.
            // Errors that are not transport errors, a failed decryption among them, are final.
            if (notFoundOrForbidden(error) == 404) {
                if (++notFound > kCloudChunkNotFoundLimit) {
                    std::rethrow_exception(error);
                }
            } else if (!isTransientTransportError(error)) {
                std::rethrow_exception(error);
            }
        }
        // The jitter spreads out clients that wait at the same time. It is added for this sleep
        // alone and does not feed into the growth of delay.
        QCoro::Task<void> sleeping = sleepWithCancel(delay + _jitter(kCloudWaitJitterBoundMs), isCancelled);
        co_await std::move(sleeping);
        delay = nextChunkWaitMs(delay);
        // Uses wall clock time because expiresAt is a point in time, not a duration. It is tested
        // after a sleep, so a chunk that is ready at the start is tried without this check.
        if (_clock.nowMs() >= state->expiresAt) {
            throw CloudApiException::transferExpired();
        }
        // Another file's wait may have fetched a state that lists the chunk.
        if (!ready && state->hasChunk(file.id, chunkIndex)) {
            ready = true;
            continue;
        }
        // Reached while the chunk is unlisted and also after a failed download, in which case the
        // fresh state may withdraw ready again.
        std::exception_ptr error;
        try {
            QCoro::Task<CloudTransferState> fetching =
                envelope ? api.getEnvelopeTransfer(actor, transferId) : api.getTransfer(actor, transferId);
            *state = co_await std::move(fetching);
            ready = state->hasChunk(file.id, chunkIndex);
        } catch (...) {
            error = std::current_exception();
        }
        // After a transport error the old state and ready value stand, and the loop goes round
        // with a longer delay.
        if (error && !isTransientTransportError(error)) {
            std::rethrow_exception(error);
        }
    }
}

}  // namespace kovra
