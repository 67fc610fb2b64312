#include "utilities/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>

#include "utilities/errors.h"

namespace kovra::crypto {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const char* what) {
    throw CryptoException(QString::fromLatin1(what));
}

void requireSize(const QByteArray& value, int size, const char* what) {
    if (value.size() != size) {
        fail(what);
    }
}

const unsigned char* bytes(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}
unsigned char* bytes(QByteArray& b) {
    return reinterpret_cast<unsigned char*>(b.data());
}

QByteArray rawPublic(EVP_PKEY* key) {
    QByteArray out(kKeySize, Qt::Uninitialized);
    size_t len = size_t(out.size());
    if (EVP_PKEY_get_raw_public_key(key, bytes(out), &len) != 1 || len != size_t(kKeySize)) {
        fail("raw public key unavailable");
    }
    return out;
}

QByteArray rawPrivate(EVP_PKEY* key) {
    QByteArray out(kKeySize, Qt::Uninitialized);
    size_t len = size_t(out.size());
    if (EVP_PKEY_get_raw_private_key(key, bytes(out), &len) != 1 || len != size_t(kKeySize)) {
        fail("raw private key unavailable");
    }
    return out;
}

Pkey generate(int type) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        fail("key generation failed");
    }
    return Pkey(key);
}

Pkey privateKey(int type, const QByteArray& raw) {
    requireSize(raw, kKeySize, "private key must be 32 bytes");
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), size_t(raw.size())));
    if (!key) {
        fail("invalid private key");
    }
    return key;
}

}  // namespace

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1) {
        fail("secure random source failed");
    }
    return out;
}

void randomFill(char* out, int count) {
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out), count) != 1) {
        fail("secure random source failed");
    }
}

quint32 randomBelow(quint32 bound) {
    if (bound == 0) {
        fail("random bound must be positive");
    }
    // Largest multiple of bound that fits; values above it are redrawn.
    const quint64 range = quint64(1) << 32;
    const quint64 limit = range - (range % bound);
    while (true) {
        const QByteArray b = randomBytes(4);
        quint32 v = 0;
        memcpy(&v, b.constData(), 4);
        if (quint64(v) < limit) {
            return v % bound;
        }
    }
}

Ed25519KeyPair ed25519Generate() {
    Pkey key = generate(EVP_PKEY_ED25519);
    return {rawPrivate(key.get()), rawPublic(key.get())};
}

Ed25519KeyPair ed25519FromSeed(const QByteArray& seed) {
    Pkey key = privateKey(EVP_PKEY_ED25519, seed);
    return {seed, rawPublic(key.get())};
}

QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message) {
    Pkey key = privateKey(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    QByteArray sig(kSignatureSize, Qt::Uninitialized);
    size_t len = size_t(sig.size());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), size_t(message.size())) != 1 ||
        len != size_t(kSignatureSize)) {
        fail("signing failed");
    }
    return sig;
}

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
    if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) {
        return false;
    }
    Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), size_t(publicKey.size())));
    if (!key) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        fail("verification set-up failed");
    }
    return EVP_DigestVerify(ctx.get(), bytes(signature), size_t(signature.size()), bytes(message),
                            size_t(message.size())) == 1;
}

X25519KeyPair x25519Generate() {
    Pkey key = generate(EVP_PKEY_X25519);
    return {rawPrivate(key.get()), rawPublic(key.get())};
}

X25519KeyPair x25519FromPrivate(const QByteArray& priv) {
    Pkey key = privateKey(EVP_PKEY_X25519, priv);
    return {priv, rawPublic(key.get())};
}

QByteArray x25519SharedSecret(const QByteArray& priv, const QByteArray& peerPublicKey) {
    requireSize(peerPublicKey, kKeySize, "peer public key must be 32 bytes");
    Pkey own = privateKey(EVP_PKEY_X25519, priv);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey),
                                          size_t(peerPublicKey.size())));
    if (!peer) {
        fail("invalid peer public key");
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    QByteArray secret(kKeySize, Qt::Uninitialized);
    size_t len = size_t(secret.size());
    // OpenSSL refuses low-order points here (all-zero secret) by its return value only.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != size_t(kKeySize)) {
        fail("key agreement failed");
    }
    return secret;
}

QByteArray hkdfSha256(const QByteArray& inputKey, const QByteArray& salt, const QByteArray& info,
                      int length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        fail("HKDF unavailable");
    }
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) {
        fail("HKDF context failed");
    }
    // A NULL octet string (what an empty buffer gives) makes the derive fail
    // silently, so the salt is left out when empty (RFC 5869 default) and the
    // info always points at real storage.
    static const char kEmpty[1] = {0};
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<char*>(inputKey.constData()), size_t(inputKey.size()));
    if (!salt.isEmpty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()), size_t(salt.size()));
    }
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<char*>(info.isEmpty() ? kEmpty : info.constData()),
        size_t(info.size()));
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    if (inputKey.isEmpty() || EVP_KDF_derive(ctx.get(), bytes(out), size_t(length), params) != 1) {
        fail("HKDF derive failed");
    }
    return out;
}

QByteArray aesGcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                      const QByteArray& aad) {
    requireSize(key, kKeySize, "AES key must be 32 bytes");
    requireSize(nonce, kGcmNonceSize, "GCM nonce must be 12 bytes");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(plaintext.size() + kGcmTagSize, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) {
        fail("AES-GCM set-up failed");
    }
    if (!aad.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), aad.size()) != 1) {
        fail("AES-GCM aad failed");
    }
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext), plaintext.size()) != 1) {
            fail("AES-GCM encrypt failed");
        }
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) {
        fail("AES-GCM final failed");
    }
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + total) != 1) {
        fail("AES-GCM tag failed");
    }
    out.resize(total + kGcmTagSize);
    return out;
}

