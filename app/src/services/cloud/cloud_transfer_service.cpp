#include "services/cloud/cloud_transfer_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QRandomGenerator>
#include <algorithm>
#include <deque>
#include <exception>
#include <type_traits>

#include "services/cloud/cloud_transfer_detail.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/device/identity_service.h"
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

namespace {

constexpr char kFileKeyLabel[] = "kovra-cloud-transfer:";
constexpr int kFileIdRandomBytes = 12;

// Opens a sealed chunk in place and writes its plain bytes; the plain length
// must be the one the plan gives for this index.
void writeChunk(QFile& file, crypto::AesGcmContext* context, QByteArray& chunk, qint64 expected) {
    const char* plain = chunk.constData();
    qint64 length = chunk.size();
    if (context) {
        if (chunk.size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) {
            throw CryptoException(QStringLiteral("Cloud chunk is too short"));
        }
        char* data = chunk.data();
        length = chunk.size() - kCloudChunkSealOverhead;
        if (length != expected) {
            throw FormatException(QString::fromLatin1(kCloudChunkLengthText));
        }
        char* body = data + crypto::kGcmNonceSize;
        context->open(data, body, length + crypto::kGcmTagSize, body);
        plain = body;
    } else if (length != expected) {
        throw FormatException(QString::fromLatin1(kCloudChunkLengthText));
    }
    cloud_detail::writeAll(file, plain, length);
}

// The worker end of a file's receive: opens and writes each chunk in turn
// into a hidden part file in `folder`, flushing after every 10 MiB. A failure stops the stream and is kept
// for the loop to raise as it came.
void writeChunks(WorkerQueue<QByteArray>::WorkerEnd in, QFile& output, const QString& folder,
                 const std::optional<QByteArray>& key, const CloudTransferFile& file,
                 std::exception_ptr& failure) {
    try {
        std::optional<crypto::AesGcmContext> context;
        if (key) {
            context.emplace(*key);
        }
        qint64 sinceFlush = 0;
        for (qint64 index = 0;; ++index) {
            std::optional<QByteArray> chunk = in.pop();
            if (!chunk) {
                break;
            }
            // The hidden part file exists from its first chunk on, so files
            // that never come leave nothing behind.
            if (!output.isOpen()) {
                cloud_detail::openReceivePart(output, folder);
            }
            const qint64 expected = expectedPlainLength(file, index);
            writeChunk(output, context ? &*context : nullptr, *chunk, expected);
            sinceFlush += expected;
            if (sinceFlush >= kCloudFlushEveryBytes) {
                if (!output.flush()) {
                    throw StateError(output.errorString());
                }
                sinceFlush = 0;
            }
        }
    } catch (const std::exception& e) {
        failure = std::current_exception();
        in.stop(errorText(e));
    } catch (...) {
        failure = std::current_exception();
        in.stop(QStringLiteral("write failed"));
    }
    in.finished();
}

// A sender that has completed uploads nothing more: a chunk its state still
// does not list never comes.
void throwIfCompletedWithout(const CloudTransferState& state, const CloudTransferFile& file, qint64 index) {
    if (state.completed && !state.hasChunk(file.id, index)) {
        throw FormatException(QString::fromLatin1(kCloudChunksMissingText));
    }
}

// The downloads of one file that run ahead of the chunk being written: the
// next chunk always (it alone may have to wait for the sender), and behind it
// the chunks the held state lists, as many at once as the sender uploads of
// one file. A download that ends makes room for the next at once, so one
// slow chunk does not hold back the others; chunks are still taken in index
// order, and the file is written from front to back. At one chunk per round
// trip the link would sit idle.
class ChunkWindow {
public:
    using Start = std::function<QCoro::Task<QByteArray>(qint64 index, CloudCancelTest isCancelled)>;

    ChunkWindow(qint64 chunkCount, CloudCancelTest isCancelled, std::function<bool(qint64)> listed,
                Start start)
        : _count(chunkCount),
          _listed(std::move(listed)),
          _start(std::move(start)),
          _abandoned(std::make_shared<bool>(false)) {
        _isCancelled = [isCancelled = std::move(isCancelled), abandoned = _abandoned] {
            return *abandoned || (isCancelled && isCancelled());
        };
    }
    ChunkWindow(const ChunkWindow&) = delete;
    ChunkWindow& operator=(const ChunkWindow&) = delete;

