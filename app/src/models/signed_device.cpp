#include "models/signed_device.h"

#include <nlohmann/json.hpp>

#include "utilities/base64url.h"
#include "utilities/canonical_json.h"
#include "utilities/errors.h"
#include "utilities/payload_signature.h"

namespace kovra {

namespace {

QString missing(const char* key) {
    return QStringLiteral("Signed device %1 is missing").arg(QLatin1String(key));
}

const Json& object(const Json& parent, const char* key) {
    return requireObject(parent, key, missing(key));
}

// These two are optional and a value of another type counts as absent.
const Json* lenientObject(const Json& parent, const char* key) {
    const Json* value = jsonMember(parent, key);
    return value && value->is_object() ? value : nullptr;
}

QString nonEmptyText(const Json& parent, const char* key) {
    return requireNonEmptyString(parent, key, missing(key));
}

}  // namespace

QString signedWanDevicePayload(const QString& id, const QString& identity, const QString& name,
                               const QString& nonce, const QString& platform, const QString& ephemeral) {
    return CanonicalPayloadWriter()
        .addString("id", id)
        .addString("name", name)
        .addString("platform", platform)
        .addString("identity", identity)
        .addString("wan_ephemeral", ephemeral)
        .addString("nonce", nonce)
        .toString();
}

QString SignedDeviceEnvelope::signaturePayload() const {
    return signedWanDevicePayload(id, identity, name, nonce, platform, ephemeral);
}

bool SignedDeviceEnvelope::hasValidSignature() const {
    return verifyPayloadSignature(identity, signaturePayload(), sig);
}

Json SignedDeviceEnvelope::toJson() const {
    Json body = Json::object();
    body["device"] = Json{
        {"id", utf8(id)}, {"name", utf8(name)}, {"platform", utf8(platform)}, {"identity", utf8(identity)}};
    body["wan"] = Json{{"ephemeral", utf8(ephemeral)}};
    if (ttl) {
        body["discovery"] = Json{{"ttl", *ttl}};
    }
    Json j = Json::object();
    j["hdr"] = Json{{"nonce", utf8(nonce)}, {"sig", utf8(sig)}};
    j["body"] = std::move(body);
    if (locale && !locale->isEmpty()) {
        j["meta"] = Json{{"locale", utf8(*locale)}};
    }
    return j;
}

SignedDeviceEnvelope SignedDeviceEnvelope::fromJson(const Json& map) {
    const Json& hdr = object(map, "hdr");
    const Json& body = object(map, "body");
    const Json& device = object(body, "device");
    const Json& wan = object(body, "wan");
    const Json* meta = lenientObject(map, "meta");
    const Json* discovery = lenientObject(body, "discovery");

    SignedDeviceEnvelope e;
    if (discovery) {
        e.ttl = optionalInt(*discovery, "ttl", "Signed device ttl is invalid");
    }
    e.nonce = nonEmptyText(hdr, "nonce");
    e.sig = nonEmptyText(hdr, "sig");
    e.id = nonEmptyText(device, "id");
    e.name = nonEmptyText(device, "name");
    e.platform = nonEmptyText(device, "platform");
    e.identity = nonEmptyText(device, "identity");
    e.ephemeral = nonEmptyText(wan, "ephemeral");
    if (meta) {
        e.locale = optionalNonEmptyString(*meta, "locale", "Signed device locale is invalid");
    }
    return e;
}

SignedDeviceEnvelope SignedDeviceEnvelope::fromActorHeader(const QString& header) {
    const Json decoded = parseJson(base64UrlNoPaddingDecode(header));
    if (!decoded.is_object()) {
        throw FormatException(QStringLiteral("Signed device envelope must be an object"));
    }
    return fromJson(decoded);
}

QString SignedDeviceEnvelope::actorHeader() const {
    return base64UrlNoPadding(toJsonBytes(toJson()));
}

}  // namespace kovra
