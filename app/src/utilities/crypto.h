#pragma once

#include <QByteArray>
#include <QtGlobal>

// One wrapper over OpenSSL's libcrypto for the whole application. Every
// failure raises CryptoException; nothing returns a half-made value.
namespace kovra::crypto {

inline constexpr int kKeySize = 32;        // Ed25519 seed/public, X25519 keys, AES-256 keys
inline constexpr int kSignatureSize = 64;  // Ed25519
inline constexpr int kGcmNonceSize = 12;
inline constexpr int kGcmTagSize = 16;

// Secure random source.
QByteArray randomBytes(int count);
// The same into `count` bytes at `out`, without an allocation.
void randomFill(char* out, int count);
// Uniform integer in [0, bound) by rejection sampling (no modulo bias).
quint32 randomBelow(quint32 bound);

struct Ed25519KeyPair {
    QByteArray seed;       // 32-byte private seed
    QByteArray publicKey;  // 32 bytes
};
Ed25519KeyPair ed25519Generate();
Ed25519KeyPair ed25519FromSeed(const QByteArray& seed);
QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message);
// A key or signature of the wrong length does not verify; it is not an error.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

struct X25519KeyPair {
    QByteArray privateKey;  // 32 bytes
    QByteArray publicKey;   // 32 bytes
};
X25519KeyPair x25519Generate();
X25519KeyPair x25519FromPrivate(const QByteArray& privateKey);
// Raw shared secret; a low-order peer key is refused.
QByteArray x25519SharedSecret(const QByteArray& privateKey, const QByteArray& peerPublicKey);

// HKDF with HMAC-SHA-256. An empty salt is the RFC's default salt.
QByteArray hkdfSha256(const QByteArray& inputKey, const QByteArray& salt, const QByteArray& info, int length);

// AES-256-GCM with a 12-byte nonce: the result is ciphertext followed by the 16-byte tag.
QByteArray aesGcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                      const QByteArray& aad = {});
// The same sealing over len bytes at `data`, in place, with the tag written
// right after them (the caller leaves kGcmTagSize bytes of room there).
void aesGcmSealInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qsizetype len);
// Raises CryptoException when the tag does not authenticate.
QByteArray aesGcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& ciphertextAndTag,
                      const QByteArray& aad = {});

// AES-256-GCM under one key for many messages: the key schedule and the
// hash-key set-up are done once, which is most of the cost of sealing a
// 128 KiB block. Used by one thread at a time.
class AesGcmContext {
public:
    explicit AesGcmContext(const QByteArray& key);
    ~AesGcmContext();
    AesGcmContext(const AesGcmContext&) = delete;
    AesGcmContext& operator=(const AesGcmContext&) = delete;

    // Seals len bytes at `data` in place and writes the tag right after them.
    void sealInPlace(const char* nonce, char* data, qsizetype len);
    // Opens `sealedLen` bytes (ciphertext and tag) into `out`, which has room
    // for sealedLen - kGcmTagSize bytes; raises CryptoException
    // "AES-GCM authentication failed" when the tag does not authenticate.
    void open(const char* nonce, const char* sealed, qsizetype sealedLen, char* out);
    // The same over ciphertext that lies in several pieces (each {data,
    // size}), with the tag apart; `out` has room for all the pieces.
    struct Span {
        const char* data;
        qsizetype size;
    };
    void open(const char* nonce, const Span* pieces, qsizetype count, const char* tag, char* out);

private:
    struct Impl;
    Impl* _impl;
};

QByteArray sha256(const QByteArray& data);

}  // namespace kovra::crypto
