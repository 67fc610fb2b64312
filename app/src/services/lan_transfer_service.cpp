#include "services/lan_transfer_service.h"

#include <QFile>
#include <QtEndian>
#include <cstring>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "services/lan_chunk_reader.h"
#include "services/lan_server.h"
#include "utilities/logging.h"
#include "services/wakelock.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"
#include "utilities/http/http_client.h"
#include "utilities/json_parse.h"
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

http::HttpHeaders uploadHeaders(const QString& senderId, const QString& uploadName) {
    return {{QByteArray("Content-Type"), QByteArray("application/octet-stream")},
            {QByteArray(kLanSenderIdHeader), senderId.toUtf8()},
            {QByteArray(kLanFileNameHeader), base64UrlPadded(uploadName.toUtf8()).toLatin1()}};
}

}  // namespace

struct LanTransferService::Batch {
    DiscoveredDevice device;
    std::vector<OutgoingFile> files;
    std::vector<QString> names;
    CancelTest isCancelled;
    ProgressCallback onProgress;
    QString senderId;
    QByteArray fileKey;
    qint64 totalBytes = 0;
    std::vector<qint64> sent;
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
    batch->fileKey = lanFileKey(secret);
    batch->totalBytes = totalBytes;
    batch->sent.assign(batch->files.size(), 0);
    batch->meter.emplace(_clock);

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
    co_await _endBatch(device, identity.deviceId());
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
    const QString signature = co_await identity.signPayload(
        signedLanDiscoveryPayload(identity.deviceId(), deviceName, platform, identity.identityPublicKey(),
                                  identity.ephemeralPublicKey(), nonce));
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
    while (true) {
        batch->throwIfCancelled();
        const size_t index = batch->nextIndex++;
        if (index >= batch->files.size()) {
            co_return;
        }
        try {
            co_await _uploadFile(batch, index);
        } catch (const std::exception& e) {
            if (!batch->failed) {
                batch->firstFailure = std::current_exception();
            }
            xPrint(QStringLiteral("LanTransferService: upload failed for %1: %2")
                       .arg(batch->files[index].name, errorText(e)));
            batch->failed = true;
            throw;
        }
        batch->sent[index] = batch->files[index].size;
        batch->filesDone += 1;
        _report(*batch, index, true);
    }
}

QCoro::Task<void> LanTransferService::_uploadFile(std::shared_ptr<Batch> batch, size_t index) {
    const OutgoingFile& file = batch->files[index];
    if (file.path.isEmpty()) {
        throw StateError(QStringLiteral("In-memory files not supported on this platform"));
    }
    auto input = std::make_shared<QFile>(file.path);
    if (!input->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw StateError(QStringLiteral("cannot open %1: %2").arg(file.path, input->errorString()));
    }
    const QString& address = batch->device.address;
    xPrint(QStringLiteral("LanTransferService: uploading %1 to %2").arg(file.name, address));
    // Blocks are read and sealed on a worker while the event loop sends the
    // ones before them: one thread could not keep the socket busy.
    WorkerQueue<SealedBlock> blocks(kLanSealAheadBytes);
    startTransferWorker(
        [out = blocks.workerEnd(), input, key = batch->fileKey]() mutable { _sealBlocks(out, *input, key); });
    HttpClient client([batch]() { batch->throwIfCancelled(); });
    co_await client.connectTo(address, quint16(batch->device.discovery.port), _options.connectTimeoutMs);
    client.sendHead("POST", "/upload", uploadHeaders(batch->senderId, batch->names[index]), -1);
    const std::function<void()> poll = [batch]() { batch->throwIfCancelled(); };
    qint64 fileSent = 0;
    while (true) {
        batch->throwIfCancelled();
        std::optional<SealedBlock> block = co_await blocks.pop(poll);
        if (!block) {
            if (blocks.isStopped()) {
                throw StateError(blocks.error());
            }
            break;
        }
        const qint64 plainSize = block->plainSize;
        if (!co_await client.writeFramedBody(block->frame, _options.uploadStallMs)) {
            break;  // the receiver answered early; its status tells why
        }
        blocks.recycle(std::move(*block));
        fileSent += plainSize;
        batch->sent[index] = fileSent;
        _report(*batch, index, false);
    }
    client.endBody();
    const HttpClientResponse answer = co_await client.readResponse(_options.uploadAnswerWaitMs);
    if (answer.status != 200) {
        throw HttpClientException(QStringLiteral("LAN v2 upload failed (%1)").arg(answer.status));
    }
    xPrint(QStringLiteral("LanTransferService: uploaded %1 (%2 bytes)").arg(file.name).arg(fileSent));
}

void LanTransferService::_sealBlocks(WorkerQueue<SealedBlock>::WorkerEnd out, QFile& input,
                                     const QByteArray& fileKey) {
    // Each block is read, sealed and framed in one buffer: the room for the
    // HTTP chunk framing, the chunk header, the nonce, the sealed bytes and
    // the tag.
    constexpr qsizetype kSealedAt = HttpClient::kFrameHead + kLanChunkHeaderSize + crypto::kGcmNonceSize;
    try {
        crypto::AesGcmContext gcm(fileKey);
        constexpr qsizetype kFrameSize =
            kSealedAt + kLanBlockSize + crypto::kGcmTagSize + HttpClient::kFrameTail;
        while (!out.isStopped()) {
            QByteArray frame;
            if (std::optional<SealedBlock> spare = out.takeSpare(); spare && spare->frame.isDetached()) {
                frame = std::move(spare->frame);
                frame.resize(kFrameSize);
            } else {
                frame = QByteArray(kFrameSize, Qt::Uninitialized);
            }
            const qint64 plainSize = input.read(frame.data() + kSealedAt, kLanBlockSize);
            if (plainSize < 0 || (plainSize == 0 && input.error() != QFileDevice::NoError)) {
                out.stop(QStringLiteral("cannot read %1: %2").arg(input.fileName(), input.errorString()));
                break;
            }
            if (plainSize == 0) {
                out.close();
                break;
            }
            const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceSize);
            gcm.sealInPlace(nonce.constData(), frame.data() + kSealedAt, qsizetype(plainSize));
            const qsizetype sealedSize = crypto::kGcmNonceSize + qsizetype(plainSize) + crypto::kGcmTagSize;
            char* chunk = frame.data() + HttpClient::kFrameHead;
            qToBigEndian(quint32(plainSize), chunk);
            qToBigEndian(quint32(sealedSize), chunk + 4);
            memcpy(chunk + kLanChunkHeaderSize, nonce.constData(), crypto::kGcmNonceSize);
            frame.resize(HttpClient::kFrameHead + kLanChunkHeaderSize + sealedSize + HttpClient::kFrameTail);
            const qint64 size = frame.size();
            if (!out.push(SealedBlock{std::move(frame), plainSize}, size)) {
                break;
            }
        }
    } catch (const std::exception& e) {
        out.stop(errorText(e));
    }
    input.close();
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
    qint64 bytesDone = 0;
    for (qint64 s : batch.sent) {
        bytesDone += s;
    }
    if (!batch.meter->sample(bytesDone, forced)) {
        return;
    }
    if (batch.onProgress) {
        batch.onProgress(LanSendProgress{batch.files[index].name, batch.filesDone, qint64(batch.files.size()),
                                         bytesDone, batch.totalBytes, batch.meter->rateBps()});
    }
}

}  // namespace kovra
