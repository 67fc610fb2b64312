#include "models/cloud_records.h"

#include <nlohmann/json.hpp>

#include "utilities/errors.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

[[noreturn]] void fail(const char* text) {
    throw FormatException(QString::fromLatin1(text));
}

void putOptional(Json& j, const char* key, const std::optional<QString>& value) {
    if (value) {
        j[key] = utf8(*value);
    }
}

}  // namespace

Json CloudTransferFile::toJson() const {
    Json j = Json::object();
    j["id"] = utf8(id);
    j["name"] = utf8(name);
    j["size"] = size;
    j["chunkSize"] = chunkSize;
    j["chunkCount"] = chunkCount;
    return j;
}

CloudTransferFile CloudTransferFile::fromJson(const Json& map) {
    CloudTransferFile f;
    f.id = _string(map, "id");
    f.name = _string(map, "name");
    f.size = _int(map, "size");
    f.chunkSize = _int(map, "chunkSize");
    f.chunkCount = _int(map, "chunkCount");
    return f;
}

CloudTransferChunks chunks(const Json& value) {
    CloudTransferChunks out;
    if (value.is_null()) {
        return out;
    }
    if (!value.is_object()) {
        fail("Cloud transfer chunks are invalid");
    }
    for (const auto& [fileId, indexes] : value.items()) {
        if (!indexes.is_array()) {
            fail("Cloud transfer chunk indexes are invalid");
        }
        FileChunks entry{QString::fromStdString(fileId), {}};
        for (const Json& index : indexes) {
            const std::optional<qint64> n = jsonInteger(index);
            if (!n) {
                fail("Cloud transfer chunk index is invalid");
            }
            entry.indexes.insert(*n);
        }
        out.append(std::move(entry));
    }
    return out;
}

Json RecipientEnvelope::toJson() const {
    Json j = Json::object();
    j["deviceId"] = utf8(deviceId);
    j["identityKey"] = utf8(identityKey);
    j["prekeyId"] = utf8(prekeyId);
    j["encryptedContentKey"] = utf8(encryptedContentKey);
    return j;
}

RecipientEnvelope RecipientEnvelope::fromJson(const Json& map) {
    RecipientEnvelope r;
    r.deviceId = _string(map, "deviceId");
    r.identityKey = _string(map, "identityKey");
    r.prekeyId = _string(map, "prekeyId");
    r.encryptedContentKey = _string(map, "encryptedContentKey");
    return r;
}

Json CloudTransferEncryption::toJson() const {
    Json j = Json::object();
    j["mode"] = utf8(mode);
    j["senderEphemeral"] = utf8(senderEphemeral);
    putOptional(j, "receiverEphemeral", receiverEphemeral);
    putOptional(j, "senderIdentityKey", senderIdentityKey);
    putOptional(j, "manifestSignature", manifestSignature);
    if (!recipients.isEmpty()) {
        Json list = Json::array();
        for (const RecipientEnvelope& r : recipients) {
            list.push_back(r.toJson());
        }
        j["recipients"] = std::move(list);
    }
    return j;
}

CloudTransferEncryption CloudTransferEncryption::fromJson(const Json& map) {
    CloudTransferEncryption e;
    e.mode = _string(map, "mode");
    e.senderEphemeral = _string(map, "senderEphemeral");
    e.receiverEphemeral = _optionalNonEmptyString(map, "receiverEphemeral");
    e.senderIdentityKey = _optionalNonEmptyString(map, "senderIdentityKey");
    e.manifestSignature = _optionalNonEmptyString(map, "manifestSignature");
    const Json* recipients = findMember(map, "recipients");
    if (recipients && !recipients->is_null()) {
        if (!recipients->is_array()) {
            fail("Cloud transfer recipients are invalid");
        }
        for (const Json& item : *recipients) {
            e.recipients.append(RecipientEnvelope::fromJson(castObject(item, "recipients[]")));
        }
    }
    return e;
}

std::optional<CloudTransferEncryption> CloudTransferEncryption::fromJsonOrNull(const Json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_object()) {
        fail("Cloud transfer encryption is invalid");
    }
    return fromJson(value);
}

std::optional<RecipientEnvelope> CloudTransferEncryption::recipientFor(const QString& deviceId) const {
    for (const RecipientEnvelope& r : recipients) {
        if (r.deviceId == deviceId) {
            return r;
        }
    }
    return std::nullopt;
}

