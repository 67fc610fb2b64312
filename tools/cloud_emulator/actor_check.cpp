// The credentials: the actor header of a request and the sender record in
// the body of a create. Both are signed device records, checked the same way.
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

constexpr char kActorHeader[] = "x-kovra-actor";

}  // namespace

// The record's signature must hold, and its id must keep the identity it
// was first seen with (trust on first use): device ids are random, not
// derived from the key, so nothing else stops one device from taking
// another's id. The record's age is not checked unless strict: its ttl is
// not signed.
DeviceEntry& EmulatorCore::admit(const SignedDeviceEnvelope& record, int mismatchStatus, bool strict) {
    if (!isValidSegment(record.id) || !record.hasValidSignature()) {
        refuse(401, QStringLiteral("invalid actor"));
    }
    DeviceEntry& device = _devices[record.id];
    if (device.id.isEmpty()) {
        device.id = record.id;
        device.identity = record.identity;
    } else if (device.identity != record.identity) {
        refuse(mismatchStatus, QStringLiteral("device identity mismatch"));
    }
    if (strict && _strictActor) {
        // Only records that went through a registration may act, for as
        // long as that registration lives, extended by each use.
        const auto it = device.registeredNonces.find(record.nonce);
        if (it == device.registeredNonces.end() || *it <= now()) {
            refuse(401, QStringLiteral("actor not registered"));
        }
        *it = now() + _lifetimes.registrationMs;
    }
    return device;
}

SignedDeviceEnvelope EmulatorCore::actor(Exchange& exchange) {
    bool present = false;
    const QByteArray header = exchange.request.header(kActorHeader, &present);
    if (!present || header.isEmpty()) {
        refuse(401, QStringLiteral("invalid actor"));
    }
    SignedDeviceEnvelope record;
    try {
        record = SignedDeviceEnvelope::fromActorHeader(QString::fromLatin1(header));
    } catch (const std::exception&) {
        refuse(401, QStringLiteral("invalid actor"));
    }
    admit(record, 403, true);
    return record;
}

SignedDeviceEnvelope EmulatorCore::actorFor(Exchange& exchange, const QString& pathDeviceId) {
    SignedDeviceEnvelope record = actor(exchange);
    if (record.id != pathDeviceId) {
        refuse(403, QStringLiteral("actor does not match the path"));
    }
    return record;
}

SignedDeviceEnvelope EmulatorCore::sender(const Json& body) {
    const Json* value = jsonMember(body, "sender");
    if (!value || !value->is_object()) {
        refuse(401, QStringLiteral("invalid sender"));
    }
    SignedDeviceEnvelope record;
    try {
        record = SignedDeviceEnvelope::fromJson(*value);
    } catch (const std::exception&) {
        refuse(401, QStringLiteral("invalid sender"));
    }
    try {
        admit(record, 403, true);
    } catch (const ApiError& e) {
        refuse(e.status(),
               e.text() == QLatin1String("invalid actor") ? QStringLiteral("invalid sender") : e.text());
    }
    return record;
}

// An open events socket keeps its device reachable: the handshake and every
// ping push the registration's end out by a whole lifetime.
void EmulatorCore::extendRegistration(const QString& deviceId) {
    const auto it = _devices.find(deviceId);
    if (it != _devices.end() && it->second.expiresAt > 0) {
        it->second.expiresAt = std::max(it->second.expiresAt, now() + _lifetimes.registrationMs);
    }
}

}  // namespace kovra::emu
