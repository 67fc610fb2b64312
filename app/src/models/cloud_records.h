#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <set>

#include "models/signed_device.h"
#include "utilities/json_parse.h"

// The records the cloud API sends and receives. Readers validate as they
// read and stop at the first violation with a fixed text; keys they do not
// name are ignored, so the server may add members.
namespace kovra {

inline constexpr char kEncryptionModeX25519[] = "x25519-aesgcm";
inline constexpr char kEncryptionModeEnvelope[] = "kovra-envelope-v1";

// One file of a cloud transfer.
struct CloudTransferFile {
    QString id;  // "file-<index>-<token>"
    QString name;
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;

    Json toJson() const;
    static CloudTransferFile fromJson(const Json& map);

    bool operator==(const CloudTransferFile&) const = default;
};

// The chunk indexes the server holds for one file.
struct FileChunks {
    QString fileId;
    std::set<qint64> indexes;

    bool operator==(const FileChunks&) const = default;
};
// In the member order of the "chunks" object.
using CloudTransferChunks = QList<FileChunks>;

// Reads a "chunks" value: null gives no entries; otherwise an object of
// integer arrays (duplicates collapse).
CloudTransferChunks chunks(const Json& value);
// The same, keeping only the files of the plan and, of each, the indexes
// from 0 below its chunk count: a map that lists more holds nothing a
// receive asks for, only memory.
CloudTransferChunks chunks(const Json& value, const QList<CloudTransferFile>& plan);

// One recipient's wrapped content key in an envelope's encryption block.
struct RecipientEnvelope {
    QString deviceId;
    QString identityKey;
    QString prekeyId;
    QString encryptedContentKey;  // base64url of nonce, wrapped key and tag

    Json toJson() const;
    static RecipientEnvelope fromJson(const Json& map);

    bool operator==(const RecipientEnvelope&) const = default;
};

// The encryption block of a transfer, also the key block of an encrypted
// control message.
struct CloudTransferEncryption {
    QString mode;
    QString senderEphemeral;  // base64url X25519
    std::optional<QString> receiverEphemeral;
    std::optional<QString> senderIdentityKey;  // base64url Ed25519
    std::optional<QString> manifestSignature;
    QList<RecipientEnvelope> recipients;

    Json toJson() const;
    static CloudTransferEncryption fromJson(const Json& map);
    // Null gives none; anything but an object fails.
    static std::optional<CloudTransferEncryption> fromJsonOrNull(const Json& value);

    std::optional<RecipientEnvelope> recipientFor(const QString& deviceId) const;

    bool operator==(const CloudTransferEncryption&) const = default;
};

// The server's view of one transfer; read only, never written back.
struct CloudTransferState {
    QString id;
    QString senderId;
    QString receiverId;  // empty for envelopes, "pending:..." until a code is claimed
    QList<CloudTransferFile> files;
    qint64 expiresAt = 0;  // ms since the epoch
    CloudTransferChunks chunks;
    std::optional<CloudTransferEncryption> encryption;
    // The signed records of the two ends, which a service may add as
    // "sender" and "receiver": what the ends can check the keys against.
    std::optional<SignedDeviceEnvelope> sender;
    std::optional<SignedDeviceEnvelope> receiver;
    // "completed": the sender has said it uploaded everything. Any value
    // but true reads as false.
    bool completed = false;

    static CloudTransferState fromJson(const Json& map);

    bool hasChunk(const QString& fileId, qint64 index) const;
    // Chunks listed over all files.
    qsizetype listedChunkCount() const;

    bool operator==(const CloudTransferState&) const = default;
};

// The answer of the transfer-code routes.
struct CloudStrangerTransferSession {
    QString code;  // XXXX-XXXX
    CloudTransferState transfer;

    static CloudStrangerTransferSession fromJson(const Json& map);

    bool operator==(const CloudStrangerTransferSession&) const = default;
};

// A registered device.
struct CloudDevice {
    QString id;
    QString name;
    QString platform;
    QString identity;  // base64url Ed25519

    Json toJson() const;
    static CloudDevice fromJson(const Json& map);

    bool operator==(const CloudDevice&) const = default;
};

// The cloud-side key of a device.
struct WanEndpoint {
    QString ephemeral;  // base64url X25519
    std::optional<QString> relay;

    Json toJson() const;
    static WanEndpoint fromJson(const Json& map);

    bool operator==(const WanEndpoint&) const = default;
};

// The answer of registration and device look-up. wan, nonce and
// registeredAt are checked and dropped.
struct CloudDeviceRecord {
    CloudDevice device;
    qint64 expiresAt = 0;  // ms since the epoch

    static CloudDeviceRecord fromJson(const Json& map);

    bool operator==(const CloudDeviceRecord&) const = default;
};

inline constexpr char kMailboxTypeGroupInvite[] = "group.invite";
inline constexpr char kMailboxTypeGroupInviteDeclined[] = "group.invite.declined";

// One entry of a device's mailbox; the ciphertext is opaque here. Its reader
// raises TypeError (not a texted format error) and accepts empty text.
struct MailboxMessage {
    QString id;
    QString toDeviceId;
    QString fromDeviceId;
    QString type;
    QString ciphertext;
    qint64 createdAt = 0;  // ms since the epoch
    qint64 expiresAt = 0;  // ms since the epoch

    Json toJson() const;
    static MailboxMessage fromJson(const Json& map);

    bool operator==(const MailboxMessage&) const = default;
};

// Whole answers: the text must be a JSON object, then the record's reader.
CloudTransferState parseCloudTransferState(const QString& text);
CloudDeviceRecord parseCloudDeviceRecord(const QString& text);
CloudStrangerTransferSession parseCloudStrangerTransferSession(const QString& text);

QCoro::Task<CloudTransferState> decodeCloudTransferStateInBackground(QString text);
QCoro::Task<CloudDeviceRecord> decodeCloudDeviceRecordInBackground(QString text);
QCoro::Task<CloudStrangerTransferSession> decodeCloudStrangerTransferSessionInBackground(QString text);

}  // namespace kovra
