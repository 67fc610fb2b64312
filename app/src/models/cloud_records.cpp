/*
 * Maps the JSON of cloud transfers, devices and mailbox messages to plain structs, and most of
 * them back. Nested records are read by calling the inner type's fromJson, so a fault deep inside
 * a transfer state ends the whole read by exception and no half-filled record is returned. Reading
 * a transfer state depends on order: its file list has to be complete before the chunk map,
 * because the list decides which chunk indexes are kept. The parse functions take the full text of
 * an answer, and the background variants hand those same functions to safeCompute. No state is
 * shared between calls.
 */
#include "models/cloud_records.h"

#include <QHash>
#include <limits>
#include <nlohmann/json.hpp>

#include "utilities/errors.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

// Being noreturn lets attachedRecord end its catch branch here without returning a value.
[[noreturn]] void fail(const char* text) {
    throw FormatException(QString::fromLatin1(text));
}

// A signed device record the service adds to a state. A reader that does
// not know the member skips it, so its absence is the ordinary case; a
// member that is there must be a whole record.
std::optional<SignedDeviceEnvelope> attachedRecord(const Json& map, const char* key, const char* invalid) {
    const Json* value = jsonMember(map, key);
    // An explicit null counts as absent; any other value that is not an object is refused below.
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_object()) {
        fail(invalid);
    }
    // Whatever std::exception the record's reader raises is replaced by the one text for this
    // member, so a caller learns which record was bad but not which of its fields.
    try {
        return SignedDeviceEnvelope::fromJson(*value);
    } catch (const std::exception&) {
        fail(invalid);
    }
}

// An unset value leaves the key out instead of writing null. A value that is set but empty is
// still written.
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
    f.id = requireNonEmptyString(map, "id");
    f.name = requireNonEmptyString(map, "name");
    f.size = requireInt(map, "size");
    f.chunkSize = requireInt(map, "chunkSize");
    f.chunkCount = requireInt(map, "chunkCount");
    return f;
}

namespace {

// Every index is checked; with chunk counts, only the files they name and
// the indexes below each file's count are kept.
CloudTransferChunks readChunks(const Json& value, const QHash<QString, qint64>* counts) {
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
        // With a plan, -1 marks a file the plan does not name. Without one, the maximum keeps the
        // count non-negative, so every file passes the test after the loop.
        const qint64 count = counts ? counts->value(entry.fileId, -1) : std::numeric_limits<qint64>::max();
        for (const Json& index : indexes) {
            // The integer check comes before the range filter and also runs for files that will be
            // dropped, so a text index under an unknown file id still fails the whole read.
            const std::optional<qint64> n = jsonInteger(index);
            if (!n) {
                fail("Cloud transfer chunk index is invalid");
            }
            // With a chunk count of 3, the list [0, 2, 2, 3, -1] leaves {0, 2}. Without a plan
            // there is no range test at all, and negative indexes are kept as well.
            if (!counts || (*n >= 0 && *n < count)) {
                entry.indexes.insert(*n);
            }
        }
        // A file in the plan is kept even if no index survived, so an entry with an empty set is
        // possible. A negative chunkCount in the plan drops the file just like an unknown id.
        if (count >= 0) {
            out.append(std::move(entry));
        }
    }
    return out;
}

}  // namespace

CloudTransferChunks chunks(const Json& value) {
    return readChunks(value, nullptr);
}

CloudTransferChunks chunks(const Json& value, const QList<CloudTransferFile>& plan) {
    QHash<QString, qint64> counts;
    for (const CloudTransferFile& f : plan) {
        // If two files of the plan share an id, the later chunkCount replaces the earlier one.
        counts.insert(f.id, f.chunkCount);
    }
    return readChunks(value, &counts);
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
    r.deviceId = requireNonEmptyString(map, "deviceId");
    r.identityKey = requireNonEmptyString(map, "identityKey");
    r.prekeyId = requireNonEmptyString(map, "prekeyId");
    r.encryptedContentKey = requireNonEmptyString(map, "encryptedContentKey");
    return r;
}

