#include "services/cloud/envelope_crypto.h"

#include "utilities/errors.h"

namespace kovra {

namespace {

constexpr char kAuthenticationFailed[] = "AES-GCM authentication failed";

}  // namespace

EnvelopeCrypto::EnvelopeCrypto(RandomSource random) : _random(std::move(random)) {}

QCoro::Task<QByteArray> EnvelopeCrypto::generateContentKey() const {
    co_return _random(crypto::kKeySize);
}

QCoro::Task<QByteArray> EnvelopeCrypto::wrapContentKey(QByteArray contentKey,
                                                       QByteArray recipientPrekeyPublicKey,
                                                       crypto::X25519KeyPair senderEphemeral) const {
    co_return _seal(_deriveKek(senderEphemeral, recipientPrekeyPublicKey), contentKey);
}

QCoro::Task<QByteArray> EnvelopeCrypto::unwrapContentKey(crypto::X25519KeyPair recipientPrekey,
                                                         QByteArray senderEphemeralPublicKey,
                                                         QByteArray wrapped) const {
    QByteArray contentKey = _open(_deriveKek(recipientPrekey, senderEphemeralPublicKey), wrapped);
    if (contentKey.size() != crypto::kKeySize) {
        // Authentic but not a key: only a sender that built it so can cause this.
        throw CryptoException(QStringLiteral("Unwrapped content key must be 32 bytes"));
    }
    co_return contentKey;
}

QCoro::Task<QByteArray> EnvelopeCrypto::encryptChunk(QByteArray plain, QByteArray contentKey) const {
    co_return _seal(contentKey, plain);
}

QCoro::Task<QByteArray> EnvelopeCrypto::decryptChunk(QByteArray contentKey, QByteArray sealed) const {
    co_return _open(contentKey, sealed);
}

QByteArray EnvelopeCrypto::_deriveKek(const crypto::X25519KeyPair& own, const QByteArray& peerPublicKey) {
    const QByteArray secret = crypto::x25519SharedSecret(own.privateKey, peerPublicKey);
    return crypto::hkdfSha256(secret, {}, QByteArray(kEnvelopeKeyWrapInfo), crypto::kKeySize);
}

QByteArray EnvelopeCrypto::sealWithNonce(const QByteArray& key, const QByteArray& nonce,
                                         const QByteArray& plain) {
    if (nonce.size() != crypto::kGcmNonceSize) {
        throw CryptoException(QStringLiteral("GCM nonce must be 12 bytes"));
    }
    return nonce + crypto::aesGcmSeal(key, nonce, plain);
}

QByteArray EnvelopeCrypto::_seal(const QByteArray& key, const QByteArray& plain) const {
    return sealWithNonce(key, _random(crypto::kGcmNonceSize), plain);
}

QByteArray EnvelopeCrypto::_open(const QByteArray& key, const QByteArray& sealed) {
    // Too short to hold a nonce and a tag is just another forgery.
    if (sealed.size() < kEnvelopeSealOverhead) {
        throw CryptoException(QString::fromLatin1(kAuthenticationFailed));
    }
    return crypto::aesGcmOpen(key, sealed.left(crypto::kGcmNonceSize), sealed.mid(crypto::kGcmNonceSize));
}

}  // namespace kovra
