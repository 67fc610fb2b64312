#pragma once

#include <QString>
#include <optional>

#include "utilities/json_parse.h"

namespace kovra {

// The server's notice of a new incoming transfer for this device.
struct CloudTransferCreatedEvent {
    QString transferId;
    QString senderId;
    QString senderName;
    qint64 fileCount = 0;
    qint64 totalBytes = 0;

    // "type" must be "transfer.created"; "expiresAt" is checked, then dropped.
    static CloudTransferCreatedEvent fromJson(const Json& map);

    bool operator==(const CloudTransferCreatedEvent&) const = default;
};

// New mail in this device's mailbox.
struct MailboxWakeupEvent {
    QString messageType;  // empty when absent or null
    std::optional<QString> title;
    std::optional<QString> body;

    bool hasText() const;
    // Each key holds text or null; any other value is a TypeError.
    static MailboxWakeupEvent fromJson(const Json& map);

    bool operator==(const MailboxWakeupEvent&) const = default;
};

inline constexpr char kCloudTransferCreatedType[] = "transfer.created";
inline constexpr char kMailboxAvailableType[] = "mailbox.available";

}  // namespace kovra
