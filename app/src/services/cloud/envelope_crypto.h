#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <functional>

#include "utilities/crypto.h"

namespace kovra {

inline constexpr char kEnvelopeMode[] = "kovra-envelope-v1";
inline constexpr char kEnvelopeKeyWrapInfo[] = "kovra-envelope-v1:content-key-wrap";
// Nonce and tag around every sealed payload.
inline constexpr int kEnvelopeSealOverhead = crypto::kGcmNonceSize + crypto::kGcmTagSize;

// Where content keys and nonces come from: the secure source, or fixed bytes
// under test so that sealed output can be compared byte for byte.
using RandomSource = std::function<QByteArray(int count)>;

// The primitives of the envelope scheme. Sealed bytes are nonce, ciphertext
// and tag, with a fresh random nonce and no associated data. A wrong key or
// any altered byte fails with CryptoException "AES-GCM authentication
// failed"; nothing partial is returned.
class EnvelopeCrypto {
public:
    explicit EnvelopeCrypto(RandomSource random = &crypto::randomBytes);

    QCoro::Task<QByteArray> generateContentKey() const;
    QCoro::Task<QByteArray> wrapContentKey(QByteArray contentKey, QByteArray recipientPrekeyPublicKey,
                                           crypto::X25519KeyPair senderEphemeral) const;
    // The opened key is checked to be 32 bytes before anyone uses it.
    QCoro::Task<QByteArray> unwrapContentKey(crypto::X25519KeyPair recipientPrekey,
                                             QByteArray senderEphemeralPublicKey, QByteArray wrapped) const;
    QCoro::Task<QByteArray> encryptChunk(QByteArray plain, QByteArray contentKey) const;
    QCoro::Task<QByteArray> decryptChunk(QByteArray contentKey, QByteArray sealed) const;
    // The seal under a nonce the caller chose: the same key, nonce and plain
    // bytes always give the same sealed bytes.
    static QByteArray sealWithNonce(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain);

private:
    static QByteArray _deriveKek(const crypto::X25519KeyPair& own, const QByteArray& peerPublicKey);
    QByteArray _seal(const QByteArray& key, const QByteArray& plain) const;
    static QByteArray _open(const QByteArray& key, const QByteArray& sealed);

    RandomSource _random;
};

}  // namespace kovra
