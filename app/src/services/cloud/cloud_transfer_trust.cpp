#include "services/cloud/cloud_transfer_trust.h"

#include "utilities/logging.h"

namespace kovra {

namespace {

[[noreturn]] void untrusted(const char* text) {
    throw CloudTransferUntrusted(QString::fromLatin1(text));
}

}  // namespace

void checkStateIsFor(const CloudTransferState& state, const QString& requestedId) {
    if (state.id != requestedId) {
        untrusted(kCloudOtherTransferText);
    }
}

void checkSenderRecord(const CloudTransferState& state, const std::optional<QString>& expectedIdentity) {
    if (!state.sender) {
        if (expectedIdentity) {
            untrusted(kCloudSenderUnsignedText);
        }
        return;
    }
    const SignedDeviceEnvelope& record = *state.sender;
    if (!record.hasValidSignature() || record.id != state.senderId) {
        untrusted(kCloudSenderRecordText);
    }
    // The service writes the device transfer's block itself: this is where
    // a key of its own would go.
    if (state.encryption &&
        (state.encryption->senderEphemeral != record.ephemeral ||
         state.encryption->senderIdentityKey.value_or(record.identity) != record.identity)) {
        untrusted(kCloudSenderKeysText);
    }
    if (expectedIdentity && record.identity != *expectedIdentity) {
        untrusted(kCloudSenderIdentityText);
    }
}

std::optional<SignedDeviceEnvelope> verifiedSender(const CloudTransferState& state) {
    try {
        checkSenderRecord(state, std::nullopt);
    } catch (const CloudTransferUntrusted&) {
        return std::nullopt;
    }
    return state.sender;
}

void checkReceiverRecord(const CloudTransferState& state, const std::optional<QString>& expectedId,
                         const std::optional<QString>& expectedIdentity) {
    if (expectedId && state.receiverId != *expectedId) {
        untrusted(kCloudReceiverIdentityText);
    }
    if (!state.receiver) {
        if (expectedIdentity) {
            untrusted(kCloudReceiverUnsignedText);
        }
        return;
    }
    const SignedDeviceEnvelope& record = *state.receiver;
    if (!record.hasValidSignature() || record.id != state.receiverId) {
        untrusted(kCloudReceiverRecordText);
    }
    if (!state.encryption || state.encryption->receiverEphemeral != record.ephemeral) {
        untrusted(kCloudReceiverKeyText);
    }
    if (expectedIdentity && record.identity != *expectedIdentity) {
        untrusted(kCloudReceiverIdentityText);
    }
}

QCoro::Task<std::optional<SignedDeviceEnvelope>> fetchVerifiedSender(CloudApiService& api,
                                                                     ActorProvider actor,
                                                                     QString transferId) {
    std::optional<CloudTransferState> state;
    bool envelope = false;
    try {
        QCoro::Task<CloudTransferState> fetching = api.getTransfer(actor, transferId);
        state = co_await std::move(fetching);
    } catch (const CloudApiException& e) {
        envelope = e.statusCode() == 403;
        if (!envelope) {
            xPrint(QStringLiteral("CloudTransferService: sender check failed: ") + errorText(e));
        }
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("CloudTransferService: sender check failed: ") + errorText(e));
    }
    if (envelope) {
        try {
            QCoro::Task<CloudTransferState> fetching = api.getEnvelopeTransfer(actor, transferId);
            state = co_await std::move(fetching);
        } catch (const std::exception& e) {
            xPrint(QStringLiteral("CloudTransferService: sender check failed: ") + errorText(e));
        }
    }
    co_return state ? verifiedSender(*state) : std::nullopt;
}

}  // namespace kovra
