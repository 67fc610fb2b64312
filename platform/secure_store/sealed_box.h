#pragma once

#include <QByteArray>
#include <optional>

// The store's own small use of libcrypto (this layer stays free of the
// application's crypto wrapper).
namespace kovra::platform::sealed_box {

inline constexpr int kKeySize = 32;
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

// Secure random bytes; throws std::runtime_error when the source fails.
QByteArray randomBytes(int count);

// AES-256-GCM: ciphertext followed by the 16-byte tag.
QByteArray seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext,
                const QByteArray& aad);
// None when the tag does not authenticate (damaged data or another key).
std::optional<QByteArray> open(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed,
                               const QByteArray& aad);

}  // namespace kovra::platform::sealed_box