    // The next chunk in order, once its download has ended.
    QCoro::Task<QByteArray> next() {
        _fill();
        const std::shared_ptr<SharedTask<QByteArray>> head = _ahead.front();
        _ahead.pop_front();
        ++_taken;
        return head->get();
    }

    // Stops the downloads still running and waits until each has ended, so
    // none outlives the file it was for.
    QCoro::Task<void> abandon() {
        *_abandoned = true;
        while (!_ahead.empty()) {
            const std::shared_ptr<SharedTask<QByteArray>> download = _ahead.front();
            _ahead.pop_front();
            try {
                QCoro::Task<QByteArray> ending = download->get();
                co_await std::move(ending);
            } catch (...) {
            }
        }
    }

private:
    // Downloads that ended wait here to be taken, a few at most.
    static constexpr size_t kMostAhead = 2 * kCloudParallelChunksPerFile;

    // Not re-entered: a download that ends at once (a cancel) asks again
    // from inside its own start.
    void _fill() {
        if (_filling) {
            _again = true;
            return;
        }
        _filling = true;
        do {
            _again = false;
            while (_started < _count && _running < kCloudParallelChunksPerFile &&
                   _ahead.size() < kMostAhead &&
                   (_started == _taken || (_listed(_started) && !_isCancelled()))) {
                const qint64 index = _started++;
                ++_running;
                auto download = std::make_shared<SharedTask<QByteArray>>(_track(_start(index, _isCancelled)));
                _ahead.push_back(std::move(download));
            }
        } while (_again);
        _filling = false;
    }

    QCoro::Task<QByteArray> _track(QCoro::Task<QByteArray> download) {
        std::exception_ptr error;
        QByteArray chunk;
        try {
            chunk = co_await std::move(download);
        } catch (...) {
            error = std::current_exception();
        }
        --_running;
        if (!*_abandoned) {
            _fill();
        }
        if (error) {
            std::rethrow_exception(error);
        }
        co_return chunk;
    }

    qint64 _count;
    std::function<bool(qint64)> _listed;
    Start _start;
    std::shared_ptr<bool> _abandoned;
    CloudCancelTest _isCancelled;
    std::deque<std::shared_ptr<SharedTask<QByteArray>>> _ahead;  // from the next to take on
    qint64 _started = 0;
    qint64 _taken = 0;
    int _running = 0;
    bool _filling = false;
    bool _again = false;
};

}  // namespace

// ---- Helpers shared with the code and envelope transfers -------------------

namespace cloud_detail {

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

void checkReceivableState(const CloudTransferState& state) {
    if (state.files.size() > kCloudMaxFilesPerTransfer) {
        throw FormatException(QStringLiteral("Cloud transfer has too many files"));
    }
    qint64 total = 0;
    for (const CloudTransferFile& f : state.files) {
        const bool sizesOk = f.size >= 0 && f.chunkSize > 0 && f.chunkSize <= kCloudMaxChunkSize &&
                             f.chunkCount == cloudChunkCount(f.size, f.chunkSize) &&
                             !__builtin_add_overflow(total, f.size, &total);
        if (!sizesOk) {
            throw FormatException(QStringLiteral("Cloud transfer file has an invalid chunk plan"));
        }
    }
}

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
    while (got < length) {
        const qint64 n = file.read(out + got, length - got);
        if (n <= 0) {
            throw StateError(n < 0 ? file.errorString() : QStringLiteral("File is shorter than its size"));
        }
        got += n;
    }
}

void openReceivePart(QFile& file, const QString& folder) {
    if (!openPartFile(file, folder)) {
        throw StateError(partFileError(file, folder));
    }
}

void writeAll(QFile& file, const char* data, qint64 length) {
    if (!writeInSlices(file, data, length)) {
        throw StateError(file.errorString());
    }
}

}  // namespace cloud_detail

// ---- Free helpers ---------------------------------------------------------

