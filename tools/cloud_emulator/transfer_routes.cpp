// Device-to-device transfers, and the state, chunk and completion rules that
// every kind of transfer shares.
#include <QRegularExpression>
#include <QSet>
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "cloud_emulator/event_hub.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

qint64 chunkIndex(const QString& segment) {
    static const QRegularExpression kIndex(QStringLiteral("^(0|[1-9][0-9]{0,17})$"));
    if (!kIndex.match(segment).hasMatch()) {
        refuse(400, QStringLiteral("invalid chunk index"));
    }
    return segment.toLongLong();
}

// Both modes seal every chunk with a nonce and a tag, so its size is exact.
qint64 sealedChunkSize(const CloudTransferFile& file, qint64 index) {
    const qint64 plain = index < file.chunkCount - 1 ? file.chunkSize : file.size - index * file.chunkSize;
    return plain + kChunkOverhead;
}

[[noreturn]] void wrongChunkSize(qint64 expected) {
    refuse(400, QStringLiteral("chunk must be %1 bytes").arg(expected));
}

void checkUploadable(const TransferEntry& t, const QString& actorId) {
    if (actorId != t.sender.id) {
        refuse(403, QStringLiteral("only the sender uploads"));
    }
    if (t.cancelled) {
        refuse(410, QStringLiteral("transfer cancelled"));
    }
    if (t.freed) {
        refuse(410, QStringLiteral("transfer completed"));
    }
    if (!t.isClaimed()) {
        refuse(409, QStringLiteral("transfer not claimed"));
    }
}

const CloudTransferFile& fileOf(const TransferEntry& t, const QString& fileId, qint64 index) {
    const CloudTransferFile* file = t.file(fileId);
    if (!file) {
        refuse(404, QStringLiteral("file not found"));
    }
    if (index >= file->chunkCount) {
        refuse(400, QStringLiteral("invalid chunk index"));
    }
    return *file;
}

}  // namespace

QList<CloudTransferFile> EmulatorCore::readFiles(const Json& body) const {
    const Json& files = requireArray(body, "files");
    if (files.empty() || files.size() > size_t(kMaxTransferFiles)) {
        refuse(400, QStringLiteral("a transfer holds 1 to %1 files").arg(kMaxTransferFiles));
    }
    static const QRegularExpression kFileId(QStringLiteral("^[A-Za-z0-9_-]{1,%1}$").arg(kMaxFileIdLength));
    QList<CloudTransferFile> out;
    QSet<QString> ids;
    qint64 total = 0;
    for (const Json& item : files) {
        const CloudTransferFile f = CloudTransferFile::fromJson(requireObjectItem(item, "files[]"));
        if (!kFileId.match(f.id).hasMatch()) {
            refuse(400, QStringLiteral("invalid file id"));
        }
        if (ids.contains(f.id)) {
            refuse(400, QStringLiteral("duplicate file id"));
        }
        ids.insert(f.id);
        if (f.name.size() > kMaxFileNameLength) {
            refuse(400, QStringLiteral("invalid file name"));
        }
        if (f.size < 0 || f.chunkSize < 1 || f.chunkSize > kMaxChunkSize) {
            refuse(400, QStringLiteral("invalid file size or chunk size"));
        }
        if (f.size > kMaxTransferBytes - total) {
            refuse(413, QStringLiteral("transfer too large"));
        }
        total += f.size;
        if (f.chunkCount != std::max<qint64>(1, (f.size + f.chunkSize - 1) / f.chunkSize)) {
            refuse(400, QStringLiteral("chunkCount does not match size"));
        }
        out.append(f);
    }
    return out;
}

// Never a plaintext transfer.
void EmulatorCore::requireMode(const Json& body) const {
    if (requireString(body, "encryptionMode") != QLatin1String(kEncryptionModeX25519)) {
        refuse(400, QStringLiteral("unsupported encryption mode"));
    }
}

