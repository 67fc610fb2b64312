// Transfers by code: made without a receiver, claimed by whoever holds the
// code, then an ordinary device transfer.
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "utilities/base64url.h"
#include "utilities/clock.h"
#include "utilities/crypto.h"

namespace kovra::emu {

namespace {

// The pattern in claimCode has to accept just these characters and twice kCodeHalf of them, so
// change them together.
constexpr char kCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kCodeHalf = 4;

Json sessionJson(const QString& code, Json state) {
    return Json{{"code", utf8(code)}, {"transfer", std::move(state)}};
}

}  // namespace

// Draws eight characters with a dash before the fifth, as in AB12-CD34, and draws again while the
// result belongs to a live transfer.
QString EmulatorCore::newCode() const {
    QString code;
    do {
        code.clear();
        for (int i = 0; i < 2 * kCodeHalf; ++i) {
            if (i == kCodeHalf) {
                code += QLatin1Char('-');
            }
            // sizeof counts the terminating zero, so one is taken off: 37 - 1 leaves the 36 real
            // characters.
            code += QLatin1Char(kCodeAlphabet[crypto::randomBelow(sizeof kCodeAlphabet - 1)]);
        }
    } while (isLiveCode(code));
    return code;
}

bool EmulatorCore::isLiveCode(const QString& code) const {
    const auto entry = _codes.find(code);
    if (entry == _codes.end()) {
        return false;
    }
    const auto t = _transfers.find(entry->second);
    // A claimed transfer still counts as live, so its code is not handed out again until it
    // expires or is cancelled.
    return t != _transfers.end() && !t->second.isExpired(now()) && !t->second.cancelled;
}

// Uses the system's monotonic clock, not now(), so the window does not depend on the clock set in
// the options. Appending keeps the oldest failure first, which claimCode relies on when it trims.
void EmulatorCore::noteFailedClaim(DeviceEntry& claimer) {
    claimer.failedClaims.push_back(Clock::system().monotonicMs());
}

QCoro::Task<Reply> EmulatorCore::createCode(Exchange& exchange) {
    const Json body = co_await exchange.readJsonObject();
    const SignedDeviceEnvelope from = sender(body);
    requireMode(body);
    QList<CloudTransferFile> files = readFiles(body);
    TransferEntry& t = newTransfer(TransferKind::code, from, std::move(files), _lifetimes.codeMs);
    // Not the code: the pending id shows in places the code must not.
    t.receiverId = QStringLiteral("pending:") + randomToken();
    t.code = newCode();
    // The receiver's ephemeral key stays empty here; claimCode rebuilds the block once it is
    // known.
    t.encryption = CloudTransferEncryption{kEncryptionModeX25519, from.ephemeral, std::nullopt,
                                           from.identity,         std::nullopt,   {}}
                       .toJson();
    _codes[t.code] = t.id;
    co_return Reply::json(sessionJson(t.code, stateJson(t)));
}

// The only gate to a stranger's files: failed claims are limited per actor.
QCoro::Task<Reply> EmulatorCore::claimCode(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    co_await exchange.requireNoBody();
    // Taken after the last co_await, so no other request can run while this reference is in use.
    DeviceEntry& claimer = _devices[self.id];
    const qint64 monotonic = Clock::system().monotonicMs();
    while (!claimer.failedClaims.empty() &&
           monotonic - claimer.failedClaims.front() >= kFailedClaimWindowMs) {
        claimer.failedClaims.pop_front();
    }
    // Checked before the look-up, so even a right code is refused now. The refusal itself is not
    // noted and does not prolong the block.
    if (int(claimer.failedClaims.size()) >= kMaxFailedClaims) {
        refuse(429, QStringLiteral("too many failed claims"));
    }
    static const QRegularExpression kCode(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$"));
    const QString& code = exchange.segments[2];
    // A malformed code is treated like an unknown one and counts as a failed claim.
    const auto entry = kCode.match(code).hasMatch() ? _codes.find(code) : _codes.end();
    const auto found = entry == _codes.end() ? _transfers.end() : _transfers.find(entry->second);
    if (found == _transfers.end() || found->second.cancelled) {
        noteFailedClaim(claimer);
        refuse(404, QStringLiteral("code not found"));
    }
    TransferEntry& t = found->second;
    if (t.isExpired(now())) {
        noteFailedClaim(claimer);
        refuse(410, QStringLiteral("code expired"));
    }
    // A repeated claim by the same receiver gets the current state again and changes nothing, not
    // even the expiry.
    if (t.isClaimed()) {
        if (t.receiverId != self.id) {
            noteFailedClaim(claimer);
            refuse(409, QStringLiteral("code already claimed"));
        }
        co_return Reply::json(sessionJson(t.code, stateJson(t)));
    }
    // Only now is the receiver's key known. No event goes to the claimer:
    // it started this receive itself.
    t.receiverId = self.id;
    t.receiver = self;
    // The code's lifetime ends here: the full transfer lifetime runs from the moment of the claim.
    t.expiresAt = now() + _lifetimes.transferMs;
    t.encryption = CloudTransferEncryption{kEncryptionModeX25519, t.sender.ephemeral, self.ephemeral,
                                           t.sender.identity,     std::nullopt,       {}}
                       .toJson();
    co_return Reply::json(sessionJson(t.code, stateJson(t)));
}

}  // namespace kovra::emu
