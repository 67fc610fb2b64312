#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include "models/cloud_records.h"
#include "services/cloud/envelope_crypto.h"
#include "services/cloud/envelope_send.h"
#include "utilities/clock.h"
#include "utilities/json_parse.h"

namespace kovra {

class CloudApiService;
class IdentityService;

// A small payload for one device, carried inline through the mailbox: an
// envelope with a single recipient and the payload sealed under its key.
// Nothing in it proves who sent it.
struct EncryptedControlMessage {
    CloudTransferEncryption encryption;
    QString body;  // base64url of nonce, ciphertext and tag

    // {"encryption": ..., "body": ...} in that order.
    Json toJson() const;
    // A missing or wrongly typed member raises TypeError; the encryption
    // block's own faults keep their texts.
    static EncryptedControlMessage fromJson(const Json& map);

    bool operator==(const EncryptedControlMessage&) const = default;
};

// Fails with EnvelopeRecipientException when the recipient has no usable
// prekey or its prekey carries another identity.
QCoro::Task<EncryptedControlMessage> sealControlMessage(CloudApiService& client, IdentityService& identity,
                                                        QByteArray payload, EnvelopeRecipientRef recipient,
                                                        EnvelopeCrypto crypto = EnvelopeCrypto(),
                                                        const Clock& clock = Clock::system());
QCoro::Task<EncryptedControlMessage> sealControlMessage(PrekeySource prekeys, IdentityService& identity,
                                                        QByteArray payload, EnvelopeRecipientRef recipient,
                                                        EnvelopeCrypto crypto = EnvelopeCrypto(),
                                                        const Clock& clock = Clock::system());

// Fails with EnvelopeRecipientException when the message is not for this
// device or names a prekey it no longer holds, and with CryptoException when
// anything sealed has been altered.
QCoro::Task<QByteArray> openControlMessage(IdentityService& identity, EncryptedControlMessage message,
                                           EnvelopeCrypto crypto = EnvelopeCrypto());

}  // namespace kovra
