#include "services/lan/lan_transfer_service.h"

#include <QtEndian>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "services/desktop/wakelock.h"
#include "services/lan/lan_chunk_reader.h"
#include "services/lan/lan_server.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"
#include "utilities/http/http_client.h"
#include "utilities/json_parse.h"
#include "utilities/logging.h"
#include "utilities/transfer_rate.h"

namespace kovra {

using http::HttpClient;
using http::HttpClientResponse;

namespace {

// Built outside the coroutine: g++ 12 miscompiles braced JSON lists there.
QByteArray acceptRequestBody(const QString& nonce, const QString& signature, LanIdentity& identity,
                             const QString& deviceName, const QString& platform, const QString& description,
                             qint64 fileCount, qint64 totalBytes) {
    Json body = Json::object();
    body["hdr"] = Json{{"nonce", utf8(nonce)}, {"sig", utf8(signature)}};
    Json inner = Json::object();
    inner["device"] = Json{{"id", utf8(identity.deviceId())},
                           {"name", utf8(deviceName)},
                           {"platform", utf8(platform)},
                           {"identity", utf8(identity.identityPublicKey())}};
    inner["lan"] = Json{{"ephemeral", utf8(identity.ephemeralPublicKey())}};
    inner["transfer"] =
        Json{{"description", utf8(description)}, {"file_count", fileCount}, {"total_bytes", totalBytes}};
    body["body"] = std::move(inner);
    return toJsonBytes(body);
}

http::HttpHeaders jsonHeaders() {
    return {{QByteArray("Content-Type"), QByteArray(kLanJsonContentType)}};
}

HttpClient::CancelCheck cancelCheckOf(LanTransferService::CancelTest isCancelled) {
    return [isCancelled = std::move(isCancelled)]() {
        if (isCancelled && isCancelled()) {
            throw LanTransferCancelled();
        }
    };
}

http::HttpHeaders senderHeaders(const QString& senderId) {
    return {{QByteArray(kLanSenderIdHeader), senderId.toUtf8()}};
}

http::HttpHeaders uploadHeaders(const QByteArray& senderId, const QString& uploadName) {
    return {{QByteArray("Content-Type"), QByteArray("application/octet-stream")},
            {QByteArray(kLanSenderIdHeader), senderId},
            {QByteArray(kLanFileNameHeader), base64UrlPadded(uploadName.toUtf8()).toLatin1()}};
}

// The text of the last failed file call.
QString lastErrorText() {
    return os::errorText(os::lastError());
}

// A file closed when it goes out of scope, unless handed on.
class FileHandle {
public:
    explicit FileHandle(os::File file) : _file(file) {}
    ~FileHandle() {
        if (_file != os::kNoFile) {
            os::closeFile(_file);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    os::File get() const { return _file; }
    os::File release() { return std::exchange(_file, os::kNoFile); }

private:
    os::File _file;
};

}  // namespace

// One of the parallel uploads of a batch, kept from file to file: what a
// small file needs is set up once per lane instead of once per file.
struct LanTransferService::Lane {
    explicit Lane(const QByteArray& fileKey) : gcm(fileKey) {}
    crypto::AesGcmContext gcm;  // used on the event loop only
    QByteArray frame;           // a small file's block, filled again for the next
};

struct LanTransferService::Batch {
    DiscoveredDevice device;
    std::vector<OutgoingFile> files;
    std::vector<QString> names;
    CancelTest isCancelled;
    ProgressCallback onProgress;
    QString senderId;
    QByteArray senderIdUtf8;
    QByteArray fileKey;
    qint64 totalBytes = 0;
    std::vector<qint64> sent;
    qint64 bytesDone = 0;  // the sum of `sent`
    qint64 filesDone = 0;
    size_t nextIndex = 0;
    bool failed = false;
    std::exception_ptr firstFailure;
    std::optional<TransferRateMeter> meter;

