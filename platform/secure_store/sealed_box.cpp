#include "secure_store/sealed_box.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace kovra::platform::sealed_box {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}
unsigned char* bytes(QByteArray& b) {
    return reinterpret_cast<unsigned char*>(b.data());
}

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

}  // namespace

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    check(count == 0 || RAND_bytes(bytes(out), count) == 1, "secure random source failed");
    return out;
}

QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                const QByteArray& aad) {
    check(key.size() == kKeySize && nonce.size() == kNonceSize, "sealed box: bad key or nonce size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    check(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1,
          "sealed box: cipher set-up failed");
    if (!aad.isEmpty()) {
        check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1,
              "sealed box: aad");
    }
    if (!plaintext.isEmpty()) {
        check(EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext), int(plaintext.size())) == 1,
              "sealed box: encrypt failed");
        total = len;
    }
    check(EVP_EncryptFinal_ex(ctx.get(), bytes(out) + total, &len) == 1, "sealed box: encrypt final failed");
    total += len;
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + total) == 1,
          "sealed box: tag failed");
    out.resize(total + kTagSize);
    return out;
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                               const QByteArray& aad) {
    check(key.size() == kKeySize && nonce.size() == kNonceSize, "sealed box: bad key or nonce size");
    if (sealed.size() < kTagSize) {
        return std::nullopt;
    }
    const int cipherLen = int(sealed.size()) - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray out(cipherLen, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    check(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1,
          "sealed box: cipher set-up failed");
    if (!aad.isEmpty()) {
        check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1,
              "sealed box: aad");
    }
    if (cipherLen > 0) {
        check(EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(sealed), cipherLen) == 1,
              "sealed box: decrypt failed");
        total = len;
    }
    QByteArray tag = sealed.right(kTagSize);
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1,
          "sealed box: tag failed");
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + total, &len) != 1) {
        return std::nullopt;
    }
    out.resize(total + len);
    return out;
}

}  // namespace kovra::platform::sealed_box
