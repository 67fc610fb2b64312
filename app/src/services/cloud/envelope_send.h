#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>

#include "models/cloud_records.h"
#include "models/signed_prekey.h"
#include "services/cloud/envelope_crypto.h"
#include "utilities/clock.h"
#include "utilities/errors.h"

namespace kovra {

class CloudApiService;
class IdentityService;

// A device to encrypt for, with the identity key its prekey must carry.
struct EnvelopeRecipientRef {
    QString deviceId;
    QString identityKey;  // base64url Ed25519

    bool operator==(const EnvelopeRecipientRef&) const = default;
};

// What a build hands to the upload: the encryption block and the key that
// seals the payload.
struct EnvelopeContent {
    CloudTransferEncryption encryption;
    QByteArray contentKey;
};

// Why an envelope could not be built for, or opened by, one device.
namespace envelope_reasons {
inline constexpr char kNoPublishedPrekey[] = "no published prekey";
inline constexpr char kPrekeySignatureMismatch[] = "prekey signature does not match expected identity";
inline constexpr char kNotAddressedToThisDevice[] = "no envelope addressed to this device";
}  // namespace envelope_reasons

// "EnvelopeRecipientException(<deviceId>): <reason>".
class EnvelopeRecipientException : public KovraException {
public:
    EnvelopeRecipientException(QString deviceId, QString reason);
    const QString& deviceId() const { return _deviceId; }
    const QString& reason() const { return _reason; }

private:
    QString _deviceId;
    QString _reason;
};

// The recipient's current prekey, signed by the identity key the reference
// names. A cloud error, and a prekey whose expiry has passed, are "no
// published prekey": a key the recipient may already have dropped must not
// be wrapped to.
QCoro::Task<SignedPrekey> fetchVerifiedPrekey(CloudApiService& client, EnvelopeRecipientRef recipient,
                                              const Clock& clock = Clock::system());

// Where a device's published prekey is looked up: the cloud client, or a
// service's own seam over it. A CloudApiException counts as none published.
using PrekeySource = std::function<QCoro::Task<SignedPrekey>(QString deviceId)>;
PrekeySource prekeySourceOf(CloudApiService& client);
QCoro::Task<SignedPrekey> fetchVerifiedPrekey(PrekeySource prekeys, EnvelopeRecipientRef recipient,
                                              const Clock& clock = Clock::system());

// Fetches and verifies each recipient's prekey in order and wraps one new
// content key for all of them under this device's current ephemeral key. The
// first recipient that fails stops the build; nobody is skipped.
QCoro::Task<EnvelopeContent> buildEnvelopeContent(CloudApiService& client, IdentityService& identity,
                                                  QList<EnvelopeRecipientRef> recipients,
                                                  EnvelopeCrypto crypto = EnvelopeCrypto(),
                                                  const Clock& clock = Clock::system());
QCoro::Task<EnvelopeContent> buildEnvelopeContent(PrekeySource prekeys, IdentityService& identity,
                                                  QList<EnvelopeRecipientRef> recipients,
                                                  EnvelopeCrypto crypto = EnvelopeCrypto(),
                                                  const Clock& clock = Clock::system());

// This device's copy of the content key, opened with the prekey it names.
QCoro::Task<QByteArray> openEnvelopeContentKey(CloudTransferEncryption encryption, IdentityService& identity,
                                               EnvelopeCrypto crypto = EnvelopeCrypto());

}  // namespace kovra
