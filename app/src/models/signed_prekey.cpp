#include "models/signed_prekey.h"

#include <nlohmann/json.hpp>

#include "utilities/canonical_json.h"
#include "utilities/errors.h"
#include "utilities/payload_signature.h"

namespace kovra {

namespace {

QString text(const Json& map, const char* key) {
    return requireString(
        map, key,
        JsonFailure::typeError(QStringLiteral("SignedPrekey: %1 is not a text").arg(QLatin1String(key))));
}

qint64 integer(const Json& map, const char* key) {
    return requireInt(
        map, key,
        JsonFailure::typeError(QStringLiteral("SignedPrekey: %1 is not an integer").arg(QLatin1String(key))));
}

QCoro::Task<bool> verifySignature(QString payload, QString signature, QString identityPublicKey) {
    co_return verifyPayloadSignature(identityPublicKey, payload, signature);
}

}  // namespace

QString signedPrekeyPayload(qint64 createdAt, qint64 expiresAt, const QString& id, const QString& publicKey,
                            const QString& type) {
    return CanonicalPayloadWriter()
        .addString("id", id)
        .addString("type", type)
        .addString("publicKey", publicKey)
        .addInt("createdAt", createdAt)
        .addInt("expiresAt", expiresAt)
        .toString();
}

Json SignedPrekey::toJson() const {
    Json j = Json::object();
    j["id"] = utf8(id);
    j["type"] = utf8(type);
    j["publicKey"] = utf8(publicKey);
    j["createdAt"] = createdAt;
    j["expiresAt"] = expiresAt;
    j["signature"] = utf8(signature);
    return j;
}

SignedPrekey SignedPrekey::fromJson(const Json& map) {
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("SignedPrekey: expected an object"));
    }
    SignedPrekey p;
    p.id = text(map, "id");
    p.type = text(map, "type");
    p.publicKey = text(map, "publicKey");
    p.createdAt = integer(map, "createdAt");
    p.expiresAt = integer(map, "expiresAt");
    p.signature = text(map, "signature");
    return p;
}

// Copies what it needs before suspending, so a temporary record is safe.
QCoro::Task<bool> SignedPrekey::verify(QString identityPublicKey) const {
    return verifySignature(signedPrekeyPayload(createdAt, expiresAt, id, publicKey, type), signature,
                           std::move(identityPublicKey));
}

}  // namespace kovra
