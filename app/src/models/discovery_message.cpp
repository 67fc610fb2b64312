/*
 * Builds, parses and serialises the datagrams by which devices announce themselves on the local
 * network. Incoming bytes pass through fromBytes and fromJson, which check only the outer envelope
 * and keep header and body as JSON. A later call to the signedLan() reader checks the inner fields
 * and extracts them into a flat struct, which can rebuild the text its signature covers and decide
 * its own expiry. Outgoing announcements take the reverse path, from the signedLan factory through
 * toJson to bytes. Signatures are not verified here.
 */
#include "models/discovery_message.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "build_constants.h"
#include "utilities/canonical_json.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/utf8.h"

namespace kovra {

namespace {

[[noreturn]] void fail(const char* text) {
    throw FormatException(QString::fromUtf8(text));
}

bool isString(const Json* v) {
    return v && v->is_string();
}
bool isObject(const Json* v) {
    return v && v->is_object();
}

}  // namespace

// Both ends must produce identical text, so changing a key, the order or a value breaks
// verification between devices. The key is "lan_ephemeral" here, although the datagram carries the
// same value as "ephemeral" inside "lan".
QString signedLanDiscoveryPayload(const QString& id, const QString& name, const QString& platform,
                                  const QString& identity, const QString& lanEphemeral,
                                  const QString& nonce) {
    return CanonicalPayloadWriter()
        .addString("id", id)
        .addString("name", name)
        .addString("platform", platform)
        .addString("identity", identity)
        .addString("lan_ephemeral", lanEphemeral)
        .addString("nonce", nonce)
        .toString();
}

QString SignedLanDiscovery::signaturePayload() const {
    return signedLanDiscoveryPayload(id, name, platform, identity, ephemeral, nonce);
}

bool SignedLanDiscovery::isExpired(qint64 nowSeconds) const {
    // With timestamp 1000 and ttl 7200, the lifetime is cut to 3600 and the end is 4600: a call
    // with 4600 gives false, with 4601 true.
    const qint64 lifetime = std::min(ttl, kDiscoveryTtlCapSeconds);
    qint64 end = 0;
    // Signed overflow is undefined behaviour in C++, and the timestamp comes from the peer without
    // a range check, so the addition itself has to detect it.
    if (__builtin_add_overflow(timestamp, lifetime, &end)) {
        // Only a negative lifetime can underflow, and ttl is checked positive
        // on parse; saturate either way.
        end = lifetime > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return end < nowSeconds;
}

bool SignedLanDiscovery::isExpired(const Clock& clock) const {
    return isExpired(clock.nowSeconds());
}

LocalDevice LocalDevice::make(const QString& name, const QString& deviceId, const QString& identityPublicKey,
                              qint64 port, const Clock& clock) {
    return LocalDevice{name, deviceId,           identityPublicKey,     QString::fromUtf8(build::kPlatform),
                       port, clock.nowSeconds(), kLocalDeviceTtlSeconds};
}

QString LocalDevice::toString() const {
    return QStringLiteral("LocalDevice(%1, %2, platform: %3, port: %4)")
        .arg(name, deviceId, platform)
        .arg(port);
}

DiscoveryMessage::DiscoveryMessage(QString msg, std::optional<qint64> ver, std::shared_ptr<const Json> hdr,
                                   std::shared_ptr<const Json> body)
    : _msg(std::move(msg)), _ver(ver), _hdr(std::move(hdr)), _body(std::move(body)) {}

DiscoveryMessage DiscoveryMessage::fromBytes(const QByteArray& bytes) {
    // Checked first, so that a malformed sequence anywhere has its own text.
    strictUtf8(bytes, QStringLiteral("Discovery message is not valid UTF-8"));
    const Json value = parseJson(bytes);
    if (!value.is_object()) {
        fail("Discovery message must be a JSON object");
    }
    return fromJson(value);
}

DiscoveryMessage DiscoveryMessage::fromJson(const Json& map) {
    const QString msg = requireNonEmptyString(map, "msg", "Discovery message type is missing");

    const std::optional<qint64> ver = optionalInt(map, "ver", "Discovery message version is invalid");
    // A missing header becomes an empty object, so the pointer is never null and the accessors can
    // dereference it unchecked. toJson leaves an empty header out again, which means a received
    // "hdr": {} is not reproduced.
    auto hdr = std::make_shared<Json>(Json::object());
    if (const Json* h = optionalObject(map, "hdr", "Discovery message header is invalid")) {
        *hdr = *h;
    }
    // This refers into the caller's map; the return below copies it, so the message stays valid
    // after the map is gone. Copies of the message then share that one immutable body.
    const Json& body = requireObject(map, "body", "Discovery message body is missing");
    return DiscoveryMessage(msg, ver, std::move(hdr), std::make_shared<const Json>(body));
}

DiscoveryMessage DiscoveryMessage::signedLan(bool ask, const QString& deviceId, const QString& identityKey,
                                             const QString& lanEphemeralKey, qint64 port,
                                             const QString& deviceName, const QString& nonce,
                                             const QString& signature, qint64 timestamp) {
    auto hdr = std::make_shared<Json>(Json::object());
    (*hdr)["nonce"] = utf8(nonce);
    (*hdr)["sig"] = utf8(signature);
    // Written only when true, since asksForReply reads a missing flag as false.
    if (ask) {
        (*hdr)["ask"] = true;
    }
    auto body = std::make_shared<Json>(Json::object());
    // Each of these references is finished with before the next member is added to the body, so
    // none is used after a later insertion.
    Json& device = (*body)["device"] = Json::object();
    device["id"] = utf8(deviceId);
    device["name"] = utf8(deviceName);
    device["platform"] = build::kPlatform;
    device["identity"] = utf8(identityKey);
    Json& lan = (*body)["lan"] = Json::object();
    lan["port"] = port;
    lan["ephemeral"] = utf8(lanEphemeralKey);
    Json& discovery = (*body)["discovery"] = Json::object();
    discovery["timestamp"] = timestamp;
    discovery["ttl"] = kLocalDeviceTtlSeconds;
    return DiscoveryMessage(QString::fromUtf8(kDiscoveryDeviceKind), kDiscoveryVersion, std::move(hdr),
                            std::move(body));
}

Json DiscoveryMessage::toJson() const {
    Json out = Json::object();
    out["msg"] = utf8(_msg);
    if (_ver) {
        out["ver"] = *_ver;
    }
    if (!_hdr->empty()) {
        out["hdr"] = *_hdr;
    }
    out["body"] = *_body;
    return out;
}

QByteArray DiscoveryMessage::toBytes() const {
    return toJsonBytes(toJson());
}

// Tests only kinds and types, without throwing. True does not promise that signedLan() succeeds:
// an empty nonce or a port of 0 passes here and raises there.
bool DiscoveryMessage::hasSignedLan() const {
    return _msg == QLatin1String(kDiscoveryDeviceKind) && isString(jsonMember(*_hdr, "nonce")) &&
           isString(jsonMember(*_hdr, "sig")) && isObject(jsonMember(*_body, "device")) &&
           isObject(jsonMember(*_body, "lan")) && isObject(jsonMember(*_body, "discovery"));
}

bool DiscoveryMessage::asksForReply() const {
    const Json* ask = jsonMember(*_hdr, "ask");
    // An "ask" that yields no boolean counts as no request instead of an error.
    return ask && jsonBool(*ask).value_or(false);
}

SignedLanDiscovery DiscoveryMessage::signedLan() const {
    if (_msg != QLatin1String(kDiscoveryDeviceKind)) {
        fail("Discovery message is not a device message");
    }
    SignedLanDiscovery out;
    out.nonce = requireNonEmptyString(*_hdr, "nonce", "Signed discovery nonce is missing");
    out.sig = requireNonEmptyString(*_hdr, "sig", "Signed discovery signature is missing");
    // All three objects are fetched before any of their fields, so a missing "discovery" is
    // reported ahead of a missing device id.
    const Json& device = requireObject(*_body, "device", "Signed discovery device is missing");
    const Json& lan = requireObject(*_body, "lan", "Signed discovery LAN endpoint is missing");
    const Json& discovery = requireObject(*_body, "discovery", "Signed discovery lifetime is missing");
    out.id = requireNonEmptyString(device, "id", "Signed discovery device id is missing");
    out.name = requireNonEmptyString(device, "name", "Signed discovery device name is missing");
    out.platform = requireNonEmptyString(device, "platform", "Signed discovery platform is missing");
    out.identity = requireNonEmptyString(device, "identity", "Signed discovery identity is missing");
    constexpr char kPortInvalid[] = "Signed discovery LAN port is invalid";
    out.port = requireInt(lan, "port", kPortInvalid);
    // The port is held in 64 bits, so a value such as 65536 arrives intact and is refused here,
    // not wrapped to 0. A wrong type and a wrong range share one text.
    if (out.port < 1 || out.port > 65535) {
        fail(kPortInvalid);
    }
    out.ephemeral = requireNonEmptyString(lan, "ephemeral", "Signed discovery ephemeral key is missing");
    out.timestamp = requireInt(discovery, "timestamp", "Signed discovery timestamp is invalid");
    constexpr char kTtlInvalid[] = "Signed discovery ttl is invalid";
    out.ttl = requireInt(discovery, "ttl", kTtlInvalid);
    // Zero is refused as well. isExpired relies on a positive ttl, so a struct filled in by other
    // means should keep to the same rule.
    if (out.ttl <= 0) {
        fail(kTtlInvalid);
    }
    return out;
}

}  // namespace kovra