Json CloudTransferEncryption::toJson() const {
    Json j = Json::object();
    j["mode"] = utf8(mode);
    j["senderEphemeral"] = utf8(senderEphemeral);
    putOptional(j, "receiverEphemeral", receiverEphemeral);
    putOptional(j, "senderIdentityKey", senderIdentityKey);
    putOptional(j, "manifestSignature", manifestSignature);
    // An empty list is left out altogether. fromJson turns a missing member into an empty list, so
    // the value survives the round trip.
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
    e.mode = requireNonEmptyString(map, "mode");
    e.senderEphemeral = requireNonEmptyString(map, "senderEphemeral");
    e.receiverEphemeral = optionalNonEmptyString(map, "receiverEphemeral");
    e.senderIdentityKey = optionalNonEmptyString(map, "senderIdentityKey");
    e.manifestSignature = optionalNonEmptyString(map, "manifestSignature");
    const Json* recipients = jsonMember(map, "recipients");
    if (recipients && !recipients->is_null()) {
        if (!recipients->is_array()) {
            fail("Cloud transfer recipients are invalid");
        }
        // One invalid recipient fails the whole block; unlike the stored favourites, nothing is
        // skipped here.
        for (const Json& item : *recipients) {
            e.recipients.append(
                RecipientEnvelope::fromJson(requireObjectItem(item, "recipients[]", JsonFailure::typed())));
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
    // The id must match exactly, including case. If an id is listed twice, the first entry wins,
    // and the caller receives a copy.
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
    const Json* files = jsonMember(map, "files");
    // Only the presence and type of the list are tested here; its elements are read after the ids.
    // A state lacking both "files" and "id" therefore reports the missing files.
    if (!files || !files->is_array()) {
        fail("Cloud transfer files are missing");
    }
    CloudTransferState s;
    s.id = requireNonEmptyString(map, "id");
    s.senderId = requireNonEmptyString(map, "senderId");
    s.receiverId = optionalString(map, "receiverId").value_or(QString());
    for (const Json& item : *files) {
        s.files.append(CloudTransferFile::fromJson(requireObjectItem(item, "files[]", JsonFailure::typed())));
    }
    // The value is not stored, but the call still has to stay: it refuses a state whose createdAt
    // is missing or not an integer.
    requireInt(map, "createdAt");
    s.expiresAt = requireInt(map, "expiresAt");
    const Json* chunkMap = jsonMember(map, "chunks");
    // Needs s.files to be filled already, since it serves as the plan; with an empty list every
    // chunk entry would be dropped. The namespace is spelled out because the member named chunks
    // hides the function here. An absent member is passed as null and gives no entries.
    s.chunks = kovra::chunks(chunkMap ? *chunkMap : Json(), s.files);
    const Json* encryption = jsonMember(map, "encryption");
    s.encryption = CloudTransferEncryption::fromJsonOrNull(encryption ? *encryption : Json());
    s.sender = attachedRecord(map, "sender", "Cloud transfer sender record is invalid");
    s.receiver = attachedRecord(map, "receiver", "Cloud transfer receiver record is invalid");
    const Json* completed = jsonMember(map, "completed");
    // The type is tested before the value is fetched, because get<bool>() throws on any other
    // type. A completed of 1 or "true" thus reads as false instead of failing the state.
    s.completed = completed && completed->is_boolean() && completed->get<bool>();
    return s;
}

bool CloudTransferState::hasChunk(const QString& fileId, qint64 index) const {
    for (const FileChunks& entry : chunks) {
        if (entry.fileId == fileId) {
            // The first entry for the file decides. An index the reader filtered out is reported
            // as not held, the same answer as for an unknown file.
            return entry.indexes.contains(index);
        }
    }
    return false;
}

qsizetype CloudTransferState::listedChunkCount() const {
    qsizetype count = 0;
    for (const FileChunks& entry : chunks) {
        // Indexes are held in a set, so repeats count once: [0, 0, 1] for one file and [0] for
        // another give 3.
        count += entry.indexes.size();
    }
    return count;
}

CloudStrangerTransferSession CloudStrangerTransferSession::fromJson(const Json& map) {
    // Tested before the code is read, so an answer that lacks both reports the missing transfer.
    const Json* transfer = jsonMember(map, "transfer");
    if (!transfer || !transfer->is_object()) {
        fail("Cloud stranger transfer is missing");
    }
    CloudStrangerTransferSession session;
    session.code = requireNonEmptyString(map, "code");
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
    d.id = requireNonEmptyString(map, "id");
    d.name = requireNonEmptyString(map, "name");
    d.platform = requireNonEmptyString(map, "platform");
    d.identity = requireNonEmptyString(map, "identity");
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
    w.ephemeral = requireNonEmptyString(map, "ephemeral");
    const Json* relay = jsonMember(map, "relay");
    // A relay of the wrong type or an empty one is ignored, not refused: 7 and "" both leave it
    // unset, while a bad ephemeral fails the read. The string test must come first, as get_ref
    // throws on a type mismatch.
    if (relay && relay->is_string() && !relay->get_ref<const std::string&>().empty()) {
        w.relay = jsonText(*relay);
    }
    return w;
}

CloudDeviceRecord CloudDeviceRecord::fromJson(const Json& map) {
    CloudDeviceRecord r;
    r.device = CloudDevice::fromJson(requireObject(map, "device"));
    // Called only for its checks, with the result discarded; a bad endpoint still rejects the
    // whole device record.
    WanEndpoint::fromJson(requireObject(map, "wan"));
    requireNonEmptyString(map, "nonce");
    requireInt(map, "registeredAt");
    r.expiresAt = requireInt(map, "expiresAt");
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
    m.id = requireString(map, "id", JsonFailure::typed());
    m.toDeviceId = requireString(map, "toDeviceId", JsonFailure::typed());
    m.fromDeviceId = requireString(map, "fromDeviceId", JsonFailure::typed());
    m.type = requireString(map, "type", JsonFailure::typed());
    m.ciphertext = requireString(map, "ciphertext", JsonFailure::typed());
    m.createdAt = requireInt(map, "createdAt", JsonFailure::typed());
    m.expiresAt = requireInt(map, "expiresAt", JsonFailure::typed());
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
    // The parser is a free function that needs nothing but the text, and the text is moved in, so
    // the computation does not depend on data the caller must keep alive.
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
