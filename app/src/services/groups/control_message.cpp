#include "services/groups/control_message.h"

#include <nlohmann/json.hpp>

#include "services/cloud/cloud_api_service.h"
#include "services/device/identity_service.h"
#include "utilities/base64url.h"

namespace kovra {

Json EncryptedControlMessage::toJson() const {
    Json j = Json::object();
    j["encryption"] = encryption.toJson();
    j["body"] = utf8(body);
    return j;
}

EncryptedControlMessage EncryptedControlMessage::fromJson(const Json& map) {
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("EncryptedControlMessage: expected an object"));
    }
    EncryptedControlMessage message;
    message.encryption =
        CloudTransferEncryption::fromJson(requireObject(map, "encryption", JsonFailure::typed()));
    message.body = requireString(map, "body", JsonFailure::typed());
    return message;
}

QCoro::Task<EncryptedControlMessage> sealControlMessage(CloudApiService& client, IdentityService& identity,
                                                        QByteArray payload, EnvelopeRecipientRef recipient,
                                                        EnvelopeCrypto crypto, const Clock& clock) {
    auto sealing = sealControlMessage(prekeySourceOf(client), identity, std::move(payload),
                                      std::move(recipient), std::move(crypto), clock);
    co_return co_await std::move(sealing);
}

QCoro::Task<EncryptedControlMessage> sealControlMessage(PrekeySource prekeys, IdentityService& identity,
                                                        QByteArray payload, EnvelopeRecipientRef recipient,
                                                        EnvelopeCrypto crypto, const Clock& clock) {
    const QList<EnvelopeRecipientRef> recipients{recipient};
    const EnvelopeContent content =
        co_await buildEnvelopeContent(std::move(prekeys), identity, recipients, crypto, clock);
    EncryptedControlMessage message;
    message.encryption = content.encryption;
    message.body = base64UrlNoPadding(co_await crypto.encryptChunk(payload, content.contentKey));
    co_return message;
}

QCoro::Task<QByteArray> openControlMessage(IdentityService& identity, EncryptedControlMessage message,
                                           EnvelopeCrypto crypto) {
    const QByteArray contentKey = co_await openEnvelopeContentKey(message.encryption, identity, crypto);
    auto decrypting = crypto.decryptChunk(contentKey, base64UrlNoPaddingDecode(message.body));
    co_return co_await std::move(decrypting);
}

}  // namespace kovra