TransferEntry& EmulatorCore::newTransfer(TransferKind kind, const SignedDeviceEnvelope& from,
                                         QList<CloudTransferFile> files, qint64 lifetimeMs) {
    // The id is part of the transfer key, so it is never reused.
    QString id;
    do {
        id = QStringLiteral("t_") + randomToken();
    } while (_transfers.count(id));
    TransferEntry& t = _transfers[id];
    t.id = id;
    t.kind = kind;
    t.sender = from;
    t.files = std::move(files);
    t.createdAt = now();
    t.expiresAt = t.createdAt + lifetimeMs;
    return t;
}

TransferEntry& EmulatorCore::transferFor(const QString& transferId, const QString& actorId, Family family) {
    const auto it = _transfers.find(transferId);
    if (it == _transfers.end()) {
        refuse(404, QStringLiteral("transfer not found"));
    }
    TransferEntry& t = it->second;
    // 403, not 404: that is what sends a receiver on to the envelope routes.
    if (family == Family::transfers && t.kind == TransferKind::envelope) {
        refuse(403, QStringLiteral("envelope transfer"));
    }
    if (family == Family::envelopes && t.kind != TransferKind::envelope) {
        refuse(404, QStringLiteral("transfer not found"));
    }
    if (!t.isParty(actorId)) {
        refuse(403, QStringLiteral("not a party to this transfer"));
    }
    if (t.isExpired(now())) {
        refuse(410, QStringLiteral("transfer expired"));
    }
    return t;
}

Json EmulatorCore::stateJson(const TransferEntry& t) const {
    Json files = Json::array();
    Json chunks = Json::object();
    for (const CloudTransferFile& f : t.files) {
        files.push_back(f.toJson());
        Json indexes = Json::array();
        if (const auto it = t.chunks.find(f.id); it != t.chunks.end()) {
            for (const auto& [index, name] : it->second) {
                indexes.push_back(index);
            }
        }
        chunks[utf8(f.id)] = std::move(indexes);
    }
    Json j = Json::object();
    j["id"] = utf8(t.id);
    j["senderId"] = utf8(t.sender.id);
    if (t.kind != TransferKind::envelope) {
        j["receiverId"] = utf8(t.receiverId);
    }
    j["files"] = std::move(files);
    j["createdAt"] = t.createdAt;
    j["expiresAt"] = t.expiresAt;
    j["completed"] = t.uploaded;
    j["chunks"] = std::move(chunks);
    j["encryption"] = t.encryption;
    // Signed records of both ends, so a receiver can check who sent and a
    // sender whom it sends to; readers that do not know them skip them.
    j["sender"] = t.sender.toJson();
    if (t.receiver) {
        j["receiver"] = t.receiver->toJson();
    }
    return j;
}

Json EmulatorCore::createdEvent(const TransferEntry& t) const {
    return Json{{"type", "transfer.created"},    {"transferId", utf8(t.id)},
                {"senderId", utf8(t.sender.id)}, {"senderName", utf8(t.sender.name)},
                {"fileCount", t.files.size()},   {"totalBytes", t.totalBytes()},
                {"expiresAt", t.expiresAt}};
}

// A device that was offline hears of its transfers when it connects. Code
// transfers are left out: their receiver started them itself.
QStringList EmulatorCore::pendingEvents(const QString& deviceId) const {
    const qint64 t = now();
    QList<const TransferEntry*> pending;
    for (const auto& [id, transfer] : _transfers) {
        if (transfer.cancelled || transfer.isExpired(t)) {
            continue;
        }
        const bool forDevice =
            transfer.kind == TransferKind::device && transfer.receiverId == deviceId && !transfer.delivered;
        const bool forRecipient =
            transfer.kind == TransferKind::envelope &&
            std::any_of(transfer.recipients.begin(), transfer.recipients.end(), [&](const auto& r) {
                return r.first == deviceId && r.second == RecipientState::pending;
            });
        if (forDevice || forRecipient) {
            pending.append(&transfer);
        }
    }
    std::stable_sort(pending.begin(), pending.end(), [](const TransferEntry* a, const TransferEntry* b) {
        return a->createdAt < b->createdAt;
    });
    QStringList frames;
    for (const TransferEntry* transfer : pending) {
        frames.append(QString::fromUtf8(toJsonBytes(createdEvent(*transfer))));
    }
    return frames;
}