CloudTransferState CloudTransferState::fromJson(const Json& map) {
    // The order of the checks is part of the contract: which text a caller
    // sees for a state with several faults.
    const Json* files = findMember(map, "files");
    if (!files || !files->is_array()) {
        fail("Cloud transfer files are missing");
    }
    CloudTransferState s;
    s.id = _string(map, "id");
    s.senderId = _string(map, "senderId");
    s.receiverId = _optionalString(map);
    for (const Json& item : *files) {
        s.files.append(CloudTransferFile::fromJson(castObject(item, "files[]")));
    }
    _int(map, "createdAt");
    s.expiresAt = _int(map, "expiresAt");
    const Json* chunkMap = findMember(map, "chunks");
    s.chunks = kovra::chunks(chunkMap ? *chunkMap : Json());
    const Json* encryption = findMember(map, "encryption");
    s.encryption = CloudTransferEncryption::fromJsonOrNull(encryption ? *encryption : Json());
    return s;
}

bool CloudTransferState::hasChunk(const QString& fileId, qint64 index) const {
    for (const FileChunks& entry : chunks) {
        if (entry.fileId == fileId) {
            return entry.indexes.contains(index);
        }
    }
    return false;
}

CloudStrangerTransferSession CloudStrangerTransferSession::fromJson(const Json& map) {
    const Json* transfer = findMember(map, "transfer");
    if (!transfer || !transfer->is_object()) {
        fail("Cloud stranger transfer is missing");
    }
    CloudStrangerTransferSession session;
    session.code = _string(map, "code");
    session.transfer = CloudTransferState::fromJson(*transfer);
    return session;
}

Json CloudDevice::toJson() const {
    Json j = Json::object();
    j["id"] = utf8(id);
    j["name"] = utf8(name);
    j["platform"] = utf8(platform);
    j["identity"] = utf8(identity);
    return j;
}

CloudDevice CloudDevice::fromJson(const Json& map) {
    CloudDevice d;
    d.id = _string(map, "id");
    d.name = _string(map, "name");
    d.platform = _string(map, "platform");
    d.identity = _string(map, "identity");
    return d;
}

Json WanEndpoint::toJson() const {
    Json j = Json::object();
    j["ephemeral"] = utf8(ephemeral);
    putOptional(j, "relay", relay);
    return j;
}

WanEndpoint WanEndpoint::fromJson(const Json& map) {
    WanEndpoint w;
    w.ephemeral = _string(map, "ephemeral");
    const Json* relay = findMember(map, "relay");
    if (relay && relay->is_string() && !relay->get_ref<const std::string&>().empty()) {
        w.relay = jsonText(*relay);
    }
    return w;
}

CloudDeviceRecord CloudDeviceRecord::fromJson(const Json& map) {
    CloudDeviceRecord r;
    r.device = CloudDevice::fromJson(requiredObject(map, "device"));
    WanEndpoint::fromJson(requiredObject(map, "wan"));
    _string(map, "nonce");
    _int(map, "registeredAt");
    r.expiresAt = _int(map, "expiresAt");
    return r;
}

Json MailboxMessage::toJson() const {
    Json j = Json::object();
    j["id"] = utf8(id);
    j["toDeviceId"] = utf8(toDeviceId);
    j["fromDeviceId"] = utf8(fromDeviceId);
    j["type"] = utf8(type);
    j["ciphertext"] = utf8(ciphertext);
    j["createdAt"] = createdAt;
    j["expiresAt"] = expiresAt;
    return j;
}

MailboxMessage MailboxMessage::fromJson(const Json& map) {
    MailboxMessage m;
    m.id = castString(map, "id");
    m.toDeviceId = castString(map, "toDeviceId");
    m.fromDeviceId = castString(map, "fromDeviceId");
    m.type = castString(map, "type");
    m.ciphertext = castString(map, "ciphertext");
    m.createdAt = castInt(map, "createdAt");
    m.expiresAt = castInt(map, "expiresAt");
    return m;
}

CloudTransferState parseCloudTransferState(const QString& text) {
    return CloudTransferState::fromJson(parseJsonObject(text));
}

CloudDeviceRecord parseCloudDeviceRecord(const QString& text) {
    return CloudDeviceRecord::fromJson(parseJsonObject(text));
}

CloudStrangerTransferSession parseCloudStrangerTransferSession(const QString& text) {
    return CloudStrangerTransferSession::fromJson(parseJsonObject(text));
}

QCoro::Task<CloudTransferState> decodeCloudTransferStateInBackground(QString text) {
    co_return co_await safeCompute(&parseCloudTransferState, std::move(text),
                                   QStringLiteral("parseCloudTransferState"));
}

QCoro::Task<CloudDeviceRecord> decodeCloudDeviceRecordInBackground(QString text) {
    co_return co_await safeCompute(&parseCloudDeviceRecord, std::move(text),
                                   QStringLiteral("parseCloudDeviceRecord"));
}

QCoro::Task<CloudStrangerTransferSession> decodeCloudStrangerTransferSessionInBackground(QString text) {
    co_return co_await safeCompute(&parseCloudStrangerTransferSession, std::move(text),
                                   QStringLiteral("parseCloudStrangerTransferSession"));
}

}  // namespace kovra
