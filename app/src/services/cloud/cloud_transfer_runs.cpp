#include "services/cloud/cloud_transfer_runs.h"

#include <exception>

#include "services/cloud/cloud_transfer_detail.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

enum class Outcome { cancelled, cloudAnswer, linkFailure, other };

Outcome classify(const std::exception_ptr& error, const CloudCancelTest& isCancelled) {
    if (isCancelled && isCancelled()) {
        return Outcome::cancelled;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CloudTransferCancelled&) {
        return Outcome::cancelled;
    } catch (const CloudApiException&) {
        return Outcome::cloudAnswer;
    } catch (...) {
    }
    return cloud_detail::isTransientTransportError(error) ? Outcome::linkFailure : Outcome::other;
}

std::optional<int> cloudStatus(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudApiException& e) {
        return e.statusCode();
    } catch (...) {
    }
    return std::nullopt;
}

bool isKeyExpired(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudTransferKeyExpired&) {
        return true;
    } catch (...) {
    }
    return false;
}

QCoro::Task<void> completeBestEffort(CloudApiService& api, ActorProvider actor, QString transferId) {
    try {
        QCoro::Task<void> completing = api.completeTransfer(std::move(actor), transferId);
        co_await std::move(completing);
    } catch (const std::exception&) {
    }
}

}  // namespace

