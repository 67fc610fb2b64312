#pragma once

#include <QDateTime>
#include <QString>

#include "models/signed_device.h"
#include "models/signed_prekey.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"

namespace kovra::test {

inline qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// A device with its own keys that signs its records the way the program does.
struct TestDevice {
    TestDevice() = default;
    explicit TestDevice(QString deviceName) : name(std::move(deviceName)) {}

    QString id = QStringLiteral("kovra-") + randomToken().left(16).replace('-', 'x').replace('_', 'y');
    QString name = QStringLiteral("PC");
    crypto::Ed25519KeyPair identity = crypto::ed25519Generate();
    crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
    mutable int recordsBuilt = 0;

    QString identityKey() const { return base64UrlNoPadding(identity.publicKey); }
    QString ephemeralKey() const { return base64UrlNoPadding(ephemeral.publicKey); }
    QString sign(const QString& payload) const {
        return base64UrlNoPadding(crypto::ed25519Sign(identity.seed, payload.toUtf8()));
    }
    // A fresh record (new nonce) on every call.
    SignedDeviceEnvelope record() const {
        ++recordsBuilt;
        SignedDeviceEnvelope r;
        r.nonce = newNonce();
        r.id = id;
        r.name = name;
        r.platform = QStringLiteral("linux");
        r.identity = identityKey();
        r.ephemeral = ephemeralKey();
        r.ttl = 3600;
        r.sig = sign(r.signaturePayload());
        return r;
    }
    QByteArray actor() const { return record().actorHeader().toLatin1(); }
    SignedPrekey prekey(qint64 expiresAt = nowMs() + 90LL * 24 * 3600 * 1000) const {
        SignedPrekey p;
        p.id = QStringLiteral("pk_") + randomToken();
        p.type = QStringLiteral("x25519");
        p.publicKey = base64UrlNoPadding(crypto::x25519Generate().publicKey);
        p.createdAt = nowMs();
        p.expiresAt = expiresAt;
        p.signature = sign(signedPrekeyPayload(p.createdAt, p.expiresAt, p.id, p.publicKey, p.type));
        return p;
    }
};

}  // namespace kovra::test
