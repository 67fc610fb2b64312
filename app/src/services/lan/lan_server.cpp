#include "services/lan/lan_server.h"

#include <QDir>
#include <QFile>
#include <cstring>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "models/discovery_message.h"
#include "os/disk_space.h"
#include "services/desktop/receive_location_service.h"
#include "services/lan/lan_chunk_reader.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/file_names.h"
#include "utilities/json_parse.h"
#include "utilities/logging.h"
#include "utilities/utf8.h"
#include "utilities/worker_queue.h"

namespace kovra {

using http::HttpRequest;
using http::HttpResponseWriter;

namespace {

// Text a peer sent: strict UTF-8.
QString peerText(const QByteArray& bytes) {
    return strictUtf8(bytes, QStringLiteral("invalid UTF-8"));
}

// A count is an int of at least zero.
qint64 requireCount(const Json& object, const char* key) {
    const qint64 value = requireInt(object, key);
    if (value < 0) {
        throw FormatException(QStringLiteral("Negative count: ") + QLatin1String(key));
    }
    return value;
}

// What an accept request signs besides the sender's device fields.
struct AcceptProof {
    QString nonce;
    QString signature;
    QString ephemeral;
};

// The request an accept body asks for; null for a refused member. A
// description of another type is a handler error, not a refusal.
std::shared_ptr<LanAcceptRequest> parseAcceptRequest(const Json& json, AcceptProof& proof) {
    auto accept = std::make_shared<LanAcceptRequest>();
    try {
        const Json& hdr = requireObject(json, "hdr");
        const Json& body = requireObject(json, "body");
        proof.nonce = requireString(hdr, "nonce");
        proof.signature = requireString(hdr, "sig");
        const Json& device = requireObject(body, "device");
        const Json& lan = requireObject(body, "lan");
        const Json& transfer = requireObject(body, "transfer");
        accept->id = requireString(device, "id");
        accept->name = requireString(device, "name");
        accept->platform = requireString(device, "platform");
        accept->identity = requireString(device, "identity");
        proof.ephemeral = requireString(lan, "ephemeral");
        accept->fileCount = requireCount(transfer, "file_count");
        accept->totalBytes = requireCount(transfer, "total_bytes");
        accept->description =
            optionalString(transfer, "description",
                           JsonFailure::typeError(QStringLiteral("transfer description is not a string")))
                .value_or(QString());
    } catch (const FormatException&) {
        return nullptr;
    }
    return accept;
}

void throwIfServerGone(const std::weak_ptr<char>& alive) {
    if (alive.expired()) {
        throw StateError(QStringLiteral("server closed"));
    }
}

void throwIfCancelled(const LanSession& session) {
    if (session.cancelled) {
        throw StateError(QStringLiteral("LAN receive cancelled by receiver"));
    }
}

}  // namespace

QByteArray lanFileKey(const QByteArray& sharedSecret) {
    return crypto::hkdfSha256(sharedSecret, {}, QByteArray(kLanFileKeyInfo), 32);
}

void LanAcceptRequest::_decide(bool yes) {
    if (_decision || _expired) {
        return;
    }
    _decision = yes;
    _wake.notify();
}

void LanAcceptRequest::_expire() {
    if (_expired) {
        return;
    }
    _expired = true;
    _wake.notify();
    Q_EMIT expired();
}

LanServer::LanServer(QString deviceName, LanIdentity& identity, LanServerOptions options)
    : _identity(identity),
      _deviceName(std::move(deviceName)),
      _options(std::move(options)),
      _http(
          _options.basePort, kLanServerPortCount, QStringLiteral("LanServer"),
          [this](HttpRequest& rq, HttpResponseWriter& rs) { return _handle(rq, rs); },
          [this]() { _sessions.clear(); },
          http::HttpServerOptions{.label = QStringLiteral("LanServer"),
                                  .maxConnections = kLanMaxConnections,
                                  .idleTimeoutMs = _options.idleTimeoutMs,
                                  .requestTimeoutMs = _options.requestTimeoutMs}),
      _nonces(_options.clock ? *_options.clock : Clock::system(), kLanNonceMemoryMs, kLanNonceMemorySize) {
    if (!_options.sleeper) {
        _options.sleeper = &Sleeper::system();
    }
    if (!_options.receiveDirectory) {
        _options.receiveDirectory = []() { return ReceiveLocationService::defaultDirectory(); };
    }
    if (!_options.clock) {
        _options.clock = &Clock::system();
    }
}

LanServer::LanServer(QString deviceName, IdentityService& identity, LanServerOptions options)
    : LanServer(std::move(deviceName), *lanIdentityOf(identity).release(), std::move(options)) {
    _ownedIdentity.reset(&_identity);
}

LanServer::~LanServer() {
    for (const auto& request : std::as_const(_pending)) {
        request->_expire();
    }
}

void LanServer::start() {
    _http.start();
}

void LanServer::cancelReceive(const QString& senderId) {
    if (auto it = _sessions.find(senderId); it != _sessions.end()) {
        (*it)->cancelled = true;
    }
}

void LanServer::noteDiscoveryNonce(const QString& nonce) {
    if (!nonce.isEmpty()) {
        _nonces.remember(nonce);
    }
}

QByteArray LanServer::_deviceJson(bool withStatus) const {
    Json out = Json::object();
    if (withStatus) {
        out["status"] = "received";
    }
    out["device"] = Json{{"id", utf8(_identity.deviceId())},
                         {"name", utf8(_deviceName)},
                         {"platform", build::kPlatform},
                         {"identity", utf8(_identity.identityPublicKey())}};
    out["lan"] = Json{{"port", qint64(port())}, {"ephemeral", utf8(_identity.ephemeralPublicKey())}};
    return toJsonBytes(out);
}

QCoro::Task<void> LanServer::_handle(HttpRequest& request, HttpResponseWriter& response) {
    if (request.method == "GET" && request.path == "/device") {
        _handleDevice(response);
    } else if (request.method == "POST" && request.path == "/accept") {
        co_await _handleAccept(request, response);
    } else if (request.method == "POST" && request.path == "/upload") {
        co_await _handleUpload(request, response);
    } else if (request.method == "POST" && request.path == "/done") {
        co_await _handleDone(request, response);
    } else {
        response.send(404);
    }
}

void LanServer::_handleDevice(HttpResponseWriter& response) {
    response.send(200, _deviceJson(false), kLanJsonContentType);
}

QCoro::Task<void> LanServer::_handleAccept(HttpRequest& request, HttpResponseWriter& response) {
    std::weak_ptr<char> alive = _alive;
    QByteArray raw;
    try {
        raw = co_await request.readAll(kLanAcceptBodyLimit);
    } catch (const FormatException&) {
        response.send(400);
        co_return;
    }
    // Not UTF-8 or not a JSON object: a handler error.
    auto decoding = decodeJsonObjectInBackground(peerText(raw));
    const Json json = co_await std::move(decoding);
    if (alive.expired()) {
        co_return;
    }

    AcceptProof proof;
    const std::shared_ptr<LanAcceptRequest> accept = parseAcceptRequest(json, proof);
    if (!accept) {
        response.send(400);
        co_return;
    }
    accept->address = request.peerAddress.toString();

    // An empty nonce could not be remembered, so it could be replayed.
    if (proof.nonce.isEmpty() || _nonces.contains(proof.nonce)) {
        xPrint(QStringLiteral("LanServer: /accept refused: nonce already used sender=%1").arg(accept->id));
        response.send(400);
        co_return;
    }
    QString payload = signedLanDiscoveryPayload(accept->id, accept->name, accept->platform, accept->identity,
                                                proof.ephemeral, proof.nonce);
    const bool verified =
        co_await _verifyAccept(accept, std::move(payload), proof.signature, proof.ephemeral, alive);
    if (alive.expired()) {
        co_return;
    }
    if (!verified) {
        response.send(400);
        co_return;
    }
    _nonces.remember(proof.nonce);

    if (const std::optional<int> refusal = _decisionRefusal(*accept)) {
        response.send(*refusal);
        co_return;
    }
    _startAcceptHandler(accept);
    const std::optional<bool> decision = co_await _waitForDecision(accept, request);
    if (alive.expired()) {
        co_return;
    }
    if (auto it = _pending.find(accept->id); it != _pending.end() && *it == accept) {
        _pending.erase(it);
    }

    if (decision.value_or(false) && !request.isClientGone()) {
        _openSession(*accept, request.peerAddress);
        response.send(200, _deviceJson(true), kLanJsonContentType);
    } else {
        response.send(403);
    }
}

QCoro::Task<bool> LanServer::_verifyAccept(std::shared_ptr<LanAcceptRequest> accept, QString payload,
                                           QString signature, QString ephemeral, std::weak_ptr<char> alive) {
    try {
        const bool verified =
            co_await _identity.verifyDiscoverySignature(accept->identity, payload, signature);
        if (verified && !alive.expired()) {
            accept->_sharedSecret = co_await _identity.deriveLanSharedSecret(ephemeral);
        }
        co_return verified;
    } catch (const FormatException&) {
    } catch (const CryptoException&) {
    }
    // A key or signature that does not read is refused as a forged one.
    co_return false;
}

std::optional<int> LanServer::_decisionRefusal(const LanAcceptRequest& accept) const {
    if (!acceptRequestHandler) {
        return 503;
    }
    if (_pending.contains(accept.id) || _pending.size() >= kLanMaxPendingDecisions) {
        xPrint(QStringLiteral("LanServer: /accept refused: a decision is already pending sender=%1")
                   .arg(accept.id));
        return 403;
    }
    return std::nullopt;
}

void LanServer::_startAcceptHandler(const std::shared_ptr<LanAcceptRequest>& accept) {
    _pending.insert(accept->id, accept);
    QCoro::Task<void> handlerTask;
    try {
        handlerTask = acceptRequestHandler(accept);
    } catch (...) {
        // A handler that fails before it starts must not leave this sender
        // blocked behind a decision that will never come.
        _pending.remove(accept->id);
        throw;
    }
    spawn(std::move(handlerTask), QStringLiteral("LanServer: accept handler"));
}

QCoro::Task<std::optional<bool>> LanServer::_waitForDecision(std::shared_ptr<LanAcceptRequest> accept,
                                                             HttpRequest& httpRequest) {
    // The sender going away ends the wait: nobody would see the answer.
    httpRequest.onClientGone([weak = std::weak_ptr<LanAcceptRequest>(accept)]() {
        if (auto a = weak.lock()) {
            a->_expire();
        }
    });
    // Ends with the server too, which has expired every request by then.
    spawn(
        [](std::weak_ptr<LanAcceptRequest> weak, Sleeper& sleeper, qint64 ms,
           const LanServer* server) -> QCoro::Task<void> {
            co_await sleeper.sleepWhileAlive(ms, server);
            if (auto a = weak.lock()) {
                a->_expire();
            }
        }(accept, *_options.sleeper, _options.decisionWaitMs, this),
        QStringLiteral("LanServer: decision wait"));
    while (!accept->_decision && !accept->_expired) {
        co_await accept->_wake.wait();
    }
    const std::optional<bool> decision = accept->_decision;
    accept->_expire();
    co_return decision;
}

void LanServer::_openSession(const LanAcceptRequest& accept, const QHostAddress& address) {
    auto session = std::make_shared<LanSession>();
    session->sharedSecret = accept._sharedSecret;
    session->fileKey = lanFileKey(accept._sharedSecret);
    session->address = address;
    session->fileCount = accept.fileCount;
    session->totalBytes = accept.totalBytes;
    _sessions.insert(accept.id, session);
}

QString LanServer::_fileNameOf(const HttpRequest& request) const {
    const QByteArray header = request.header(kLanFileNameHeader).trimmed();
    if (!header.isEmpty()) {
        try {
            return peerText(base64UrlDecodePadded(QString::fromLatin1(header)));
        } catch (const std::exception& e) {
            xPrint(QStringLiteral("LanServer: invalid filename header: ") + errorText(e));
        }
    }
    if (auto name = request.queryParameter(QStringLiteral("name")); name && !name->isEmpty()) {
        return *name;
    }
    return QString::fromLatin1(kReceivedFileFallbackName);
}

// It stays in the frame of the handler, which awaits every step.
struct LanServer::Upload {
    QString senderId;
    QString safeName;
    std::shared_ptr<LanSession> session;
    QString folder;
    std::shared_ptr<QFile> file;  // the worker's too once it runs
    QString tempPath;
    std::optional<WorkerQueue<LanSealedChunk>> chunks;  // to the worker
    bool wroteFirst = false;
    qint64 queued = 0;  // plain bytes handed on to be written
};

QCoro::Task<void> LanServer::_handleUpload(HttpRequest& request, HttpResponseWriter& response) {
    std::weak_ptr<char> alive = _alive;
    Upload upload;
    upload.senderId = QString::fromUtf8(request.header(kLanSenderIdHeader)).trimmed();
    if (upload.senderId.isEmpty()) {
        response.send(400);
        co_return;
    }
    upload.session = _uploadSession(upload.senderId, request);
    if (!upload.session) {
        response.send(403);
        co_return;
    }
    request.keepSlot();
    upload.safeName = cleanReceivedFileName(_fileNameOf(request));

    ++upload.session->activeUploads;
    struct ActiveGuard {
        std::shared_ptr<LanSession> s;
        ~ActiveGuard() { --s->activeUploads; }
    } guard{upload.session};

    upload.folder = co_await _options.receiveDirectory();
    if (alive.expired()) {
        co_return;
    }
    _createPartFile(upload);

    QString finalPath;
    try {
        co_await _receiveChunks(upload, request, alive);
        co_await _closePartFile(upload, alive);
        finalPath = moveIntoPlaceNoReplace(upload.tempPath, upload.folder, upload.safeName);
    } catch (const std::exception& e) {
        const QString error = errorText(e);
        _abandonUpload(upload, error);
        if (!alive.expired() && onUploadFailed) {
            onUploadFailed(upload.senderId, upload.safeName, error);
        }
        throw;
    }
    _countReceivedFile(upload, finalPath);
    response.send(200);
}

std::shared_ptr<LanSession> LanServer::_uploadSession(const QString& senderId,
                                                      const HttpRequest& request) const {
    std::shared_ptr<LanSession> session = _sessions.value(senderId);
    if (!session || session->cancelled || session->address != request.peerAddress ||
        session->filesReceived + session->activeUploads >= session->fileCount ||
        session->activeUploads >= kLanMaxUploadsPerSession) {
        return nullptr;
    }
    return session;
}

void LanServer::_createPartFile(Upload& upload) {
    // Written under a hidden name and moved into place only when complete,
    // so a crash never leaves a truncated file that looks whole. The folder
    // is made only when it is not there: the usual case costs no look.
    upload.file = std::make_shared<QFile>();
    QFile& file = *upload.file;
    if (!openPartFile(file, upload.folder, QIODevice::Unbuffered) &&
        (!QDir().mkpath(upload.folder) || !openPartFile(file, upload.folder, QIODevice::Unbuffered))) {
        const QString error = partFileError(file, upload.folder);
        if (onUploadFailed) {
            onUploadFailed(upload.senderId, upload.safeName, error);
        }
        throw StateError(error);
    }
    upload.tempPath = file.fileName();
}

QCoro::Task<void> LanServer::_receiveChunks(Upload& upload, HttpRequest& request, std::weak_ptr<char> alive) {
    // The first chunk is opened and written here; from a second one on,
    // chunks are opened, checked and written on a worker while the event
    // loop reads the next ones, and the file is the worker's. A small file
    // so never waits for a thread.
    LanSession& session = *upload.session;
    ChunkReader reader([&request]() { return request.readChunk(); });
    while (true) {
        throwIfCancelled(session);
        const std::optional<LanChunkHeader> header = co_await reader.readHeader();
        throwIfServerGone(alive);
        if (!header) {
            co_return;
        }
        LanSealedChunk chunk;
        chunk.pieces = co_await reader.readPiecesExactly(header->sealedLength);
        throwIfServerGone(alive);
        throwIfCancelled(session);
        chunk.plainLength = header->plainLength;
        if (!upload.wroteFirst) {
            upload.queued += header->plainLength;
            _writeChunkHere(session, chunk, *upload.file, upload.folder);
            upload.queued -= header->plainLength;  // counted once below, as for the worker's chunks
            upload.wroteFirst = true;
        } else {
            if (!upload.chunks) {
                upload.chunks.emplace(kLanWriteBehindBytes);
                startTransferWorker(
                    [in = upload.chunks->workerEnd(), file = upload.file, key = session.fileKey,
                     folder = upload.folder]() mutable { _writeChunks(in, *file, key, folder); });
            }
            if (!co_await upload.chunks->push(std::move(chunk), qint64(header->sealedLength))) {
                throw StateError(upload.chunks->error());
            }
        }
        throwIfServerGone(alive);
        upload.queued += header->plainLength;
        if (onBytesReceived) {
            onBytesReceived(upload.senderId, header->plainLength);
        }
    }
}

QCoro::Task<void> LanServer::_closePartFile(Upload& upload, std::weak_ptr<char> alive) {
    if (!upload.chunks) {
        upload.file->close();
        co_return;
    }
    upload.chunks->close();
    co_await upload.chunks->waitForWorker();
    throwIfServerGone(alive);
    if (upload.chunks->isStopped()) {
        throw StateError(upload.chunks->error());
    }
}

void LanServer::_abandonUpload(Upload& upload, const QString& error) {
    if (upload.chunks) {
        upload.chunks->stop();
    } else {
        upload.file->close();
    }
    // The worker may still hold the file open; its name goes now.
    QFile::remove(upload.tempPath);
    xPrint(QStringLiteral("LanServer: /upload failed name=%1 after %2 bytes: %3")
               .arg(upload.safeName)
               .arg(upload.queued)
               .arg(error));
}

void LanServer::_countReceivedFile(Upload& upload, const QString& finalPath) {
    LanSession& session = *upload.session;
    const qint64 written = upload.queued;
    if (upload.chunks) {
        session.sinceFreeCheck += written;  // what the worker wrote counts against the free space too
    }
    session.filesReceived += 1;
    session.bytesReceived += written;
    const QString finalName = finalPath.mid(finalPath.lastIndexOf(QLatin1Char('/')) + 1);
    const bool exported = false;  // no gallery export on this platform
    if (onFileReceived) {
        onFileReceived(upload.senderId, finalPath, finalName, exported);
    }
}

namespace {

// Opens a chunk's sealed bytes (nonce, ciphertext and tag, lying across the
// received pieces) where they lie into `out`, which has room for the sealed
// size less the nonce and tag; returns the opened size. `cipher` is scratch
// room.
qsizetype openChunkInto(crypto::AesGcmContext& gcm, const LanSealedChunk& chunk, char* out,
                        std::vector<crypto::AesGcmContext::Span>& cipher) {
    qsizetype sealedSize = 0;
    for (const QByteArray& piece : chunk.pieces) {
        sealedSize += piece.size();
    }
    const qsizetype cipherEnd = sealedSize - crypto::kGcmTagSize;
    char nonce[crypto::kGcmNonceSize] = {};
    char tag[crypto::kGcmTagSize] = {};
    cipher.clear();
    qsizetype at = 0;
    for (const QByteArray& piece : chunk.pieces) {
        const qsizetype begin = at;
        const qsizetype end = at + piece.size();
        at = end;
        // Whatever of [0, 12) nonce, [12, cipherEnd) ciphertext and
        // [cipherEnd, sealedSize) tag this piece holds.
        const auto copyPart = [&](char* to, qsizetype from, qsizetype until) {
            const qsizetype lo = std::max(begin, from);
            const qsizetype hi = std::min(end, until);
            if (lo < hi) {
                memcpy(to + (lo - from), piece.constData() + (lo - begin), size_t(hi - lo));
            }
        };
        copyPart(nonce, 0, crypto::kGcmNonceSize);
        copyPart(tag, cipherEnd, sealedSize);
        const qsizetype lo = std::max<qsizetype>(begin, crypto::kGcmNonceSize);
        const qsizetype hi = std::min(end, cipherEnd);
        if (lo < hi) {
            cipher.push_back({piece.constData() + (lo - begin), hi - lo});
        }
    }
    gcm.open(nonce, cipher.data(), qsizetype(cipher.size()), tag, out);
    cipher.clear();
    const qsizetype opened = sealedSize - kLanSealOverhead;
    if (opened != qsizetype(chunk.plainLength)) {
        throw FormatException(QStringLiteral("LAN chunk length mismatch"));
    }
    return opened;
}

qsizetype openedSize(const LanSealedChunk& chunk) {
    qsizetype sealedSize = 0;
    for (const QByteArray& piece : chunk.pieces) {
        sealedSize += piece.size();
    }
    return sealedSize - kLanSealOverhead;
}

// As openChunkInto, into `plain` resized to fit.
void openChunk(crypto::AesGcmContext& gcm, const LanSealedChunk& chunk, QByteArray& plain,
               std::vector<crypto::AesGcmContext::Span>& cipher) {
    plain.resize(openedSize(chunk));
    openChunkInto(gcm, chunk, plain.data(), cipher);
}

}  // namespace

void LanServer::_writeChunkHere(LanSession& session, const LanSealedChunk& chunk, QFile& output,
                                const QString& folder) {
    if (!session.gcm) {
        session.gcm = std::make_shared<crypto::AesGcmContext>(session.fileKey);
    }
    std::vector<crypto::AesGcmContext::Span> cipher;
    cipher.reserve(chunk.pieces.size());
    openChunk(*session.gcm, chunk, session.plain, cipher);
    const QByteArray& plain = session.plain;
    if (session.freeFolder != folder || session.sinceFreeCheck >= kLanFreeSpaceCheckBytes) {
        session.freeKnown = os::freeDiskBytes(folder);
        session.freeFolder = folder;
        session.sinceFreeCheck = 0;
    }
    if (session.freeKnown >= 0 &&
        session.freeKnown - session.sinceFreeCheck < plain.size() + kLanFreeSpaceReserve) {
        throw StateError(QStringLiteral("not enough free space in %1").arg(folder));
    }
    if (!writeInSlices(output, plain.constData(), plain.size())) {
        throw StateError(QStringLiteral("write failed: %1").arg(output.errorString()));
    }
    session.sinceFreeCheck += plain.size();
    if (session.plain.capacity() > kLanKeptPlainBytes) {
        session.plain = QByteArray();  // a peer's oversized chunk is not kept for the batch
    }
}

void LanServer::_writeChunks(WorkerQueue<LanSealedChunk>::WorkerEnd in, QFile& output,
                             const QByteArray& fileKey, const QString& folder) {
    try {
        crypto::AesGcmContext gcm(fileKey);
        QByteArray plain;
        std::vector<crypto::AesGcmContext::Span> cipher;
        std::vector<LanSealedChunk> batch;
        qint64 freeKnown = -1;
        qint64 sinceFreeCheck = kLanFreeSpaceCheckBytes;
        qint64 held = 0;
        // A batch of chunks opens into one buffer and goes out in a few
        // large writes: a hand-over and a write per chunk showed in profiles.
        while (in.popBatch(batch, kLanWriteBatchBytes, &held)) {
            qsizetype total = 0;
            for (const LanSealedChunk& chunk : batch) {
                total += openedSize(chunk);
            }
            plain.resize(total);
            qsizetype at = 0;
            for (const LanSealedChunk& chunk : batch) {
                at += openChunkInto(gcm, chunk, plain.data() + at, cipher);
            }
            batch.clear();  // the received pieces can go back now
            in.release(held);
            // statfs for every chunk cost as much as a copy of it; the free
            // space is asked again after every few MiB and counted down between.
            if (sinceFreeCheck >= kLanFreeSpaceCheckBytes) {
                freeKnown = os::freeDiskBytes(folder);
                sinceFreeCheck = 0;
            }
            if (freeKnown >= 0 && freeKnown - sinceFreeCheck < plain.size() + kLanFreeSpaceReserve) {
                throw StateError(QStringLiteral("not enough free space in %1").arg(folder));
            }
            if (!writeInSlices(output, plain.constData(), plain.size())) {
                throw StateError(QStringLiteral("write failed: %1").arg(output.errorString()));
            }
            sinceFreeCheck += plain.size();
        }
    } catch (const std::exception& e) {
        in.stop(errorText(e));
    }
    output.close();
    in.finished();
}

QCoro::Task<void> LanServer::_handleDone(HttpRequest& request, HttpResponseWriter& response) {
    bool present = false;
    const QString senderId = QString::fromUtf8(request.header(kLanSenderIdHeader, &present)).trimmed();
    bool ended = false;
    if (present && !senderId.isEmpty()) {
        if (auto it = _sessions.find(senderId); it != _sessions.end()) {
            if ((*it)->address != request.peerAddress) {
                response.send(403);
                co_return;
            }
            xPrint(QStringLiteral("LanServer: batch done sender=%1 files=%2 bytes=%3")
                       .arg(senderId)
                       .arg((*it)->filesReceived)
                       .arg((*it)->bytesReceived));
            _sessions.erase(it);
            ended = true;
        }
    }
    std::weak_ptr<char> alive = _alive;
    co_await request.discardBody(kLanDoneBodyLimit);
    if (alive.expired()) {
        co_return;
    }
    response.send(200);
    // Only a batch's own end completes it; a bare /done names no batch.
    if (ended && onBatchDone) {
        onBatchDone(senderId);
    }
}

}  // namespace kovra
