// The signed records peers and the cloud hand over: the device envelope
// (as JSON and as the actor header) and the signed prekey, read and then
// checked for their signature as the application checks them. What reads
// must read the same after writing; a signature that verifies stops
// verifying once anything it covers changes.
//
// The input is tried as a JSON record and as actor header text.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "models/signed_device.h"
#include "models/signed_prekey.h"
#include "run_task.h"
#include "services/device/identity_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using kovra::fuzz::finding;

namespace {

// The identity the seeds are signed with.
QString fixedIdentity() {
    static const QString key =
        base64UrlNoPadding(crypto::ed25519FromSeed(QByteArray(crypto::kKeySize, '\x33')).publicKey);
    return key;
}

bool verifies(const SignedDeviceEnvelope& e) {
    try {
        return test::runTask(
            IdentityService::verifyDiscoverySignature(e.identity, e.signaturePayload(), e.sig));
    } catch (const FormatException&) {
        return false;
    }
}

void checkDevice(const SignedDeviceEnvelope& e) {
    if (SignedDeviceEnvelope::fromJson(e.toJson()) != e ||
        SignedDeviceEnvelope::fromActorHeader(e.actorHeader()) != e) {
        finding("a signed device changed through writing and reading");
    }
    // The signed text is JSON that holds exactly the fields it covers.
    const Json signedText = parseJsonObject(e.signaturePayload().toUtf8());
    const auto field = [&](const char* key) { return jsonText(signedText.at(key)); };
    if (signedText.size() != 6 || field("id") != e.id || field("name") != e.name ||
        field("platform") != e.platform || field("identity") != e.identity ||
        field("wan_ephemeral") != e.ephemeral || field("nonce") != e.nonce) {
        finding("the signed text of a device is not its fields");
    }
    if (verifies(e)) {
        SignedDeviceEnvelope changed = e;
        changed.name += QLatin1Char('x');
        if (verifies(changed)) {
            finding("a device signature still verifies over another name");
        }
    }
}

void checkPrekey(const SignedPrekey& p) {
    if (SignedPrekey::fromJson(p.toJson()) != p) {
        finding("a signed prekey changed through writing and reading");
    }
    if (test::runTask(p.verify(fixedIdentity()))) {
        SignedPrekey changed = p;
        changed.expiresAt ^= 1;
        if (test::runTask(changed.verify(fixedIdentity()))) {
            finding("a prekey signature still verifies over another expiry");
        }
    }
}

template <typename Read>
void tryRead(Read read) {
    try {
        read();
    } catch (const FormatException&) {
    } catch (const TypeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::makeApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<Json> json;
    tryRead([&] { json = parseJson(bytes); });
    // Reading may refuse; what was read is checked outside, where nothing is caught.
    std::optional<SignedDeviceEnvelope> device;
    std::optional<SignedPrekey> prekey;
    std::optional<SignedDeviceEnvelope> actor;
    if (json) {
        tryRead([&] { device = SignedDeviceEnvelope::fromJson(*json); });
        tryRead([&] { prekey = SignedPrekey::fromJson(*json); });
    }
    tryRead([&] { actor = SignedDeviceEnvelope::fromActorHeader(QString::fromLatin1(bytes)); });
    for (const auto& e : {device, actor}) {
        if (e) {
            checkDevice(*e);
        }
    }
    if (prekey) {
        checkPrekey(*prekey);
    }
    fuzz::flushDeferredDeletes();
    return 0;
}
