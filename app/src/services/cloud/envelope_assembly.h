#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "models/cloud_records.h"
#include "services/cloud/envelope_crypto.h"
#include "utilities/crypto.h"

namespace kovra {

// A recipient whose prekey has been fetched and verified.
struct EnvelopeRecipientKey {
    QString deviceId;
    QString identityKey;  // base64url Ed25519 that signed the prekey
    QString prekeyId;
    QByteArray prekeyPublicKey;  // 32-byte X25519

    bool operator==(const EnvelopeRecipientKey&) const = default;
};

// The content key wrapped once per recipient, and found again by device id.
class EnvelopeAssembly {
public:
    explicit EnvelopeAssembly(EnvelopeCrypto crypto = EnvelopeCrypto());

    // One entry per key, in the order given, all under the same sender pair.
    QCoro::Task<QList<RecipientEnvelope>> wrapForRecipients(QByteArray contentKey,
                                                            QList<EnvelopeRecipientKey> recipientKeys,
                                                            crypto::X25519KeyPair senderEphemeral) const;
    // StateError "No envelope addressed to <deviceId>" when the list has no
    // entry for the device.
    QCoro::Task<QByteArray> unwrapForRecipient(QString deviceId, CloudTransferEncryption encryption,
                                               crypto::X25519KeyPair prekey) const;

private:
    EnvelopeCrypto _crypto;
};

}  // namespace kovra