QCoro::Task<double> runCodeSend(CloudTransferService& engine, CloudApiService& api, QList<OutgoingFile> files,
                                IdentityService& identity, CloudCancelTest isCancelled, CodeSendHooks hooks,
                                ActorProvider actor, Sleeper* pauses) {
    std::optional<QString> transferId;
    bool completed = false;
    bool connected = false;
    std::exception_ptr failure;
    double throughput = 0;
    try {
        QCoro::Task<CloudDeviceRecord> registering = api.registerDevice(actor);
        co_await std::move(registering);
        QCoro::Task<CloudStrangerTransferSession> creating = engine.createStrangerTransfer(api, files, actor);
        const CloudStrangerTransferSession session = co_await std::move(creating);
        transferId = session.transfer.id;
        if (hooks.onCreated) {
            hooks.onCreated(session);
        }
        const CloudStateCallback onState = [&](const CloudTransferState& state) {
            if (!connected && hooks.onReceiverConnected) {
                hooks.onReceiverConnected(state);
            }
            connected = true;
        };
        while (!completed) {
            std::exception_ptr error;
            try {
                QCoro::Task<double> uploading = engine.uploadCreatedTransfer(
                    api, files, identity, isCancelled, onState, hooks.onProgress, actor, session.transfer);
                throughput = co_await std::move(uploading);
                completed = true;
            } catch (...) {
                error = std::current_exception();
            }
            if (!error) {
                break;
            }
            const Outcome outcome = classify(error, isCancelled);
            if (outcome == Outcome::cancelled) {
                throw CloudTransferCancelled();
            }
            // Only a link failure leaves the transfer alive for another try;
            // anything else has ended it, or would fail again the same way.
            if (outcome != Outcome::linkFailure) {
                std::rethrow_exception(error);
            }
            xPrint(QStringLiteral("CloudTransferService: code send reconnecting: transferId=%1 error=%2")
                       .arg(*transferId, errorText(error)));
            if (hooks.onReconnecting) {
                hooks.onReconnecting();
            }
            if (pauses) {
                QCoro::Task<bool> pausing = cancellableSleep(*pauses, kCodeSendReconnectMs, isCancelled);
                if (!co_await std::move(pausing)) {
                    throw CloudTransferCancelled();
                }
            } else {
                QCoro::Task<void> pausing = engine.sleepWithCancel(kCodeSendReconnectMs, isCancelled);
                co_await std::move(pausing);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!completed && transferId) {
        QCoro::Task<void> cancelling =
            CloudTransferService::cancelTransferBestEffort(api, actor, *transferId);
        co_await std::move(cancelling);
    }
    if (failure) {
        if (classify(failure, isCancelled) == Outcome::cancelled) {
            throw CloudTransferCancelled();
        }
        std::rethrow_exception(failure);
    }
    co_return throughput;
}

QCoro::Task<CloudReceiveResult> receiveCloudTransfer(CloudTransferService& engine, CloudApiService& api,
                                                     IdentityService& identity, CloudCancelTest isCancelled,
                                                     CloudReceiveHooks hooks, ActorProvider actor,
                                                     QString transferId, QString folder,
                                                     std::optional<QString> senderIdentity) {
    std::exception_ptr failure;
    try {
        std::exception_ptr deviceFailure;
        try {
            QCoro::Task<CloudReceiveResult> receiving =
                engine.receive(api, identity, isCancelled, hooks.onSaved, hooks.onProgress, actor, transferId,
                               folder, senderIdentity);
            co_return co_await std::move(receiving);
        } catch (...) {
            deviceFailure = std::current_exception();
        }
        if (cloudStatus(deviceFailure) != 403) {
            std::rethrow_exception(deviceFailure);
        }
        xPrint(QStringLiteral("KovraScreenMixin: legacy receive unauthorized; trying envelope transfer ") +
               transferId);
        if (hooks.onEnvelope) {
            hooks.onEnvelope();
        }
        QCoro::Task<CloudReceiveResult> receiving = engine.receiveEnvelope(
            api, identity, isCancelled, hooks.onProgress, actor, transferId, folder, senderIdentity);
        co_return co_await std::move(receiving);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = classify(failure, isCancelled) == Outcome::cancelled;
    if (cancelled || cloudStatus(failure) == 404) {
        QCoro::Task<void> cancelling = CloudTransferService::cancelTransferBestEffort(api, actor, transferId);
        co_await std::move(cancelling);
    } else if (isKeyExpired(failure)) {
        QCoro::Task<void> completing = completeBestEffort(api, actor, transferId);
        co_await std::move(completing);
    }
    if (cancelled) {
        throw CloudTransferCancelled();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<CloudReceiveResult> runCodeReceive(
    CloudTransferService& engine, CloudApiService& api, IdentityService& identity,
    CloudCancelTest isCancelled, std::function<void(const CloudStrangerTransferSession&)> onClaimed,
    CloudReceiveHooks hooks, ActorProvider actor, QString code, QString folder) {
    CloudTransferService::throwIfCancelled(isCancelled);
    QCoro::Task<CloudDeviceRecord> registering = api.registerDevice(actor);
    co_await std::move(registering);
    QCoro::Task<CloudStrangerTransferSession> claiming = api.claimStrangerTransfer(code, actor);
    const CloudStrangerTransferSession session = co_await std::move(claiming);
    if (onClaimed) {
        onClaimed(session);
    }
    QCoro::Task<CloudReceiveResult> receiving = receiveCloudTransfer(
        engine, api, identity, std::move(isCancelled), std::move(hooks), actor, session.transfer.id, folder);
    co_return co_await std::move(receiving);
}

QString cloudReceiveFailureText(const std::exception& error) {
    const CloudFailureReason reason = cloudReceiveFailureReason(error);
    switch (reason.kind) {
        case CloudFailureReason::Kind::keyUnavailable:
            return QStringLiteral(
                "The decryption key for this transfer is no longer available. The transfer has been "
                "removed.");
        case CloudFailureReason::Kind::unauthorized:
            return QStringLiteral("Cloud transfer authorization failed.");
        case CloudFailureReason::Kind::notAvailable:
            return QStringLiteral("This cloud transfer is not available.");
        case CloudFailureReason::Kind::expired:
            return QStringLiteral("This cloud transfer has expired.");
        case CloudFailureReason::Kind::failedWithStatus:
            return QStringLiteral("Cloud receive failed (%1).").arg(reason.status);
        default:
            return QStringLiteral("Cloud receive failed.");
    }
}

}  // namespace kovra
