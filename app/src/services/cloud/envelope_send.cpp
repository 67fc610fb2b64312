#include "services/cloud/envelope_send.h"

#include "services/cloud/cloud_api_service.h"
#include "services/cloud/envelope_assembly.h"
#include "services/device/identity_service.h"
#include "utilities/base64url.h"

namespace kovra {

EnvelopeRecipientException::EnvelopeRecipientException(QString deviceId, QString reason)
    : KovraException(QStringLiteral("EnvelopeRecipientException(%1): %2").arg(deviceId, reason)),
      _deviceId(std::move(deviceId)),
      _reason(std::move(reason)) {}

PrekeySource prekeySourceOf(CloudApiService& client) {
    return [&client](QString deviceId) { return client.getDevicePrekey(std::move(deviceId)); };
}

QCoro::Task<SignedPrekey> fetchVerifiedPrekey(CloudApiService& client, EnvelopeRecipientRef recipient,
                                              const Clock& clock) {
    auto fetching = fetchVerifiedPrekey(prekeySourceOf(client), std::move(recipient), clock);
    co_return co_await std::move(fetching);
}

QCoro::Task<SignedPrekey> fetchVerifiedPrekey(PrekeySource prekeys, EnvelopeRecipientRef recipient,
                                              const Clock& clock) {
    std::optional<SignedPrekey> prekey;
    try {
        prekey = co_await prekeys(recipient.deviceId);
    } catch (const CloudApiException&) {
        throw EnvelopeRecipientException(recipient.deviceId,
                                         QString::fromLatin1(envelope_reasons::kNoPublishedPrekey));
    }
    if (prekey->expiresAt <= clock.nowMs()) {
        throw EnvelopeRecipientException(recipient.deviceId,
                                         QString::fromLatin1(envelope_reasons::kNoPublishedPrekey));
    }
    if (!co_await prekey->verify(recipient.identityKey)) {
        throw EnvelopeRecipientException(recipient.deviceId,
                                         QString::fromLatin1(envelope_reasons::kPrekeySignatureMismatch));
    }
    co_return *prekey;
}

QCoro::Task<EnvelopeContent> buildEnvelopeContent(CloudApiService& client, IdentityService& identity,
                                                  QList<EnvelopeRecipientRef> recipients,
                                                  EnvelopeCrypto crypto, const Clock& clock) {
    auto building = buildEnvelopeContent(prekeySourceOf(client), identity, std::move(recipients),
                                         std::move(crypto), clock);
    co_return co_await std::move(building);
}

QCoro::Task<EnvelopeContent> buildEnvelopeContent(PrekeySource prekeys, IdentityService& identity,
                                                  QList<EnvelopeRecipientRef> recipients,
                                                  EnvelopeCrypto crypto, const Clock& clock) {
    const QByteArray contentKey = co_await crypto.generateContentKey();
    QList<EnvelopeRecipientKey> keys;
    keys.reserve(recipients.size());
    for (const EnvelopeRecipientRef& recipient : recipients) {
        const SignedPrekey prekey = co_await fetchVerifiedPrekey(prekeys, recipient, clock);
        keys.append(EnvelopeRecipientKey{recipient.deviceId, recipient.identityKey, prekey.id,
                                         base64UrlNoPaddingDecode(prekey.publicKey)});
    }
    // One pair for every recipient, read once: a rotation cannot split the envelope.
    const crypto::X25519KeyPair senderEphemeral = identity.ephemeralKeyPair();
    EnvelopeContent content;
    content.encryption.mode = QString::fromLatin1(kEnvelopeMode);
    content.encryption.senderEphemeral = base64UrlNoPadding(senderEphemeral.publicKey);
    content.encryption.senderIdentityKey = identity.identityPublicKey();
    content.encryption.recipients =
        co_await EnvelopeAssembly(crypto).wrapForRecipients(contentKey, std::move(keys), senderEphemeral);
    content.contentKey = contentKey;
    co_return content;
}

QCoro::Task<QByteArray> openEnvelopeContentKey(CloudTransferEncryption encryption, IdentityService& identity,
                                               EnvelopeCrypto crypto) {
    const QString ownId = identity.deviceId();
    const std::optional<RecipientEnvelope> entry = encryption.recipientFor(ownId);
    if (!entry) {
        throw EnvelopeRecipientException(ownId,
                                         QString::fromLatin1(envelope_reasons::kNotAddressedToThisDevice));
    }
    const std::optional<crypto::X25519KeyPair> prekey = co_await identity.prekeyKeyPairForId(entry->prekeyId);
    if (!prekey) {
        throw EnvelopeRecipientException(
            ownId, QStringLiteral("prekey %1 private key is no longer available").arg(entry->prekeyId));
    }
    co_return co_await EnvelopeAssembly(crypto).unwrapForRecipient(ownId, std::move(encryption), *prekey);
}

}  // namespace kovra
