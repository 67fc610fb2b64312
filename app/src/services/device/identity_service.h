#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "models/signed_prekey.h"
#include "services/device/secure_key_store.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/crypto.h"

namespace kovra {

// Storage keys of the identity in the secure store.
namespace identity_keys {
inline constexpr char kDeviceId[] = "kovra_device_id";
inline constexpr char kIdentityPublicKey[] = "kovra_identity_public_key";
inline constexpr char kIdentityPrivateKey[] = "kovra_identity_private_key";
inline constexpr char kEphemeralPublicKey[] = "kovra_ephemeral_public_key";
inline constexpr char kEphemeralPrivateKey[] = "kovra_ephemeral_private_key";
inline constexpr char kEphemeralCreatedAt[] = "kovra_ephemeral_created_at";
inline constexpr char kEphemeralPrivateKeyPrefix[] = "kovra_ephemeral_private_key:";
inline constexpr char kEphemeralHistory[] = "kovra_ephemeral_history";
inline constexpr char kPrekeyPrivatePrefix[] = "kovra_prekey_private:";
inline constexpr char kCurrentPrekey[] = "kovra_current_prekey";
inline constexpr char kPrekeyHistory[] = "kovra_prekey_history";
}  // namespace identity_keys

inline constexpr qint64 kEphemeralRotationMs = 172'800'000;  // 48 h
inline constexpr qint64 kEphemeralFutureSkewMs = 300'000;    // 5 min of clock skew tolerated
inline constexpr int kEphemeralHistoryLimit = 7;
inline constexpr qint64 kPrekeyLifetimeMs = 7'776'000'000;         // 90 days
inline constexpr qint64 kPrekeyRenewBeforeExpiryMs = 604'800'000;  // 7 days
inline constexpr int kPrekeyHistoryLimit = 7;

// Everything that makes this installation a device: its id, its Ed25519
// identity key, its X25519 ephemeral key (rotated every 48 h at load, earlier
// private keys kept so transfers prepared against them still open) and its
// signed prekeys. Created once per process.
class IdentityService {
public:
    static QCoro::Task<std::unique_ptr<IdentityService>> load();
    static QCoro::Task<std::unique_ptr<IdentityService>> load(std::shared_ptr<SecureKeyStore> store,
                                                              const Clock& clock = Clock::system());

    const QString& deviceId() const { return _deviceId; }
    const QString& identityPublicKey() const { return _identityPublicKey; }
    const QString& ephemeralPublicKey() const { return _ephemeralPublicKey; }

    // Ed25519 over the UTF-8 bytes, base64url (86 characters).
    QCoro::Task<QString> signPayload(QString payload);
    // Fails with FormatException on undecodable base64url; a key or signature
    // of the wrong length gives false.
    static QCoro::Task<bool> verifyDiscoverySignature(QString identityPublicKey, QString payload,
                                                      QString signature);

    // Raw X25519 secrets with the current ephemeral key; callers apply HKDF.
    QCoro::Task<QByteArray> deriveLanSharedSecret(QString peerEphemeralPublicKey);
    QCoro::Task<QByteArray> deriveWanSharedSecret(QString peerEphemeralPublicKey);
    // None when the own key is not (or no longer) one of this device's.
    QCoro::Task<std::optional<QByteArray>> deriveWanSharedSecretForReceiver(QString ownEphemeralPublicKey,
                                                                            QString senderEphemeralPublicKey);

    const crypto::X25519KeyPair& ephemeralKeyPair() const;

    // Reuses the stored prekey while it verifies and is more than 7 days from
    // expiry, else makes a new one. Concurrent callers share one run.
    QCoro::Task<SignedPrekey> currentSignedPrekey();
    QCoro::Task<std::optional<crypto::X25519KeyPair>> prekeyKeyPairForId(QString id);

    struct SignatureCheck {
        QString identityPublicKey;
        QString payload;
        QString signature;
    };

private:
    IdentityService(std::shared_ptr<SecureKeyStore> store, const Clock& clock);

    QCoro::Task<void> _initOrLoad();
    QCoro::Task<void> _loadIdentityKeyPair(std::optional<QString> publicKey, std::optional<QString> seed);
    QCoro::Task<void> _rotateEphemeralKey(QByteArray oldPrivateKey, QString oldPublicKey);
    QCoro::Task<void> _newEphemeralKeyPair();
    QCoro::Task<void> _loadEphemeralHistory();
    bool _isEphemeralDue(const std::optional<QString>& createdAt) const;
    static QString _generateDeviceId();
    static bool _verifySignature(const SignatureCheck& check);

    QCoro::Task<SignedPrekey> _currentSignedPrekey();
    QCoro::Task<SignedPrekey> _generateSignedPrekey(qint64 createdAt);
    QCoro::Task<void> _appendPrekeyHistory(QString id);

    QCoro::Task<QStringList> _readKeyList(const char* key);
    QCoro::Task<void> _writeKeyList(const char* key, const QStringList& list);
    QCoro::Task<QByteArray> _deriveWithCurrentKey(QString peerEphemeralPublicKey);

    std::shared_ptr<SecureKeyStore> _store;
    const Clock& _clock;
    QString _deviceId;
    QString _identityPublicKey;
    QString _ephemeralPublicKey;
    std::optional<crypto::Ed25519KeyPair> _identityKeyPair;
    std::optional<crypto::X25519KeyPair> _ephemeralKeyPair;
    // Base64url public key -> private key: the current key, the retained ones,
    // and any dropped from storage during this run.
    std::map<QString, QByteArray> _ownEphemeralPrivateKeys;
    SingleFlight<SignedPrekey> _prekeyFlight;
};

}  // namespace kovra
