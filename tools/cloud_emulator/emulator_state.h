#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloud_emulator/emulator_types.h"
#include "models/cloud_records.h"
#include "models/group_checkpoint.h"
#include "models/signed_device.h"
#include "models/signed_prekey.h"

namespace kovra::emu {

// A device id, bound to the first identity key that signed a valid record
// for it, with what the service keeps for it.
struct DeviceEntry {
    QString id;
    QString identity;
    std::optional<SignedDeviceEnvelope> record;  // the last registered one
    qint64 registeredAt = 0;
    qint64 expiresAt = 0;  // 0: never registered
    // The records seen for this id, by nonce: until when each is taken, and
    // whether it came through a registration.
    struct RecordWindow {
        qint64 until = 0;
        bool registered = false;
    };
    QMap<QString, RecordWindow> records;
    std::optional<SignedPrekey> prekey;
    QList<MailboxMessage> mailbox;    // oldest first
    std::deque<qint64> failedClaims;  // monotonic times within the last window
    int pings = 0;

    bool isRegistered(qint64 now) const { return expiresAt > now; }
};

enum class RecipientState { pending, done, declined };

struct TransferEntry {
    QString id;
    TransferKind kind = TransferKind::device;
    SignedDeviceEnvelope sender;
    QString receiverId;  // device and code transfers
    // The receiver's record whose ephemeral key the transfer uses: its
    // registration, or the claimer's actor record for a code.
    std::optional<SignedDeviceEnvelope> receiver;
    QString code;
    QList<CloudTransferFile> files;
    qint64 createdAt = 0;
    qint64 expiresAt = 0;
    Json encryption;         // as answered
    bool uploaded = false;   // the sender's complete
    bool delivered = false;  // the receiver's complete
    bool cancelled = false;
    bool freed = false;                                    // chunk bodies dropped
    QList<std::pair<QString, RecipientState>> recipients;  // envelopes, in the sender's order
    std::map<QString, std::map<qint64, QString>> chunks;   // file id -> index -> stored name

    bool isExpired(qint64 now) const { return now >= expiresAt; }
    bool isClaimed() const {
        return kind != TransferKind::code || !receiverId.startsWith(QLatin1String("pending:"));
    }
    const CloudTransferFile* file(const QString& fileId) const;
    RecipientState* recipient(const QString& deviceId);
    bool isParty(const QString& deviceId) const;
    bool anyRecipientPending() const;
    qint64 totalBytes() const;
    bool allChunksStored() const;
};

struct GroupEntry {
    GroupCheckpoint current;
    std::optional<GroupCheckpoint> previous;
};

}  // namespace kovra::emu
