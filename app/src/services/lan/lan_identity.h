#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

namespace kovra {

// What the local transfer server and sender need of this device's identity:
// ids and keys to announce, signing, checking a peer's signature and the
// X25519 secret with a peer's LAN key.
class LanIdentity {
public:
    virtual ~LanIdentity() = default;
    virtual QString deviceId() const = 0;
    virtual QString identityPublicKey() const = 0;
    virtual QString ephemeralPublicKey() const = 0;
    virtual QCoro::Task<QString> signPayload(QString payload) = 0;
    // Fails with FormatException on malformed base64url.
    virtual QCoro::Task<bool> verifyDiscoverySignature(QString identityPublicKey, QString payload,
                                                       QString signature) = 0;
    // The raw 32-byte secret; callers apply HKDF.
    virtual QCoro::Task<QByteArray> deriveLanSharedSecret(QString peerEphemeralPublicKey) = 0;
};

}  // namespace kovra

namespace kovra {

class IdentityService;

// The device's own identity service seen through LanIdentity.
std::unique_ptr<LanIdentity> lanIdentityOf(IdentityService& identity);

}  // namespace kovra
