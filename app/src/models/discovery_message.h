#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

#include "utilities/json_parse.h"

namespace kovra {

class Clock;

inline constexpr const char kDiscoveryDeviceKind[] = "device";
inline constexpr qint64 kDiscoveryVersion = 1;
inline constexpr qint64 kLocalDeviceTtlSeconds = 300;
// Port, timestamp and ttl travel unsigned, so the lifetime a peer may claim
// for itself is capped wherever expiry is decided.
inline constexpr qint64 kDiscoveryTtlCapSeconds = 3600;

// The canonical text an announcement's signature covers (and the local accept
// request reuses): six string members in this order, no white space.
QString signedLanDiscoveryPayload(const QString& id, const QString& name, const QString& platform,
                                  const QString& identity, const QString& lanEphemeral, const QString& nonce);

// A peer's parsed (not yet verified) announcement.
struct SignedLanDiscovery {
    QString id;
    QString name;
    QString platform;
    QString identity;
    qint64 port = 0;
    QString ephemeral;
    qint64 timestamp = 0;
    qint64 ttl = 0;
    QString nonce;
    QString sig;

    QString signaturePayload() const;
    // Still valid in the very second it ends; the ttl counts at most
    // kDiscoveryTtlCapSeconds and the sum saturates instead of overflowing.
    bool isExpired(qint64 nowSeconds) const;
    bool isExpired(const Clock& clock) const;

    bool operator==(const SignedLanDiscovery&) const = default;
};

// A verified peer and the IPv4 address its datagram came from (the host of its
// transfer server).
struct DiscoveredDevice {
    SignedLanDiscovery discovery;
    QString address;

    bool isExpired(qint64 nowSeconds) const { return discovery.isExpired(nowSeconds); }
    bool isExpired(const Clock& clock) const { return discovery.isExpired(clock); }
};

// What this device advertises.
struct LocalDevice {
    QString name;
    QString deviceId;
    QString identityPublicKey;
    QString platform;
    qint64 port = 0;
    qint64 timestamp = 0;  // whole seconds since the epoch when the record was made
    qint64 ttl = kLocalDeviceTtlSeconds;

    // A record stamped now, for this build's platform.
    static LocalDevice make(const QString& name, const QString& deviceId, const QString& identityPublicKey,
                            qint64 port, const Clock& clock);
    QString toString() const;
};

// The envelope of one discovery datagram.
class DiscoveryMessage {
public:
    // Strict UTF-8, JSON, an object; then fromJson.
    static DiscoveryMessage fromBytes(const QByteArray& bytes);
    static DiscoveryMessage fromJson(const Json& map);

    // This device's announcement. The caller made the nonce and signed the
    // canonical text with this build's platform.
    static DiscoveryMessage signedLan(bool ask, const QString& deviceId, const QString& identityKey,
                                      const QString& lanEphemeralKey, qint64 port, const QString& deviceName,
                                      const QString& nonce, const QString& signature, qint64 timestamp);

    Json toJson() const;
    QByteArray toBytes() const;

    const QString& msg() const { return _msg; }
    std::optional<qint64> ver() const { return _ver; }
    const Json& hdr() const { return *_hdr; }
    const Json& body() const { return *_body; }

    bool hasSignedLan() const;
    bool asksForReply() const;
    // Raises FormatException with the text of the first failed check.
    SignedLanDiscovery signedLan() const;

private:
    DiscoveryMessage(QString msg, std::optional<qint64> ver, std::shared_ptr<const Json> hdr,
                     std::shared_ptr<const Json> body);

    QString _msg;
    std::optional<qint64> _ver;
    std::shared_ptr<const Json> _hdr;   // an object, empty when the datagram had none
    std::shared_ptr<const Json> _body;  // an object
};

}  // namespace kovra
