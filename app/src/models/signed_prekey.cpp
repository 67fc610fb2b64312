#include "models/signed_prekey.h"

#include <nlohmann/json.hpp>

#include "utilities/canonical_json.h"
#include "utilities/errors.h"
#include "utilities/payload_signature.h"

namespace kovra {

namespace {

const Json& member(const Json& map, const char* key, bool (Json::*isType)() const noexcept,
                   const char* type) {
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("SignedPrekey: expected an object"));
    }
    const auto it = map.find(key);
    if (it == map.end() || !((*it).*isType)()) {
        throw TypeError(
            QStringLiteral("SignedPrekey: %1 is not %2").arg(QLatin1String(key), QLatin1String(type)));
    }
    return *it;
}

QString text(const Json& map, const char* key) {
    return jsonText(member(map, key, &Json::is_string, "a text"));
}

qint64 integer(const Json& map, const char* key) {
    const auto value = jsonInteger(member(map, key, &Json::is_number_integer, "an integer"));
    if (!value) {
        throw TypeError(QStringLiteral("SignedPrekey: %1 is not an integer").arg(QLatin1String(key)));
    }
    return *value;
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
