#include "services/lan/lan_identity.h"

#include "services/device/identity_service.h"

namespace kovra {

namespace {

class IdentityServiceLanIdentity final : public LanIdentity {
public:
    explicit IdentityServiceLanIdentity(IdentityService& identity) : _identity(identity) {}
    QString deviceId() const override { return _identity.deviceId(); }
    QString identityPublicKey() const override { return _identity.identityPublicKey(); }
    QString ephemeralPublicKey() const override { return _identity.ephemeralPublicKey(); }
    QCoro::Task<QString> signPayload(QString payload) override {
        return _identity.signPayload(std::move(payload));
    }
    QCoro::Task<bool> verifyDiscoverySignature(QString identityPublicKey, QString payload,
                                               QString signature) override {
        return IdentityService::verifyDiscoverySignature(std::move(identityPublicKey), std::move(payload),
                                                         std::move(signature));
    }
    QCoro::Task<QByteArray> deriveLanSharedSecret(QString peerEphemeralPublicKey) override {
        return _identity.deriveLanSharedSecret(std::move(peerEphemeralPublicKey));
    }

private:
    IdentityService& _identity;
};

}  // namespace

std::unique_ptr<LanIdentity> lanIdentityOf(IdentityService& identity) {
    return std::make_unique<IdentityServiceLanIdentity>(identity);
}

}  // namespace kovra
