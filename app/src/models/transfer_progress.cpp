#include "models/transfer_progress.h"

namespace kovra {

QString transferPhaseText(TransferPhase phase) {
    switch (phase) {
        case TransferPhase::awaitingAccept:
            return QStringLiteral("TransferPhase.awaitingAccept");
        case TransferPhase::connecting:
            return QStringLiteral("TransferPhase.connecting");
        case TransferPhase::transferring:
            return QStringLiteral("TransferPhase.transferring");
        case TransferPhase::done:
            return QStringLiteral("TransferPhase.done");
        case TransferPhase::failed:
            return QStringLiteral("TransferPhase.failed");
        case TransferPhase::cancelled:
            return QStringLiteral("TransferPhase.cancelled");
    }
    return QString();
}

bool isFinal(TransferPhase phase) {
    return phase == TransferPhase::done || phase == TransferPhase::failed ||
           phase == TransferPhase::cancelled;
}

}  // namespace kovra
