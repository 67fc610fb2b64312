#pragma once

#include "services/lan/lan_identity.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"

namespace kovra::test {

// A device identity held in memory: fresh Ed25519 and X25519 keys, real
// signatures and real shared secrets, so two of them can talk.
class FakeLanIdentity final : public LanIdentity {
public:
    explicit FakeLanIdentity(QString deviceId = QStringLiteral("kovra-test-device"))
        : _deviceId(std::move(deviceId)),
          _identity(crypto::ed25519Generate()),
          _ephemeral(crypto::x25519Generate()) {}

    QString deviceId() const override { return _deviceId; }
    QString identityPublicKey() const override { return base64UrlNoPadding(_identity.publicKey); }
    QString ephemeralPublicKey() const override { return base64UrlNoPadding(_ephemeral.publicKey); }

    QCoro::Task<QString> signPayload(QString payload) override {
        co_return base64UrlNoPadding(crypto::ed25519Sign(_identity.seed, payload.toUtf8()));
    }
    QCoro::Task<bool> verifyDiscoverySignature(QString identityPublicKey, QString payload,
                                               QString signature) override {
        const QByteArray key = base64UrlNoPaddingDecode(identityPublicKey);
        const QByteArray sig = base64UrlNoPaddingDecode(signature);
        co_return crypto::ed25519Verify(key, payload.toUtf8(), sig);
    }
    QCoro::Task<QByteArray> deriveLanSharedSecret(QString peerEphemeralPublicKey) override {
        co_return crypto::x25519SharedSecret(_ephemeral.privateKey,
                                             base64UrlNoPaddingDecode(peerEphemeralPublicKey));
    }

private:
    QString _deviceId;
    crypto::Ed25519KeyPair _identity;
    crypto::X25519KeyPair _ephemeral;
};

}  // namespace kovra::test