    bool uploadsCancelled() const { return failed || (isCancelled && isCancelled()); }
    void throwIfCancelled() const {
        if (uploadsCancelled()) {
            throw LanTransferCancelled();
        }
    }
};

LanTransferService::LanTransferService(const Clock& clock, LanTransferOptions options)
    : _clock(clock), _options(std::move(options)) {}

QCoro::Task<double> LanTransferService::send(DiscoveredDevice device, std::vector<OutgoingFile> files,
                                             CancelTest isCancelled, std::function<void()> onAccepted,
                                             ProgressCallback onProgress, LanIdentity& identity,
                                             QString deviceName) {
    const QString receiver = device.address + QLatin1Char(':') + QString::number(device.discovery.port);
    std::function<QCoro::Task<double>()> start =
        [this, device = std::move(device), files = std::move(files), isCancelled = std::move(isCancelled),
         onAccepted = std::move(onAccepted), onProgress = std::move(onProgress), &identity,
         deviceName = std::move(deviceName)]() {
            return _sendBatch(device, files, isCancelled, onAccepted, onProgress, identity, deviceName);
        };
    QCoro::Task<double> sending = _batches.run<double>(receiver, std::move(start));
    co_return co_await std::move(sending);
}

QCoro::Task<double> LanTransferService::_sendBatch(DiscoveredDevice device, std::vector<OutgoingFile> files,
                                                   CancelTest isCancelled, std::function<void()> onAccepted,
                                                   ProgressCallback onProgress, LanIdentity& identity,
                                                   QString deviceName) {
    const std::shared_ptr<void> keepAwake = _options.acquireKeepAwake
                                                ? _options.acquireKeepAwake()
                                                : std::make_shared<WakelockHold>(Wakelock::acquire());
    qint64 totalBytes = 0;
    for (const OutgoingFile& f : files) {
        totalBytes += f.size;
    }
    const QByteArray secret = co_await identity.deriveLanSharedSecret(device.discovery.ephemeral);
    co_await _requestAccept(device, files, totalBytes, isCancelled, identity, deviceName);
    if (isCancelled && isCancelled()) {
        throw LanTransferCancelled();
    }
    if (onAccepted) {
        onAccepted();
    }

    auto batch = std::make_shared<Batch>();
    batch->device = device;
    std::vector<QString> names;
    names.reserve(files.size());
    for (const OutgoingFile& file : files) {
        names.push_back(file.name);
    }
    batch->names = uniqueBatchNames(names);
    batch->files = std::move(files);
    batch->isCancelled = isCancelled;
    batch->onProgress = std::move(onProgress);
    batch->senderId = identity.deviceId();
    batch->senderIdUtf8 = batch->senderId.toUtf8();
    batch->fileKey = lanFileKey(secret);
    batch->totalBytes = totalBytes;
    batch->sent.assign(batch->files.size(), 0);
    batch->meter.emplace(_clock);

    xPrint(QStringLiteral("LanTransferService: uploading %1 files to %2")
               .arg(batch->files.size())
               .arg(device.address));
    std::vector<QCoro::Task<void>> workers;
    const size_t count = std::min<size_t>(kLanParallelUploads, batch->files.size());
    for (size_t i = 0; i < count; ++i) {
        workers.push_back(_worker(batch));
    }
    try {
        co_await whenAll(std::move(workers));
    } catch (...) {
        // The workers that stopped because another failed report a cancel;
        // the failure that stopped them is the result.
        if (batch->firstFailure) {
            std::rethrow_exception(batch->firstFailure);
        }
        throw;
    }
    if (isCancelled && isCancelled()) {
        throw LanTransferCancelled();
    }
    const double rate = batch->meter->averageBps(totalBytes);
    xPrint(QStringLiteral("LanTransferService: uploaded %1 files (%2 bytes)")
               .arg(batch->files.size())
               .arg(batch->bytesDone));
    auto ending = _endBatch(device, identity.deviceId());
    co_await std::move(ending);
    co_return rate;
}

QCoro::Task<double> LanTransferService::send(DiscoveredDevice device, std::vector<OutgoingFile> files,
                                             CancelTest isCancelled, std::function<void()> onAccepted,
                                             ProgressCallback onProgress, IdentityService& identity,
                                             QString deviceName) {
    const std::unique_ptr<LanIdentity> lanIdentity = lanIdentityOf(identity);
    co_return co_await send(std::move(device), std::move(files), std::move(isCancelled),
                            std::move(onAccepted), std::move(onProgress), *lanIdentity,
                            std::move(deviceName));
}

QCoro::Task<void> LanTransferService::_requestAccept(const DiscoveredDevice& device,
                                                     const std::vector<OutgoingFile>& files,
                                                     qint64 totalBytes, const CancelTest& isCancelled,
                                                     LanIdentity& identity, const QString& deviceName) {
    QString description = QString::number(files.size()) + QStringLiteral(" files");
    if (files.size() == 1) {
        description = files.front().name;
    }
    const QString nonce = newNonce();
    const QString platform = QString::fromLatin1(build::kPlatform);
    auto signing = identity.signPayload(signedLanDiscoveryPayload(identity.deviceId(), deviceName, platform,
                                                                  identity.identityPublicKey(),
                                                                  identity.ephemeralPublicKey(), nonce));
    const QString signature = co_await std::move(signing);
    const QByteArray body = acceptRequestBody(nonce, signature, identity, deviceName, platform, description,
                                              qint64(files.size()), totalBytes);

    xPrint(QStringLiteral("LanTransferService: posting /accept to ") + device.address);
    // The user may cancel while the peer's user decides.
    const QByteArray method = "POST";
    const QByteArray target = "/accept";
    const http::HttpHeaders headers = jsonHeaders();
    const HttpClient::CancelCheck cancelCheck = cancelCheckOf(isCancelled);
    const HttpClientResponse answer =
        co_await HttpClient::request(device.address, quint16(device.discovery.port), method, target, headers,
                                     body, _options.connectTimeoutMs, _options.acceptWaitMs, cancelCheck);
    if (answer.status == 200) {
        co_return;
    }
    if (answer.status == 403) {
        throw LanTransferDeclined(device.discovery.name, 403);
    }
    throw HttpClientException(QStringLiteral("LAN v2 accept rejected (%1)").arg(answer.status));
}

QCoro::Task<void> LanTransferService::_worker(std::shared_ptr<Batch> batch) {
    Lane lane(batch->fileKey);
    while (true) {
        batch->throwIfCancelled();
        const size_t index = batch->nextIndex++;
        if (index >= batch->files.size()) {
            co_return;
        }
        try {
            co_await _uploadFile(batch, index, lane);
        } catch (const std::exception& e) {
            if (!batch->failed) {
                batch->firstFailure = std::current_exception();
            }
            xPrint(QStringLiteral("LanTransferService: upload failed for %1: %2")
                       .arg(batch->files[index].name, errorText(e)));
            batch->failed = true;
            throw;
        }
        batch->bytesDone += batch->files[index].size - batch->sent[index];
        batch->sent[index] = batch->files[index].size;
        batch->filesDone += 1;
        _report(*batch, index, true);
    }
}

QCoro::Task<void> LanTransferService::_uploadFile(std::shared_ptr<Batch> batch, size_t index, Lane& lane) {
    const OutgoingFile& file = batch->files[index];
    if (file.path.isEmpty()) {
        throw StateError(QStringLiteral("In-memory files not supported on this platform"));
    }
    FileHandle input(os::openForReading(file.path));
    if (input.get() == os::kNoFile) {
        throw StateError(QStringLiteral("cannot open %1: %2").arg(file.path, lastErrorText()));
    }
    const QString& address = batch->device.address;
    // A large file's blocks are read and sealed on a worker while the event
    // loop sends the ones before them: one thread could not keep the socket
    // busy. A small one is done here, between its writes.
    const bool inline_ = file.size <= kLanInlineFileBytes;
    std::optional<WorkerQueue<SealedBlock>> blocks;
    if (!inline_) {
        blocks.emplace(kLanSealAheadBytes);
        startTransferWorker([out = blocks->workerEnd(), handle = input.release(), path = file.path,
                             key = batch->fileKey]() mutable { _sealBlocks(out, handle, path, key); });
    }
    HttpClient client([batch]() { batch->throwIfCancelled(); });
    co_await client.connectTo(address, quint16(batch->device.discovery.port), _options.connectTimeoutMs);
    client.sendHead("POST", "/upload", uploadHeaders(batch->senderIdUtf8, batch->names[index]), -1);
    const std::function<void()> poll = [batch]() { batch->throwIfCancelled(); };
    qint64 fileSent = 0;
    while (true) {
        batch->throwIfCancelled();
        qint64 plainSize = 0;
        qint64 asked = 0;
        std::optional<SealedBlock> block;
        QByteArray* frame = &lane.frame;
        if (inline_) {
            // One byte past the expected end, so that a file of the size it
            // was announced with ends with a short read instead of one more
            // read that finds nothing; a file that grew goes on block by block.
            asked = fileSent < file.size ? std::min<qint64>(kLanBlockSize, file.size - fileSent + 1)
                                         : kLanBlockSize;
            plainSize = sealNextBlock(input.get(), asked, lane.gcm, lane.frame);
            if (plainSize < 0) {
                throw StateError(QStringLiteral("cannot read %1: %2").arg(file.path, lastErrorText()));
            }
            if (plainSize == 0) {
                break;
            }
        } else {
            block = co_await blocks->pop(poll);
            if (!block) {
                if (blocks->isStopped()) {
                    throw StateError(blocks->error());
                }
                break;
            }
            plainSize = block->plainSize;
            frame = &block->frame;
        }
        if (!co_await client.writeFramedBody(*frame, _options.uploadStallMs)) {
            break;  // the receiver answered early; its status tells why
        }
        if (block) {
            blocks->recycle(std::move(*block));
        }
        fileSent += plainSize;
        batch->bytesDone += plainSize;
        batch->sent[index] = fileSent;
        _report(*batch, index, false);
        if (inline_ && plainSize < asked && fileSent == file.size) {
            break;
        }
    }
    client.endBody();
    const HttpClientResponse answer = co_await client.readResponse(_options.uploadAnswerWaitMs);
    if (answer.status != 200) {
        throw HttpClientException(QStringLiteral("LAN v2 upload failed (%1)").arg(answer.status));
    }
}

qint64 LanTransferService::sealNextBlock(os::File file, qint64 readSize, crypto::AesGcmContext& gcm,
                                         QByteArray& frame) {
    // The block is read, sealed and framed in one buffer: the room for the
    // HTTP chunk framing, the chunk header, the nonce, the sealed bytes and
    // the tag.
    constexpr qsizetype kNonceAt = HttpClient::kFrameHead + kLanChunkHeaderSize;
    constexpr qsizetype kSealedAt = kNonceAt + crypto::kGcmNonceSize;
    const qsizetype room = kSealedAt + qsizetype(readSize) + crypto::kGcmTagSize + HttpClient::kFrameTail;
    if (!frame.isDetached()) {
        frame = QByteArray();  // never write into bytes someone else still holds
    }
    frame.resize(room);
    const qint64 got = os::readFile(file, frame.data() + kSealedAt, readSize);
    if (got <= 0) {
        return got;
    }
    char* chunk = frame.data() + HttpClient::kFrameHead;
    crypto::randomFill(chunk + kLanChunkHeaderSize, crypto::kGcmNonceSize);
    gcm.sealInPlace(chunk + kLanChunkHeaderSize, frame.data() + kSealedAt, qsizetype(got));
    const qsizetype sealedSize = crypto::kGcmNonceSize + qsizetype(got) + crypto::kGcmTagSize;
    qToBigEndian(quint32(got), chunk);
    qToBigEndian(quint32(sealedSize), chunk + 4);
    frame.resize(HttpClient::kFrameHead + kLanChunkHeaderSize + sealedSize + HttpClient::kFrameTail);
    return got;
}

void LanTransferService::_sealBlocks(WorkerQueue<SealedBlock>::WorkerEnd out, os::File file,
                                     const QString& path, const QByteArray& fileKey) {
    FileHandle input(file);
    try {
        crypto::AesGcmContext gcm(fileKey);
        while (!out.isStopped()) {
            QByteArray frame;
            if (std::optional<SealedBlock> spare = out.takeSpare()) {
                frame = std::move(spare->frame);
            }
            const qint64 plainSize = sealNextBlock(input.get(), kLanBlockSize, gcm, frame);
            if (plainSize < 0) {
                out.stop(QStringLiteral("cannot read %1: %2").arg(path, lastErrorText()));
                break;
            }
            if (plainSize == 0) {
                out.close();
                break;
            }
            const qint64 size = frame.size();
            if (!out.push(SealedBlock{std::move(frame), plainSize}, size)) {
                break;
            }
        }
    } catch (const std::exception& e) {
        out.stop(errorText(e));
    }
    os::closeFile(input.release());
    out.finished();
}

QCoro::Task<void> LanTransferService::_endBatch(const DiscoveredDevice& device, const QString& senderId) {
    const QByteArray method = "POST";
    const QByteArray target = "/done";
    const http::HttpHeaders headers = senderHeaders(senderId);
    const QByteArray noBody;
    const HttpClientResponse answer =
        co_await HttpClient::request(device.address, quint16(device.discovery.port), method, target, headers,
                                     noBody, _options.connectTimeoutMs, _options.doneWaitMs);
    if (answer.status != 200) {
        throw HttpClientException(QStringLiteral("LAN v2 done failed (%1)").arg(answer.status));
    }
}

void LanTransferService::_report(Batch& batch, size_t index, bool forced) {
    const qint64 bytesDone = batch.bytesDone;
    if (!batch.meter->sample(bytesDone, forced)) {
        return;
    }
    if (batch.onProgress) {
        batch.onProgress(LanSendProgress{batch.files[index].name, batch.filesDone, qint64(batch.files.size()),
                                         bytesDone, batch.totalBytes, batch.meter->rateBps()});
    }
}

}  // namespace kovra
