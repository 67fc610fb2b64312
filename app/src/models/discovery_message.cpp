#include "models/discovery_message.h"

#include <QStringDecoder>
#include <nlohmann/json.hpp>

#include <limits>

#include "build_constants.h"
#include "utilities/canonical_json.h"
#include "utilities/clock.h"
#include "utilities/errors.h"

namespace kovra {

namespace {

[[noreturn]] void fail(const char* text) {
    throw FormatException(QString::fromUtf8(text));
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isString(const Json* v) {
    return v && v->is_string();
}
bool isNonEmptyString(const Json* v) {
    return isString(v) && !v->get_ref<const std::string&>().empty();
}
bool isObject(const Json* v) {
    return v && v->is_object();
}

QString requireNonEmptyString(const Json& object, const char* key, const char* failure) {
    const Json* v = member(object, key);
    if (!isNonEmptyString(v)) {
        fail(failure);
    }
    return jsonText(*v);
}

// An integer that fits in 64 signed bits; 80.0 and "80" are not integers.
std::optional<qint64> integerMember(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? jsonInteger(*v) : std::nullopt;
}

void requireValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    if (decoder.hasError()) {
        fail("Discovery message is not valid UTF-8");
    }
}

}  // namespace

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
    const qint64 lifetime = std::min(ttl, kDiscoveryTtlCapSeconds);
    qint64 end = 0;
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
    requireValidUtf8(bytes);
    const Json value = parseJson(bytes);
    if (!value.is_object()) {
        fail("Discovery message must be a JSON object");
    }
    return fromJson(value);
}

DiscoveryMessage DiscoveryMessage::fromJson(const Json& map) {
    const QString msg = requireNonEmptyString(map, "msg", "Discovery message type is missing");

    std::optional<qint64> ver;
    if (const Json* v = member(map, "ver"); v && !v->is_null()) {
        ver = jsonInteger(*v);
        if (!ver) {
            fail("Discovery message version is invalid");
        }
    }

    auto hdr = std::make_shared<Json>(Json::object());
    if (const Json* h = member(map, "hdr"); h && !h->is_null()) {
        if (!h->is_object()) {
            fail("Discovery message header is invalid");
        }
        *hdr = *h;
    }

    const Json* body = member(map, "body");
    if (!isObject(body)) {
        fail("Discovery message body is missing");
    }
    return DiscoveryMessage(msg, ver, std::move(hdr), std::make_shared<const Json>(*body));
}

DiscoveryMessage DiscoveryMessage::signedLan(bool ask, const QString& deviceId, const QString& identityKey,
                                             const QString& lanEphemeralKey, qint64 port,
                                             const QString& deviceName, const QString& nonce,
                                             const QString& signature, qint64 timestamp) {
    auto hdr = std::make_shared<Json>(Json::object());
    (*hdr)["nonce"] = utf8(nonce);
    (*hdr)["sig"] = utf8(signature);
    if (ask) {
        (*hdr)["ask"] = true;
    }
    auto body = std::make_shared<Json>(Json::object());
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

bool DiscoveryMessage::hasSignedLan() const {
    return _msg == QLatin1String(kDiscoveryDeviceKind) && isString(member(*_hdr, "nonce")) &&
           isString(member(*_hdr, "sig")) && isObject(member(*_body, "device")) &&
           isObject(member(*_body, "lan")) && isObject(member(*_body, "discovery"));
}

bool DiscoveryMessage::asksForReply() const {
    const Json* ask = member(*_hdr, "ask");
    return ask && ask->is_boolean() && ask->get<bool>();
}

SignedLanDiscovery DiscoveryMessage::signedLan() const {
    if (_msg != QLatin1String(kDiscoveryDeviceKind)) {
        fail("Discovery message is not a device message");
    }
    SignedLanDiscovery out;
    out.nonce = requireNonEmptyString(*_hdr, "nonce", "Signed discovery nonce is missing");
    out.sig = requireNonEmptyString(*_hdr, "sig", "Signed discovery signature is missing");
    const Json* device = member(*_body, "device");
    if (!isObject(device)) {
        fail("Signed discovery device is missing");
    }
    const Json* lan = member(*_body, "lan");
    if (!isObject(lan)) {
        fail("Signed discovery LAN endpoint is missing");
    }
    const Json* discovery = member(*_body, "discovery");
    if (!isObject(discovery)) {
        fail("Signed discovery lifetime is missing");
    }
    out.id = requireNonEmptyString(*device, "id", "Signed discovery device id is missing");
    out.name = requireNonEmptyString(*device, "name", "Signed discovery device name is missing");
    out.platform = requireNonEmptyString(*device, "platform", "Signed discovery platform is missing");
    out.identity = requireNonEmptyString(*device, "identity", "Signed discovery identity is missing");
    const auto port = integerMember(*lan, "port");
    if (!port || *port < 1 || *port > 65535) {
        fail("Signed discovery LAN port is invalid");
    }
    out.port = *port;
    out.ephemeral = requireNonEmptyString(*lan, "ephemeral", "Signed discovery ephemeral key is missing");
    const auto timestamp = integerMember(*discovery, "timestamp");
    if (!timestamp) {
        fail("Signed discovery timestamp is invalid");
    }
    out.timestamp = *timestamp;
    const auto ttl = integerMember(*discovery, "ttl");
    if (!ttl || *ttl <= 0) {
        fail("Signed discovery ttl is invalid");
    }
    out.ttl = *ttl;
    return out;
}

}  // namespace kovra
