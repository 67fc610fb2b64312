#include "services/cloud/envelope_assembly.h"

#include "utilities/base64url.h"
#include "utilities/errors.h"

namespace kovra {

EnvelopeAssembly::EnvelopeAssembly(EnvelopeCrypto crypto) : _crypto(std::move(crypto)) {}

QCoro::Task<QList<RecipientEnvelope>> EnvelopeAssembly::wrapForRecipients(
    QByteArray contentKey, QList<EnvelopeRecipientKey> recipientKeys,
    crypto::X25519KeyPair senderEphemeral) const {
    QList<RecipientEnvelope> envelopes;
    envelopes.reserve(recipientKeys.size());
    for (const EnvelopeRecipientKey& key : recipientKeys) {
        const QByteArray wrapped =
            co_await _crypto.wrapContentKey(contentKey, key.prekeyPublicKey, senderEphemeral);
        envelopes.append(
            RecipientEnvelope{key.deviceId, key.identityKey, key.prekeyId, base64UrlNoPadding(wrapped)});
    }
    co_return envelopes;
}

QCoro::Task<QByteArray> EnvelopeAssembly::unwrapForRecipient(QString deviceId,
                                                             CloudTransferEncryption encryption,
                                                             crypto::X25519KeyPair prekey) const {
    const std::optional<RecipientEnvelope> entry = encryption.recipientFor(deviceId);
    if (!entry) {
        throw StateError(QStringLiteral("No envelope addressed to ") + deviceId);
    }
    auto unwrapping = _crypto.unwrapContentKey(prekey, base64UrlNoPaddingDecode(encryption.senderEphemeral),
                                               base64UrlNoPaddingDecode(entry->encryptedContentKey));
    co_return co_await std::move(unwrapping);
}

}  // namespace kovra
