#pragma once

#include <QString>

namespace kovra {

// Ed25519 check of a base64url signature over a canonical payload's UTF-8
// bytes with a base64url identity key. Key and signature come from peers, so
// text that does not decode gives false instead of an error.
bool verifyPayloadSignature(const QString& identityPublicKey, const QString& payload,
                            const QString& signature);

}  // namespace kovra