QByteArray deriveCloudFileKey(const QByteArray& sharedSecret, const QString& transferId) {
    return crypto::hkdfSha256(sharedSecret, {}, (QLatin1String(kFileKeyLabel) + transferId).toUtf8(),
                              crypto::kKeySize);
}

QByteArray encryptCloudChunk(const QByteArray& plain, const QByteArray& key) {
    QByteArray out(plain.size() + kCloudChunkSealOverhead, Qt::Uninitialized);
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
    return crypto::aesGcmOpen(key, chunk.left(crypto::kGcmNonceSize), chunk.mid(crypto::kGcmNonceSize));
}

bool isEncryptedTransfer(const CloudTransferState& state) {
    return state.encryption && state.encryption->mode == QLatin1String(kEncryptionModeX25519);
}

QList<CloudTransferFile> cloudFilePlan(const QList<OutgoingFile>& files) {
    QList<CloudTransferFile> plan;
    plan.reserve(files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const OutgoingFile& f = files[i];
        plan.append(CloudTransferFile{
            QStringLiteral("file-%1-").arg(i) + base64UrlNoPadding(crypto::randomBytes(kFileIdRandomBytes)),
            f.name, f.size, kCloudChunkSize, cloudChunkCount(f.size, kCloudChunkSize)});
    }
    return plan;
}

qint64 cloudChunkCount(qint64 size, qint64 chunkSize) {
    return std::max<qint64>(1, size / chunkSize + (size % chunkSize != 0 ? 1 : 0));
}

qint64 nextChunkWaitMs(qint64 delayMs) {
    return delayMs < kCloudChunkWaitDoubleBelowMs ? delayMs * 2 : kCloudChunkWaitMaxMs;
}

qint64 nextClaimWaitMs(qint64 delayMs) {
    // delay × 1.5 with halves rounded up, which is away from zero here.
    return std::min<qint64>((delayMs * 3 + 1) / 2, kCloudClaimWaitMaxMs);
}

CloudFailureReason cloudSendFailureReason(const std::exception& error) {
    using Kind = CloudFailureReason::Kind;
    auto* api = dynamic_cast<const CloudApiException*>(&error);
    if (!api) {
        return {Kind::failed, 0};
    }
    const int status = api->statusCode();
    if (api->isReceiverNotRegistered()) {
        return {Kind::receiverNotInCloud, status};
    }
    if (status == 401 || status == 403) {
        return {Kind::unauthorized, status};
    }
    return {Kind::failedWithStatus, status};
}

CloudFailureReason cloudReceiveFailureReason(const std::exception& error) {
    using Kind = CloudFailureReason::Kind;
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
        case kCloudTransferExpiredStatus:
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
        default:
            return errorText(error);
    }
}

// ---- Service --------------------------------------------------------------

CloudTransferService::CloudTransferService(const Clock& clock, Sleeper& sleeper, JitterSource jitter)
    : _clock(clock), _sleeper(sleeper), _jitter(std::move(jitter)) {
    if (!_jitter) {
        _jitter = [](quint32 bound) { return QRandomGenerator::global()->bounded(bound); };
    }
}

void CloudTransferService::throwIfCancelled(const CloudCancelTest& isCancelled) {
    if (isCancelled && isCancelled()) {
        throw CloudTransferCancelled();
    }
}

QCoro::Task<void> CloudTransferService::sleepWithCancel(qint64 ms, CloudCancelTest isCancelled) {
    QCoro::Task<bool> sleeping = cancellableSleep(_sleeper, ms, std::move(isCancelled));
    if (!co_await std::move(sleeping)) {
        throw CloudTransferCancelled();
    }
}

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
    if (!meter.sample(bytesDone, force) || !onProgress) {
        return;
    }
    onProgress(
        CloudTransferProgressReport{fileName, filesDone, filesTotal, bytesDone, bytesTotal, meter.rateBps()});
}

// ---- Send -----------------------------------------------------------------

struct CloudTransferService::UploadRun {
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
    std::exception_ptr failure;

    bool stopped() const { return failure || (isCancelled && isCancelled()); }
    void throwIfStopped() const {
        if (stopped()) {
            throw CloudTransferCancelled();
        }
    }
};