void aesGcmSealInPlace(const QByteArray& key, const QByteArray& nonce, char* data, qsizetype len) {
    requireSize(key, kKeySize, "AES key must be 32 bytes");
    requireSize(nonce, kGcmNonceSize, "GCM nonce must be 12 bytes");
    AesGcmContext(key).sealInPlace(nonce.constData(), data, len);
}

QByteArray aesGcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                      const QByteArray& aad) {
    requireSize(key, kKeySize, "AES key must be 32 bytes");
    requireSize(nonce, kGcmNonceSize, "GCM nonce must be 12 bytes");
    if (sealed.size() < kGcmTagSize) {
        fail("sealed data is shorter than its tag");
    }
    const int cipherLen = sealed.size() - kGcmTagSize;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(cipherLen, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) {
        fail("AES-GCM set-up failed");
    }
    if (!aad.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), aad.size()) != 1) {
        fail("AES-GCM aad failed");
    }
    if (cipherLen > 0) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(sealed), cipherLen) != 1) {
            fail("AES-GCM decrypt failed");
        }
        total = len;
    }
    QByteArray tag = sealed.right(kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
        fail("AES-GCM tag failed");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) {
        fail("AES-GCM authentication failed");
    }
    out.resize(total + len);
    return out;
}

struct AesGcmContext::Impl {
    QByteArray key;
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* sealCtx = nullptr;
    EVP_CIPHER_CTX* openCtx = nullptr;
    // The key goes in once; later messages only set their nonce.
    void start(EVP_CIPHER_CTX*& ctx, bool seal, const char* nonce) {
        auto* iv = reinterpret_cast<const unsigned char*>(nonce);
        const bool first = ctx == nullptr;
        if (first && !(ctx = EVP_CIPHER_CTX_new())) {
            fail("AES-GCM set-up failed");
        }
        const EVP_CIPHER* c = first ? cipher : nullptr;
        const unsigned char* k = first ? reinterpret_cast<const unsigned char*>(key.constData()) : nullptr;
        if ((seal ? EVP_EncryptInit_ex(ctx, c, nullptr, k, iv)
                  : EVP_DecryptInit_ex(ctx, c, nullptr, k, iv)) != 1) {
            fail("AES-GCM set-up failed");
        }
    }
    ~Impl() {
        EVP_CIPHER_CTX_free(sealCtx);
        EVP_CIPHER_CTX_free(openCtx);
        EVP_CIPHER_free(cipher);
    }
};

AesGcmContext::AesGcmContext(const QByteArray& key) : _impl(new Impl) {
    std::unique_ptr<Impl> impl(_impl);
    requireSize(key, kKeySize, "AES key must be 32 bytes");
    impl->key = key;
    impl->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!impl->cipher) {
        fail("AES-GCM set-up failed");
    }
    impl.release();
}

AesGcmContext::~AesGcmContext() {
    delete _impl;
}

void AesGcmContext::sealInPlace(const char* nonce, char* data, qsizetype len) {
    if (len < 0 || len > std::numeric_limits<int>::max()) {
        fail("AES-GCM encrypt failed");
    }
    _impl->start(_impl->sealCtx, true, nonce);
    auto* io = reinterpret_cast<unsigned char*>(data);
    int outLen = 0;
    if (len > 0 && (EVP_EncryptUpdate(_impl->sealCtx, io, &outLen, io, int(len)) != 1 || outLen != len)) {
        fail("AES-GCM encrypt failed");
    }
    unsigned char rest[16];
    if (EVP_EncryptFinal_ex(_impl->sealCtx, rest, &outLen) != 1 || outLen != 0) {
        fail("AES-GCM final failed");
    }
    if (EVP_CIPHER_CTX_ctrl(_impl->sealCtx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, io + len) != 1) {
        fail("AES-GCM tag failed");
    }
}

void AesGcmContext::open(const char* nonce, const char* sealed, qsizetype sealedLen, char* out) {
    if (sealedLen < kGcmTagSize) {
        fail("sealed data is shorter than its tag");
    }
    const Span whole{sealed, sealedLen - kGcmTagSize};
    open(nonce, &whole, 1, sealed + whole.size, out);
}

void AesGcmContext::open(const char* nonce, const Span* pieces, qsizetype count, const char* tag, char* out) {
    _impl->start(_impl->openCtx, false, nonce);
    auto* o = reinterpret_cast<unsigned char*>(out);
    for (qsizetype i = 0; i < count; ++i) {
        const Span& piece = pieces[i];
        if (piece.size < 0 || piece.size > std::numeric_limits<int>::max()) {
            fail("AES-GCM decrypt failed");
        }
        if (piece.size == 0) {
            continue;
        }
        int len = 0;
        if (EVP_DecryptUpdate(_impl->openCtx, o, &len, reinterpret_cast<const unsigned char*>(piece.data),
                              int(piece.size)) != 1 ||
            len != piece.size) {
            fail("AES-GCM decrypt failed");
        }
        o += len;
    }
    unsigned char tagCopy[kGcmTagSize];
    memcpy(tagCopy, tag, kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(_impl->openCtx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tagCopy) != 1) {
        fail("AES-GCM tag failed");
    }
    unsigned char rest[16];
    int len = 0;
    if (EVP_DecryptFinal_ex(_impl->openCtx, rest, &len) != 1) {
        fail("AES-GCM authentication failed");
    }
}

QByteArray sha256(const QByteArray& data) {
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytes(out), &len, EVP_sha256(), nullptr) != 1 ||
        len != 32) {
        fail("SHA-256 failed");
    }
    return out;
}

}  // namespace kovra::crypto
