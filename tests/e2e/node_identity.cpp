/*
 * Gives a test node an identity that outlasts its process, read from node_identity.json in the
 * profile folder or made and stored there when that file cannot be opened. The file holds an id
 * and two private values; FileIdentity works out both public keys from them each time it is built.
 * Starting a node again on the same folder therefore brings back the same id and keys.
 */
#include "node_identity.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"
#include "utilities/safe_compute.h"

namespace kovra::e2e {

namespace {

class FileIdentity final : public LanIdentity {
public:
    // The public keys are worked out from the members _seed and _lanPrivate, since the parameters
    // have been moved from by then. Members are set up in the order they are declared, so each
    // private value must stay declared before its public key.
    FileIdentity(QString id, QByteArray seed, QByteArray lanPrivate)
        : _id(std::move(id)),
          _seed(std::move(seed)),
          _identityPublic(_base64UrlNoPadding(crypto::ed25519FromSeed(_seed).publicKey)),
          _lanPrivate(std::move(lanPrivate)),
          _lanPublic(_base64UrlNoPadding(crypto::x25519FromPrivate(_lanPrivate).publicKey)) {}

    QString deviceId() const override { return _id; }
    QString identityPublicKey() const override { return _identityPublic; }
    QString ephemeralPublicKey() const override { return _lanPublic; }

    QCoro::Task<QString> signPayload(QString payload) override {
        co_return _base64UrlNoPadding(crypto::ed25519Sign(_seed, payload.toUtf8()));
    }

    QCoro::Task<bool> verifyDiscoverySignature(QString identityPublicKey, QString payload,
                                               QString signature) override {
        const QByteArray key = _base64UrlNoPaddingDecode(identityPublicKey);
        const QByteArray sig = _base64UrlNoPaddingDecode(signature);
        co_return crypto::ed25519Verify(key, payload.toUtf8(), sig);
    }

    QCoro::Task<QByteArray> deriveLanSharedSecret(QString peerEphemeralPublicKey) override {
        co_return crypto::x25519SharedSecret(_lanPrivate, _base64UrlNoPaddingDecode(peerEphemeralPublicKey));
    }

private:
    QString _id;
    QByteArray _seed;
    QString _identityPublic;
    QByteArray _lanPrivate;
    QString _lanPublic;
};

}  // namespace

std::unique_ptr<LanIdentity> loadNodeIdentity(const QString& profileDir) {
    QDir().mkpath(profileDir);
    const QString path = QDir(profileDir).filePath(QStringLiteral("node_identity.json"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const Json j = parseJsonObject(file.readAll());
        return std::make_unique<FileIdentity>(_string(j, "id"), _base64UrlNoPaddingDecode(_string(j, "seed")),
                                              _base64UrlNoPaddingDecode(_string(j, "lan")));
    }
    const QString id = QStringLiteral("kovra-") + randomToken();
    const QByteArray seed = crypto::ed25519Generate().seed;
    const QByteArray lan = crypto::x25519Generate().privateKey;
    Json j = Json::object();
    j["id"] = utf8(id);
    j["seed"] = utf8(_base64UrlNoPadding(seed));
    j["lan"] = utf8(_base64UrlNoPadding(lan));
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failed write
    // leaves no half-written identity for the next start to load.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(toJsonBytes(j)) < 0 || !out.commit()) {
        throw StateError(QStringLiteral("cannot write ") + path);
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return std::make_unique<FileIdentity>(id, seed, lan);
}

}  // namespace kovra::e2e