QCoro::Task<double> CloudTransferService::send(CloudApiService& api, QList<OutgoingFile> files,
                                               IdentityService& identity, CloudCancelTest isCancelled,
                                               std::function<void()> onCreated,
                                               CloudProgressCallback onProgress, QString receiverId,
                                               ActorProvider actor, std::optional<QString> receiverIdentity) {
    xPrint(QStringLiteral("CloudTransferService: send: receiverId=%1 files=%2")
               .arg(receiverId)
               .arg(files.size()));
    QCoro::Task<CloudTransferState> creating = api.createTransfer(cloudFilePlan(files), receiverId, actor);
    CloudTransferState created = co_await std::move(creating);
    std::exception_ptr early;
    try {
        throwIfCancelled(isCancelled);
        checkReceiverRecord(created, receiverId, receiverIdentity);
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

QCoro::Task<double> CloudTransferService::uploadTransfer(
    CloudApiService& api, QList<OutgoingFile> files, IdentityService& identity, CloudCancelTest isCancelled,
    CloudProgressCallback onProgress, ActorProvider actor, CloudTransferState created, bool cancelOnFailure) {
    auto run = std::make_shared<UploadRun>();
    run->api = &api;
    run->isCancelled = std::move(isCancelled);
    run->onProgress = std::move(onProgress);
    run->actor = actor;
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
            samePlan =
                f.size == run->files[i].size && f.chunkCount == cloudChunkCount(f.size, kCloudChunkSize);
        }
        if (!samePlan) {
            throw StateError(QStringLiteral("Cloud transfer was created with another file plan"));
        }
        run->state = std::move(created);
        run->meter = std::make_unique<TransferRateMeter>(_clock);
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
    if (failure) {
        if (cancelOnFailure) {
            QCoro::Task<void> cancelling = cancelTransferBestEffort(api, actor, transferId);
            co_await std::move(cancelling);
        }
        std::rethrow_exception(failure);
    }
    QCoro::Task<void> completing = api.completeTransfer(actor, transferId);
    co_await std::move(completing);
    co_return run->meter->averageBps(run->totalBytes);
}

QCoro::Task<void> CloudTransferService::_uploadFileWorker(std::shared_ptr<UploadRun> run) {
    while (true) {
        run->throwIfStopped();
        if (run->nextFile >= run->files.size()) {
            co_return;
        }
        const int fileIndex = run->nextFile++;
        const int chunks = int(run->state.files[fileIndex].chunkCount);
        std::vector<QCoro::Task<void>> workers;
        for (int i = 0; i < std::min(chunks, kCloudParallelChunksPerFile); ++i) {
            workers.push_back(_uploadChunkWorker(run, fileIndex));
        }
        QCoro::Task<void> all = whenAll(std::move(workers));
        co_await std::move(all);
    }
}

QCoro::Task<void> CloudTransferService::_uploadChunkWorker(std::shared_ptr<UploadRun> run, int fileIndex) {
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
        const qint64 length = std::clamp<qint64>(source.size - offset, 0, kCloudChunkSize);
        auto seal = [key = run->key, path = source.path, bytes = source.bytes, offset,
                     length]() -> QByteArray {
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
            ahead = takeNext();
            // A cancel or another worker's failure abandons the request in flight.
            CloudCancelCheck abandon = [run] { run->throwIfStopped(); };
            QCoro::Task<void> upload = run->api->uploadChunk(std::move(sealed), index, planned.id, run->actor,
                                                             run->state.id, abandon);
            co_await std::move(upload);
            run->bytesDone += length;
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
        stoppedByOther = run->failure != nullptr || (run->isCancelled && run->isCancelled());
    } catch (...) {
    }
    if (!run->failure && !stoppedByOther) {
        run->failure = error;
    }
    std::rethrow_exception(error);
}

// ---- Receive --------------------------------------------------------------

struct CloudTransferService::ReceiveRun {
    CloudApiService* api;
    ActorProvider actor;
    QString transferId;
    CloudCancelTest isCancelled;
    CloudFileSavedCallback onSaved;
    CloudProgressCallback onProgress;
    std::shared_ptr<CloudTransferState> state;
    QList<CloudTransferFile> files;  // as first fetched; the plan never changes
    std::optional<QByteArray> key;
    QString folder;
    QStringList names;          // each file's cleaned name
    QStringList partPaths;      // complete files still hidden, waiting for their place
    std::vector<bool> settled;  // in place, or removed after a failure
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
    const CloudCancelCheck abandon = [isCancelled] { throwIfCancelled(isCancelled); };
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr error;
        try {
            QCoro::Task<CloudTransferState> fetching =
                route == Route::envelope ? api.getEnvelopeTransfer(actor, transferId, abandon)
                                         : api.getTransfer(actor, transferId, abandon);
            co_return co_await std::move(fetching);
        } catch (...) {
            error = std::current_exception();
        }
        const std::optional<int> status = notFoundOrForbidden(error);
        if (attempt >= kCloudStateRetries || !status) {
            std::rethrow_exception(error);
        }
        // The device routes refuse an envelope transfer for good, and the
        // caller takes a 403 as the sign to use the envelope routes: when those
        // hold the transfer, a retry would only hold its recipient back.
        if (route == Route::device && *status == 403) {
            bool envelope = false;
            try {
                QCoro::Task<CloudTransferState> probing = api.getEnvelopeTransfer(actor, transferId);
                co_await std::move(probing);
                envelope = true;
            } catch (...) {
            }
            if (envelope) {
                std::rethrow_exception(error);
            }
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
    const std::optional<QString>& receiverKey = state.encryption->receiverEphemeral;
    if (!receiverKey || receiverKey->isEmpty()) {
        throw StateError(QString::fromLatin1(kCloudMissingReceiverKeyText));
    }
    QCoro::Task<std::optional<QByteArray>> deriving =
        identity.deriveWanSharedSecretForReceiver(*receiverKey, state.encryption->senderEphemeral);
    const std::optional<QByteArray> secret = co_await std::move(deriving);
    if (!secret) {
        throw CloudTransferKeyExpired(state.id);
    }
    co_return deriveCloudFileKey(*secret, state.id);
}

QCoro::Task<CloudReceiveResult> CloudTransferService::receive(
    CloudApiService& api, IdentityService& identity, CloudCancelTest isCancelled,
    CloudFileSavedCallback onSaved, CloudProgressCallback onProgress, ActorProvider actor, QString transferId,
    QString folder, std::optional<QString> senderIdentity) {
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
    checkSenderRecord(*run->state, senderIdentity);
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

    // Each file is written under a hidden name of its own, made when its
    // first chunk is in, and takes a free final name only when whole: a quit
    // or a crash leaves no file that looks received, and nothing in the
    // folder (another receive's file included) is ever truncated.
    run->folder = folder;
    for (const CloudTransferFile& f : run->files) {
        run->names.append(cleanReceivedFileName(f.name));
        run->partPaths.append(QString());
        run->settled.push_back(false);
    }
    std::exception_ptr failure;
    try {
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
        std::rethrow_exception(failure);
    }

    QCoro::Task<void> completing = api.completeTransfer(actor, transferId);
    co_await std::move(completing);
    const qint64 elapsedMs = run->lastChunkMs - run->startMs;
    CloudReceiveResult result;
    result.savedPaths = run->savedPaths;
    result.throughputBps = elapsedMs > 0 ? double(run->totalBytes) * 8.0 / (double(elapsedMs) / 1000.0) : 0.0;
    co_return result;
}

QCoro::Task<void> CloudTransferService::_receiveFileWorker(std::shared_ptr<ReceiveRun> run) {
    while (true) {
        throwIfCancelled(run->isCancelled);
        if (run->failure || run->nextFile >= run->files.size()) {
            co_return;
        }
        const int fileIndex = run->nextFile++;
        QCoro::Task<void> receiving = _receiveFile(run, fileIndex);
        co_await std::move(receiving);
    }
}

QCoro::Task<void> CloudTransferService::_receiveFile(std::shared_ptr<ReceiveRun> run, int fileIndex) {
    const CloudTransferFile file = run->files[fileIndex];
    auto output = std::make_shared<QFile>();
    std::exception_ptr error;
    // Chunks are opened and written by a worker while the next ones download,
    // so the link does not wait for the disk.
    std::optional<WorkerQueue<QByteArray>> chunks;
    ChunkWindow downloads(
        file.chunkCount, run->isCancelled,
        [run, id = file.id](qint64 index) { return run->state->hasChunk(id, index); },
        [this, run, file](qint64 index, CloudCancelTest isCancelled) {
            return downloadChunkWhenReady(*run->api, Route::device, index, file, std::move(isCancelled),
                                          run->state, run->actor, std::nullopt);
        });
    auto writeFailure = std::make_shared<std::exception_ptr>();
    const auto throwWriteFailure = [&] {
        if (*writeFailure) {
            std::rethrow_exception(*writeFailure);
        }
        throw StateError(chunks->error());
    };
    try {
        chunks.emplace(kCloudWriteBehindBytes);
        startTransferWorker(
            [in = chunks->workerEnd(), output, folder = run->folder, key = run->key, file,
             writeFailure]() mutable { writeChunks(in, *output, folder, key, file, *writeFailure); });
        const auto poll = [isCancelled = run->isCancelled] { throwIfCancelled(isCancelled); };
        for (qint64 index = 0; index < file.chunkCount; ++index) {
            QCoro::Task<QByteArray> waiting = downloads.next();
            QByteArray chunk = co_await std::move(waiting);
            const qint64 size = chunk.size();
            QCoro::Task<bool> queueing = chunks->push(std::move(chunk), size, poll);
            if (!co_await std::move(queueing)) {
                throwWriteFailure();
            }
            run->bytesDone += expectedPlainLength(file, index);
            run->lastChunkMs = _clock.monotonicMs();
            _reportProgress(run->onProgress, *run->meter, file.name, run->filesDone, run->files.size(),
                            run->bytesDone, run->totalBytes, false);
        }
        chunks->close();
        QCoro::Task<void> finishing = chunks->waitForWorker();
        co_await std::move(finishing);
        if (chunks->isStopped()) {
            throwWriteFailure();
        }
        output->close();
        if (output->error() != QFileDevice::NoError) {
            throw StateError(output->errorString());
        }
        run->partPaths[fileIndex] = output->fileName();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        QCoro::Task<void> abandoning = downloads.abandon();
        co_await std::move(abandoning);
        if (chunks && !chunks->workerFinished()) {
            // The worker holds the file until it has gone.
            chunks->stop();
            QCoro::Task<void> stopping = chunks->waitForWorker();
            co_await std::move(stopping);
        }
        output->close();
        if (!output->fileName().isEmpty()) {
            QFile::remove(output->fileName());
        }
        run->settled[fileIndex] = true;
    }
    // This file, or files behind it that share its name, may take their place now.
    _placeReceivedFiles(*run);
    if (!error) {
        co_return;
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
    if (!run->failure) {
        run->failure = error;
    }
}

void CloudTransferService::_placeReceivedFiles(ReceiveRun& run) {
    // Files of one name are placed in file order, so the first of two
    // "photo.jpg" is the one that gets "photo (1).jpg" beside an old one.
    // Every file before a complete one has been started, so none waits for
    // ever.
    for (qsizetype i = 0; i < run.files.size(); ++i) {
        if (run.settled[i] || run.partPaths[i].isEmpty()) {
            continue;
        }
        bool waits = false;
        for (qsizetype j = 0; j < i && !waits; ++j) {
            waits = !run.settled[j] && run.names[j] == run.names[i];
        }
        if (waits) {
            continue;
        }
        const QString part = std::exchange(run.partPaths[i], QString());
        run.settled[i] = true;
        QString path;
        try {
            path = moveIntoPlaceNoReplace(part, run.folder, run.names[i]);
        } catch (...) {
            QFile::remove(part);
            if (!run.failure) {
                run.failure = std::current_exception();
            }
            continue;
        }
        // From here on the file counts as saved, whatever the callbacks do.
        run.savedPaths.append(path);
        ++run.filesDone;
        try {
            if (run.onSaved) {
                run.onSaved(path, run.files[i].name, false);
            }
            _reportProgress(run.onProgress, *run.meter, run.files[i].name, run.filesDone, run.files.size(),
                            run.bytesDone, run.totalBytes, true);
        } catch (...) {
            if (!run.failure) {
                run.failure = std::current_exception();
            }
        }
    }
}

QCoro::Task<void> CloudTransferService::_refreshState(CloudApiService& api, Route route,
                                                      std::shared_ptr<CloudTransferState> state,
                                                      ActorProvider actor, CloudCancelCheck abandon) {
    const auto fetch = [&api, route, state, actor, abandon]() -> QCoro::Task<void> {
        return [](CloudApiService& api, Route route, std::shared_ptr<CloudTransferState> state,
                  ActorProvider actor, CloudCancelCheck abandon) -> QCoro::Task<void> {
            const QString transferId = state->id;
            QCoro::Task<CloudTransferState> fetching =
                route == Route::envelope
                    ? api.getEnvelopeTransfer(std::move(actor), transferId, std::move(abandon))
                    : api.getTransfer(std::move(actor), transferId, std::move(abandon));
            *state = co_await std::move(fetching);
        }(api, route, state, actor, abandon);
    };
    QCoro::Task<void> sharing = _stateFetches.run(state.get(), fetch);
    co_await std::move(sharing);
}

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
    // The held state may be older than the chunk: a receiver that has caught
    // up with what it last saw asks once before its first sleep, so a sender
    // that is ahead costs one request instead of a back-off step.
    bool askFirst = !ready;
    // A sender whose last state listed chunks the one before did not is
    // uploading and sends this chunk soon: its waits are short and do not
    // back off. Only a sender that shows no progress gets the ladder.
    bool senderMoving = false;
    qsizetype listed = state->listedChunkCount();
    int notFound = 0;
    qint64 delay = kCloudChunkWaitFirstMs;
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
                // Checked here, not only where the chunk is written: a short
                // chunk before a file's last one means the plan is not the
                // file, and waiting for its next chunk would wait for ever.
                if (chunk.size() !=
                    expectedPlainLength(file, chunkIndex) + (key ? 0 : kCloudChunkSealOverhead)) {
                    throw FormatException(QString::fromLatin1(kCloudChunkLengthText));
                }
                co_return chunk;
            } catch (...) {
                error = std::current_exception();
            }
            if (notFoundOrForbidden(error) == 404) {
                if (++notFound > kCloudChunkNotFoundLimit) {
                    std::rethrow_exception(error);
                }
            } else if (!isTransientTransportError(error)) {
                std::rethrow_exception(error);
            }
        }
        if (askFirst) {
            askFirst = false;
        } else if (senderMoving) {
            QCoro::Task<void> sleeping =
                sleepWithCancel(kCloudChunkWaitLiveMs + _jitter(kCloudLiveWaitJitterBoundMs), isCancelled);
            co_await std::move(sleeping);
        } else {
            QCoro::Task<void> sleeping =
                sleepWithCancel(delay + _jitter(kCloudWaitJitterBoundMs), isCancelled);
            co_await std::move(sleeping);
            delay = nextChunkWaitMs(delay);
        }
        if (_clock.nowMs() >= state->expiresAt) {
            throw CloudApiException::transferExpired();
        }
        // Another file's wait may have fetched a state that lists the chunk.
        if (!ready && state->hasChunk(file.id, chunkIndex)) {
            ready = true;
            continue;
        }
        throwIfCompletedWithout(*state, file, chunkIndex);
        std::exception_ptr error;
        try {
            QCoro::Task<void> fetching = _refreshState(api, route, state, actor, abandon);
            co_await std::move(fetching);
            ready = state->hasChunk(file.id, chunkIndex);
            throwIfCompletedWithout(*state, file, chunkIndex);
            const qsizetype now = state->listedChunkCount();
            senderMoving = now > listed;
            listed = now;
        } catch (...) {
            error = std::current_exception();
        }
        if (error && !isTransientTransportError(error)) {
            std::rethrow_exception(error);
        }
    }
}

}  // namespace kovra
