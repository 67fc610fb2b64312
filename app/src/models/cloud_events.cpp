/*
 * Turns parsed JSON messages into event values, refusing a transfer announcement of the wrong type
 * but letting a wakeup lack its type, title or body.
 */
#include "models/cloud_events.h"

#include <nlohmann/json.hpp>

#include "utilities/errors.h"

namespace kovra {

CloudTransferCreatedEvent CloudTransferCreatedEvent::fromJson(const Json& map) {
    const Json* type = jsonMember(map, "type");
    // is_string() comes before get, which would throw the JSON library's own type error instead of
    // FormatException.
    if (!type || !type->is_string() || type->get<std::string>() != kCloudTransferCreatedType) {
        throw FormatException(QStringLiteral("Cloud transfer event type is invalid"));
    }
    CloudTransferCreatedEvent event;
    event.transferId = requireNonEmptyString(map, "transferId");
    event.senderId = requireNonEmptyString(map, "senderId");
    event.senderName = requireNonEmptyString(map, "senderName");
    event.fileCount = requireInt(map, "fileCount");
    event.totalBytes = requireInt(map, "totalBytes");
    // Called only for its check; the event does not keep the value.
    requireInt(map, "expiresAt");
    return event;
}

bool MailboxWakeupEvent::hasText() const {
    // A title "Hi" with an empty body gives false.
    return title && !title->isEmpty() && body && !body->isEmpty();
}

MailboxWakeupEvent MailboxWakeupEvent::fromJson(const Json& map) {
    MailboxWakeupEvent event;
    // An absent type becomes a null QString.
    event.messageType = optionalString(map, "messageType", JsonFailure::typed()).value_or(QString());
    event.title = optionalString(map, "title", JsonFailure::typed());
    event.body = optionalString(map, "body", JsonFailure::typed());
    return event;
}

}  // namespace kovra