void EmulatorCore::freeChunks(TransferEntry& t) {
    if (_store) {
        QStringList names;
        for (const auto& [fileId, indexes] : t.chunks) {
            for (const auto& [index, name] : indexes) {
                names.append(name);
            }
        }
        _store->removeInBackground(std::move(names));
    }
    t.freed = true;
}

void EmulatorCore::pushEvent(const QString& deviceId, const Json& event) {
    if (_hub) {
        _hub->push(deviceId, QString::fromUtf8(toJsonBytes(event)));
    }
}

QCoro::Task<Reply> EmulatorCore::createTransfer(Exchange& exchange) {
    const Json body = co_await exchange.readJsonObject();
    const SignedDeviceEnvelope from = sender(body);
    requireMode(body);
    const QString receiverId = requireString(body, "receiverId");
    QList<CloudTransferFile> files = readFiles(body);
    const auto receiver = _devices.find(receiverId);
    if (receiver == _devices.end() || !receiver->second.isRegistered(now())) {
        refuse(404, QStringLiteral("receiver not registered"));
    }
    TransferEntry& t = newTransfer(TransferKind::device, from, std::move(files), _lifetimes.transferMs);
    t.receiverId = receiver->first;
    t.receiver = receiver->second.record;
    t.encryption = CloudTransferEncryption{kEncryptionModeX25519, from.ephemeral, t.receiver->ephemeral,
                                           from.identity,         std::nullopt,   {}}
                       .toJson();
    pushEvent(t.receiverId, createdEvent(t));
    co_return Reply::json(stateJson(t));
}

QCoro::Task<Reply> EmulatorCore::getTransfer(Exchange& exchange) {
    return getState(exchange, Family::transfers);
}

QCoro::Task<Reply> EmulatorCore::putChunk(Exchange& exchange) {
    return storeChunk(exchange, Family::transfers);
}

QCoro::Task<Reply> EmulatorCore::getChunk(Exchange& exchange) {
    return loadChunk(exchange, Family::transfers);
}

QCoro::Task<Reply> EmulatorCore::completeTransfer(Exchange& exchange) {
    return complete(exchange, Family::transfers);
}

QCoro::Task<Reply> EmulatorCore::getState(Exchange& exchange, Family family) {
    const SignedDeviceEnvelope self = actor(exchange);
    co_await exchange.requireNoBody();
    TransferEntry& t = transferFor(exchange.segments[2], self.id, family);
    const RecipientState* recipient = t.recipient(self.id);
    if (t.cancelled || (recipient && *recipient == RecipientState::declined)) {
        refuse(404, QStringLiteral("transfer cancelled"));
    }
    co_return Reply::json(stateJson(t));
}

// A chunk is listed only once its whole body is on disk; until then a GET
// finds the copy before it, or none.
QCoro::Task<Reply> EmulatorCore::storeChunk(Exchange& exchange, Family family) {
    const SignedDeviceEnvelope self = actor(exchange);
    const QString transferId = exchange.segments[2];
    const QString fileId = exchange.segments[4];
    const qint64 index = chunkIndex(exchange.segments[6]);
    qint64 expected = 0;
    {
        const TransferEntry& t = transferFor(transferId, self.id, family);
        checkUploadable(t, self.id);
        expected = sealedChunkSize(fileOf(t, fileId, index), index);
    }
    if (exchange.request.header("content-type") != kChunkContentType) {
        refuse(415, QStringLiteral("content type must be application/octet-stream"));
    }
    bool hasLength = false;
    const QByteArray length = exchange.request.header("content-length", &hasLength);
    if (hasLength && length.toLongLong() != expected) {
        wrongChunkSize(expected);
    }
    std::unique_ptr<ChunkStore::Writer> writer = _store->begin();
    if (!writer) {
        refuse(500, QStringLiteral("cannot store the chunk"));
    }
    while (std::optional<QByteArray> piece = co_await exchange.nextBodyPiece()) {
        if (writer->size() + piece->size() > expected) {
            wrongChunkSize(expected);
        }
        if (!writer->write(*piece)) {
            refuse(500, QStringLiteral("cannot store the chunk"));
        }
    }
    if (writer->size() != expected) {
        wrongChunkSize(expected);
    }
    // The transfer may have moved on while the body came in.
    TransferEntry& t = transferFor(transferId, self.id, family);
    checkUploadable(t, self.id);
    const std::optional<QString> name = _store->commit(std::move(writer));
    if (!name) {
        refuse(500, QStringLiteral("cannot store the chunk"));
    }
    // Each copy is a whole seal of its own: the newer one simply replaces it.
    QString& slot = t.chunks[fileId][index];
    if (!slot.isEmpty()) {
        _store->remove(slot);
    }
    slot = *name;
    co_return Reply::json(Json::object());
}

