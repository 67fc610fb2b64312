#include "flows/cloud_failure_messages.h"

#include "services/cloud/cloud_transfer_service.h"

namespace kovra {

QString cloudTransferFailureMessage(const std::exception& error, const QString& receiverName,
                                    const AppLocalizations& l10n) {
    const CloudFailureReason reason = cloudSendFailureReason(error);
    switch (reason.kind) {
        case CloudFailureReason::Kind::receiverNotInCloud:
            return l10n.errorDeviceNotInCloud(receiverName);
        case CloudFailureReason::Kind::unauthorized:
            return l10n.errorCloudAuthFailed();
        case CloudFailureReason::Kind::failedWithStatus:
            return l10n.errorCloudTransferFailedCode(QString::number(reason.status));
        default:
            return l10n.errorCloudTransferFailed();
    }
}

QString cloudReceiveFailureMessage(const std::exception& error, const AppLocalizations& l10n) {
    const CloudFailureReason reason = cloudReceiveFailureReason(error);
    switch (reason.kind) {
        case CloudFailureReason::Kind::keyUnavailable:
            return l10n.cloudReceiveKeyUnavailable();
        case CloudFailureReason::Kind::unauthorized:
            return l10n.cloudReceiveUnauthorized();
        case CloudFailureReason::Kind::notAvailable:
            return l10n.cloudReceiveNotAvailable();
        case CloudFailureReason::Kind::expired:
            return l10n.cloudReceiveExpired();
        case CloudFailureReason::Kind::failedWithStatus:
            return l10n.cloudReceiveFailedCode(QString::number(reason.status));
        default:
            return l10n.cloudReceiveFailed();
    }
}

}  // namespace kovra
