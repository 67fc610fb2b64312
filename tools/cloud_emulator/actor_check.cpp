// The credentials: the actor header of a request and the sender record in
// the body of a create. Both are signed device records, checked the same way.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

constexpr char kActorHeader[] = "x-kovra-actor";

}  // namespace

// Windows of expired records are kept too, so that an old record is never
// taken for a new one; beyond this many the oldest go, unregistered ones
// first.
constexpr int kMaxRecordsPerDevice = 256;

void keepRecord(DeviceEntry& device, const QString& nonce, DeviceEntry::RecordWindow window) {
    if (!device.records.contains(nonce) && device.records.size() >= kMaxRecordsPerDevice) {
        const auto oldest =
            std::min_element(device.records.begin(), device.records.end(), [](const auto& a, const auto& b) {
                return std::pair(a.registered, a.until) < std::pair(b.registered, b.until);
            });
        device.records.erase(oldest);
    }
    device.records[nonce] = window;
}

namespace {

bool isLive(const DeviceEntry& device, const DeviceEntry::RecordWindow& window, qint64 t) {
    return window.until > t || (window.registered && device.expiresAt > t);
}

}  // namespace

// The record's signature must hold, and its id must keep the identity it
// was first seen with (trust on first use): device ids are random, not
// derived from the key, so nothing else stops one device from taking
// another's id. A record that acts must be within its window, in every
// mode: a registered one while the device's registration lives (a renewal
// with a new record keeps the older ones) or a lifetime after its own last
// use (one record carries a whole transfer); in the default
// mode one that was never registered for one registration's lifetime from
// its first use, never extended. Nothing in a record dates it (its ttl is
// not signed), so a record handed out, as in a link, would act for good.
DeviceEntry& EmulatorCore::admit(const SignedDeviceEnvelope& record, int mismatchStatus, bool acting) {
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
    if (!acting) {
        return device;
    }
    const qint64 t = now();
    const auto it = device.records.find(record.nonce);
    if (it == device.records.end()) {
        if (_strictActor) {
            refuse(401, QStringLiteral("actor not registered"));
        }
        keepRecord(device, record.nonce, {t + _lifetimes.registrationMs, false});
        return device;
    }
    if (!isLive(device, *it, t)) {
        refuse(401, QStringLiteral("actor expired"));
    }
    if (it->registered) {
        it->until = t + _lifetimes.registrationMs;
    } else if (_strictActor) {
        refuse(401, QStringLiteral("actor not registered"));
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
// ping push the registration's end out by a whole lifetime. Only a socket
// opened with a registered record that is still live does: one opened with
// any other record of the device (a link's) keeps nothing alive.
void EmulatorCore::extendRegistration(const QString& deviceId, const QString& nonce) {
    const auto it = _devices.find(deviceId);
    if (it == _devices.end() || it->second.expiresAt <= 0) {
        return;
    }
    DeviceEntry& device = it->second;
    const auto record = device.records.find(nonce);
    const qint64 t = now();
    if (record == device.records.end() || !record->registered || !isLive(device, *record, t)) {
        return;
    }
    record->until = std::max(record->until, t + _lifetimes.registrationMs);
    device.expiresAt = std::max(device.expiresAt, t + _lifetimes.registrationMs);
}

}  // namespace kovra::emu