QCoro::Task<Reply> EmulatorCore::loadChunk(Exchange& exchange, Family family) {
    const SignedDeviceEnvelope self = actor(exchange);
    co_await exchange.requireNoBody();
    const qint64 index = chunkIndex(exchange.segments[6]);
    TransferEntry& t = transferFor(exchange.segments[2], self.id, family);
    const RecipientState* recipient = t.recipient(self.id);
    if (t.cancelled || (recipient && *recipient == RecipientState::declined)) {
        refuse(404, QStringLiteral("transfer cancelled"));
    }
    if (t.freed) {
        refuse(410, QStringLiteral("transfer completed"));
    }
    const QString& fileId = exchange.segments[4];
    fileOf(t, fileId, index);
    const auto file = t.chunks.find(fileId);
    if (file == t.chunks.end() || !file->second.count(index)) {
        refuse(404, QStringLiteral("chunk not found"));
    }
    std::optional<QByteArray> bytes = _store->read(file->second.at(index));
    if (!bytes) {
        refuse(500, QStringLiteral("cannot read the chunk"));
    }
    co_return Reply::bytes(std::move(*bytes));
}

// The sender and the receiver both complete: the sender once everything is
// uploaded, the receiver once it has everything, which may come first.
QCoro::Task<Reply> EmulatorCore::complete(Exchange& exchange, Family family) {
    const SignedDeviceEnvelope self = actor(exchange);
    co_await exchange.requireNoBody();
    TransferEntry& t = transferFor(exchange.segments[2], self.id, family);
    if (t.cancelled) {
        refuse(410, QStringLiteral("transfer cancelled"));
    }
    if (self.id == t.sender.id) {
        if (!t.delivered && !t.allChunksStored()) {
            refuse(409, QStringLiteral("chunks missing"));
        }
        t.uploaded = true;
    } else if (RecipientState* recipient = t.recipient(self.id)) {
        if (*recipient == RecipientState::declined) {
            refuse(410, QStringLiteral("transfer cancelled"));
        }
        *recipient = RecipientState::done;
        if (!t.anyRecipientPending()) {
            freeChunks(t);
        }
    } else {
        t.delivered = true;
        freeChunks(t);
    }
    co_return Reply::json(Json::object());
}

// Also the cancel of envelope transfers. A recipient's cancel is its
// decline alone: one member must not end a group send for all.
QCoro::Task<Reply> EmulatorCore::cancelTransfer(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    co_await exchange.requireNoBody();
    const auto it = _transfers.find(exchange.segments[2]);
    if (it == _transfers.end()) {
        refuse(404, QStringLiteral("transfer not found"));
    }
    TransferEntry& t = it->second;
    if (!t.isParty(self.id)) {
        refuse(403, QStringLiteral("not a party to this transfer"));
    }
    if (t.isExpired(now())) {
        refuse(410, QStringLiteral("transfer expired"));
    }
    if (t.kind == TransferKind::envelope && self.id != t.sender.id) {
        RecipientState* recipient = t.recipient(self.id);
        if (*recipient == RecipientState::pending) {
            *recipient = RecipientState::declined;
        }
        if (!t.anyRecipientPending()) {
            freeChunks(t);
        }
    } else if (!t.delivered) {
        t.cancelled = true;
        freeChunks(t);
    }
    co_return Reply::json(Json::object());
}

}  // namespace kovra::emu
