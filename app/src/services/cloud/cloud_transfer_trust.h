#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "models/cloud_records.h"
#include "models/signed_device.h"
#include "services/cloud/cloud_api_service.h"
#include "utilities/errors.h"

// What this device checks before it takes a key, an identity or a plan from
// the cloud service: the signed device records a service may add to a
// transfer's state ("sender", "receiver"). Each end signs its own record, so
// the service can leave one out but cannot make one up.
namespace kovra {

// The service's answer contradicts what the devices signed.
class CloudTransferUntrusted : public KovraException {
public:
    using KovraException::KovraException;
};

inline constexpr char kCloudOtherTransferText[] = "Cloud transfer state is for another transfer";
inline constexpr char kCloudSenderUnsignedText[] = "Cloud transfer has no signed sender record";
inline constexpr char kCloudSenderRecordText[] = "Cloud transfer sender record does not verify";
inline constexpr char kCloudSenderKeysText[] = "Cloud transfer sender keys do not match its signed record";
inline constexpr char kCloudSenderIdentityText[] = "Cloud transfer sender is not the expected device";
inline constexpr char kCloudReceiverUnsignedText[] = "Cloud transfer has no signed receiver record";
inline constexpr char kCloudReceiverRecordText[] = "Cloud transfer receiver record does not verify";
inline constexpr char kCloudReceiverKeyText[] =
    "Cloud transfer receiver key does not match its signed record";
inline constexpr char kCloudReceiverIdentityText[] = "Cloud transfer receiver is not the expected device";

// A state fetched for one transfer must be that transfer's.
void checkStateIsFor(const CloudTransferState& state, const QString& requestedId);

// A sender record, when the state has one, must be signed by its own
// identity key, be the record of the state's sender and hold the keys the
// encryption block names for the sender. With an expected identity (a
// transfer taken without asking because of it) the record must be there and
// name that identity. Raises CloudTransferUntrusted.
void checkSenderRecord(const CloudTransferState& state, const std::optional<QString>& expectedIdentity);

// The state's sender record when it passes checkSenderRecord, else none.
std::optional<SignedDeviceEnvelope> verifiedSender(const CloudTransferState& state);

// The same for the receiver of a created or claimed transfer: its record's
// key must be the block's receiver key, which the file key is derived for.
// A send to a known device also names its id and identity, and then the
// record must be there: without it the key is the service's word alone.
// Otherwise a state without the record is taken as the protocol has it.
// Raises CloudTransferUntrusted.
void checkReceiverRecord(const CloudTransferState& state, const std::optional<QString>& expectedId,
                         const std::optional<QString>& expectedIdentity);

// Reads an announced transfer's state once (the envelope routes after a 403
// on the device routes) and gives its sender record when it verifies; none
// for anything else, a failed request included.
QCoro::Task<std::optional<SignedDeviceEnvelope>> fetchVerifiedSender(CloudApiService& api,
                                                                     ActorProvider actor, QString transferId);

}  // namespace kovra
