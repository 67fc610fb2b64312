#include "utilities/payload_signature.h"

#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

namespace kovra {

bool verifyPayloadSignature(const QString& identityPublicKey, const QString& payload,
                            const QString& signature) {
    QByteArray key;
    QByteArray sig;
    try {
        key = base64UrlNoPaddingDecode(identityPublicKey);
        sig = base64UrlNoPaddingDecode(signature);
    } catch (const FormatException&) {
        return false;
    }
    return crypto::ed25519Verify(key, payload.toUtf8(), sig);
}

}  // namespace kovra
