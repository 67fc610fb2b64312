// Registration, device look-up, prekeys, the mailbox and the events socket.
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "cloud_emulator/event_hub.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

namespace kovra::emu {

// The record must be present, as it is dereferenced unchecked. registerDevice has just set it, and
// getDevice asks isRegistered() first.
Json EmulatorCore::deviceRecordJson(const DeviceEntry& d) const {
    const SignedDeviceEnvelope& r = *d.record;
    return Json{{"device", CloudDevice{r.id, r.name, r.platform, r.identity}.toJson()},
                {"wan", WanEndpoint{r.ephemeral, std::nullopt}.toJson()},
                {"nonce", utf8(r.nonce)},
                {"registeredAt", d.registeredAt},
                {"expiresAt", d.expiresAt}};
}

void EmulatorCore::pruneMailbox(DeviceEntry& device) const {
    const qint64 t = now();
    // A message is gone at the very moment it expires: at time 1000 one with expiresAt 1000 is
    // removed and one with 1001 stays. The mailbox routes call this before they list, delete or
    // count.
    device.mailbox.removeIf([t](const MailboxMessage& m) { return m.expiresAt <= t; });
}

QCoro::Task<Reply> EmulatorCore::registerDevice(Exchange& exchange) {
    const Json body = co_await exchange.readJsonObject();
    const SignedDeviceEnvelope record = SignedDeviceEnvelope::fromJson(body);
    if (!isValidSegment(record.id)) {
        refuse(400, QStringLiteral("invalid device id"));
    }
    // Checked before admit(), so a record with a bad signature does not touch the device table.
    if (!record.hasValidSignature()) {
        refuse(401, QStringLiteral("invalid signature"));
    }
    DeviceEntry& device = admit(record, 409, false);
    // The record's ttl is not signed, so it never lengthens a registration.
    const qint64 t = now();
    // Registering again replaces the earlier record and starts a full new lifetime.
    device.record = record;
    device.registeredAt = t;
    device.expiresAt = t + _lifetimes.registrationMs;
    // The nonce is kept for as long as the registration lasts; strict actor mode accepts only
    // records whose nonce came from a live one.
    keepRecord(device, record.nonce, {device.expiresAt, true});
    co_return Reply::json(deviceRecordJson(device));
}

QCoro::Task<Reply> EmulatorCore::getDevice(Exchange& exchange) {
    co_await exchange.requireNoBody();
    const auto it = _devices.find(exchange.segments[2]);
    // A lapsed registration answers just like an unknown device, even though its entry is still
    // there.
    if (it == _devices.end() || !it->second.isRegistered(now())) {
        refuse(404, QStringLiteral("device not registered"));
    }
    co_return Reply::json(deviceRecordJson(it->second));
}

QCoro::Task<Reply> EmulatorCore::publishPrekey(Exchange& exchange) {
    const SignedDeviceEnvelope self = actorFor(exchange, exchange.segments[2]);
    const Json body = co_await exchange.readJsonObject();
    const SignedPrekey prekey = SignedPrekey::fromJson(body);
    if (prekey.type != QLatin1String(kPrekeyType)) {
        refuse(400, QStringLiteral("prekey type must be x25519"));
    }
    // Text that does not decode and a key of the wrong length both end in the same 400.
    try {
        if (base64UrlNoPaddingDecode(prekey.publicKey).size() != crypto::kKeySize) {
            refuse(400, QStringLiteral("invalid prekey public key"));
        }
    } catch (const FormatException&) {
        refuse(400, QStringLiteral("invalid prekey public key"));
    }
    if (prekey.expiresAt <= now()) {
        refuse(400, QStringLiteral("prekey has expired"));
    }
    // The signature must match the identity in the actor's own record, so a device can publish
    // only keys it signed. The check can suspend, so the device entry is looked up only after it.
    if (!co_await prekey.verify(self.identity)) {
        refuse(403, QStringLiteral("invalid prekey signature"));
    }
    // Kept past the registration: prekeys are for devices that are offline.
    _devices[self.id].prekey = prekey;
    co_return Reply::json(Json::object());
}

QCoro::Task<Reply> EmulatorCore::getPrekey(Exchange& exchange) {
    co_await exchange.requireNoBody();
    const auto it = _devices.find(exchange.segments[2]);
    // Only the prekey's own expiry counts here, not whether the device is still registered.
    if (it == _devices.end() || !it->second.prekey || it->second.prekey->expiresAt <= now()) {
        refuse(404, QStringLiteral("no prekey"));
    }
    co_return Reply::json(it->second.prekey->toJson());
}

QCoro::Task<Reply> EmulatorCore::listMailbox(Exchange& exchange) {
    const SignedDeviceEnvelope self = actorFor(exchange, exchange.segments[2]);
    co_await exchange.requireNoBody();
    DeviceEntry& device = _devices[self.id];
    pruneMailbox(device);
    Json list = Json::array();
    // Listing removes nothing that is still valid; a message stays until it is deleted or expires.
    // std::as_const keeps the loop from detaching the Qt list.
    for (const MailboxMessage& m : std::as_const(device.mailbox)) {
        list.push_back(m.toJson());
    }
    co_return Reply::json(list);
}

QCoro::Task<Reply> EmulatorCore::deleteMailboxMessage(Exchange& exchange) {
    const SignedDeviceEnvelope self = actorFor(exchange, exchange.segments[2]);
    co_await exchange.requireNoBody();
    DeviceEntry& device = _devices[self.id];
    // Pruned first, so deleting an expired message gives 404, as does deleting the same one twice.
    pruneMailbox(device);
    const QString& messageId = exchange.segments[4];
    if (!device.mailbox.removeIf([&](const MailboxMessage& m) { return m.id == messageId; })) {
        refuse(404, QStringLiteral("message not found"));
    }
    co_return Reply::json(Json::object());
}

QCoro::Task<Reply> EmulatorCore::postMailboxMessage(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    const Json body = co_await exchange.readJsonObject();
    // The addressee trusts fromDeviceId (a decline is matched against it), so
    // it must be the actor itself.
    if (requireString(body, "fromDeviceId") != self.id) {
        refuse(403, QStringLiteral("fromDeviceId must be the actor"));
    }
    const QString type = requireNonEmptyString(body, "type");
    const QString ciphertext = requireString(body, "ciphertext");
    const qint64 expiresAt = requireInt(body, "expiresAt");
    const qint64 t = now();
    if (ciphertext.size() > kMaxMailboxCiphertext) {
        refuse(413, QStringLiteral("ciphertext too large"));
    }
    // The expiry must lie after now and at most kMaxMailboxLifetimeMs ahead; exactly that far is
    // still accepted.
    if (expiresAt <= t || expiresAt > t + kMaxMailboxLifetimeMs) {
        refuse(400, QStringLiteral("invalid expiresAt"));
    }
    const QString& to = exchange.segments[2];
    const auto it = _devices.find(to);
    // An entry is enough: a device whose registration has lapsed still receives mail for later.
    if (it == _devices.end()) {
        refuse(404, QStringLiteral("device not found"));
    }
    DeviceEntry& addressee = it->second;
    // Pruning before the count keeps expired messages from filling the mailbox.
    pruneMailbox(addressee);
    if (addressee.mailbox.size() >= kMaxMailboxMessages) {
        refuse(429, QStringLiteral("mailbox full"));
    }
    const MailboxMessage message{
        QStringLiteral("msg_") + randomToken(), to, self.id, type, ciphertext, t, expiresAt};
    // Stored before the event goes out, so a client that lists its mailbox on the event finds the
    // message. The event names only the type; the content has to be fetched.
    addressee.mailbox.append(message);
    pushEvent(to, Json{{"type", "mailbox.available"}, {"messageType", utf8(type)}});
    co_return Reply::json(Json{{"id", utf8(message.id)}});
}

// The actor is checked before the upgrade is answered: the websocket layer
// could only refuse on the origin.
QCoro::Task<Reply> EmulatorCore::openEvents(Exchange& exchange) {
    const SignedDeviceEnvelope self = actorFor(exchange, exchange.segments[2]);
    // The value is compared without regard to case, so "WebSocket" passes too; a request without
    // the header is refused.
    if (exchange.request.header("upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
        refuse(400, QStringLiteral("websocket upgrade expected"));
    }
    // Counts the sockets open now, so a device at the limit must close one before it can open
    // another.
    if (_facade.openSockets(self.id) >= kMaxSocketsPerDevice) {
        refuse(429, QStringLiteral("too many sockets"));
    }
    Reply reply;
    // Instead of a body the reply carries the device id and nonce, which mark it as an upgrade to
    // be completed when it is delivered.
    reply.upgradeDeviceId = self.id;
    reply.upgradeNonce = self.nonce;
    co_return reply;
}

}  // namespace kovra::emu
