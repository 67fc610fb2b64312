// Envelope transfers: one upload for several recipients, each with the
// content key wrapped for its prekey. Chunks and completion are shared with
// device transfers.
#include <QSet>
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

// Takes a sender's request, checks every listed recipient against the known devices, and only then
// creates the transfer entry and pushes its created event to the recipients. The checks come
// before newTransfer, so a refused request leaves no entry behind. The remaining handlers pick the
// envelope family and pass the exchange on to routines of EmulatorCore.
constexpr int kWrappedKeyBytes = 60;  // nonce, wrapped key and tag

CloudTransferEncryption envelopeEncryption(const Json& body) {
    const CloudTransferEncryption e = CloudTransferEncryption::fromJson(requireObject(body, "encryption"));
    if (e.mode != QLatin1String(kEncryptionModeEnvelope)) {
        refuse(400, QStringLiteral("unsupported encryption mode"));
    }
    if (e.recipients.isEmpty()) {
        refuse(400, QStringLiteral("no recipients"));
    }
    return e;
}

// The decoder throws on malformed text, which counts as a wrong key here rather than escaping the
// route. The 60 bytes take exactly 80 characters of unpadded base64url.
bool isWrappedKey(const QString& text) {
    try {
        return base64UrlNoPaddingDecode(text).size() == kWrappedKeyBytes;
    } catch (const FormatException&) {
        return false;
    }
}

}  // namespace

QCoro::Task<Reply> EmulatorCore::createEnvelope(Exchange& exchange) {
    const Json body = co_await exchange.readJsonObject();
    const SignedDeviceEnvelope from = sender(body);
    const CloudTransferEncryption e = envelopeEncryption(body);
    QSet<QString> seen;
    for (const RecipientEnvelope& r : e.recipients) {
        if (seen.contains(r.deviceId)) {
            refuse(400, QStringLiteral("duplicate recipient"));
        }
        seen.insert(r.deviceId);
        if (!isWrappedKey(r.encryptedContentKey)) {
            refuse(400, QStringLiteral("invalid encryptedContentKey"));
        }
        // The lookup uses the live device table. There is no suspension from here to the
        // co_return, so neither this iterator nor the reference t below has to outlive another
        // request's changes.
        const auto device = _devices.find(r.deviceId);
        if (device == _devices.end()) {
            refuse(404, QStringLiteral("recipient not found"));
        }
        if (device->second.identity != r.identityKey) {
            refuse(403, QStringLiteral("recipient identity mismatch"));
        }
    }
    // Whoever holds a sender's record must not send in its name with keys of
    // their own.
    if (e.senderEphemeral != from.ephemeral ||
        (e.senderIdentityKey && *e.senderIdentityKey != from.identity)) {
        refuse(403, QStringLiteral("encryption does not match the sender"));
    }
    QList<CloudTransferFile> files = readFiles(body);
    TransferEntry& t = newTransfer(TransferKind::envelope, from, std::move(files), _lifetimes.transferMs);
    // Taken from the body as sent, not rebuilt from the parsed e.
    t.encryption = requireObject(body, "encryption");
    for (const RecipientEnvelope& r : e.recipients) {
        // A sender may list itself to get a wrapped key of its own, but it is neither awaited nor
        // notified: sender A with recipients A and B leaves only B pending.
        if (r.deviceId != from.id) {
            t.recipients.append({r.deviceId, RecipientState::pending});
        }
    }
    const Json event = createdEvent(t);
    for (const auto& [deviceId, state] : std::as_const(t.recipients)) {
        pushEvent(deviceId, event);
    }
    co_return Reply::json(stateJson(t));
}

QCoro::Task<Reply> EmulatorCore::getEnvelope(Exchange& exchange) {
    return getState(exchange, Family::envelopes);
}

QCoro::Task<Reply> EmulatorCore::putEnvelopeChunk(Exchange& exchange) {
    return storeChunk(exchange, Family::envelopes);
}

QCoro::Task<Reply> EmulatorCore::getEnvelopeChunk(Exchange& exchange) {
    return loadChunk(exchange, Family::envelopes);
}

QCoro::Task<Reply> EmulatorCore::completeEnvelope(Exchange& exchange) {
    return complete(exchange, Family::envelopes);
}

}  // namespace kovra::emu
