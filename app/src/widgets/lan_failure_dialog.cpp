#include "widgets/lan_failure_dialog.h"

#include <QVariant>

#include "view_ports/dialog_host.h"

namespace kovra {

QCoro::Task<std::optional<LanFailureAnswer>> askLanFailure(DialogHost& dialogs, LanFailureKind kind,
                                                           QString deviceName) {
    const QVariantMap properties{
        {QStringLiteral("kind"), kind == LanFailureKind::deviceNotReady
                                     ? QStringLiteral("deviceNotReady")
                                     : QStringLiteral("localTransferFailed")},
        {QStringLiteral("deviceName"), deviceName},
    };
    // Started before the first suspension: the host is not touched after it.
    QCoro::Task<QVariant> asking = dialogs.open(QStringLiteral("LanFailureDialog"), properties);
    const QString answer = (co_await std::move(asking)).toString();
    if (answer == QLatin1String("retry")) {
        co_return LanFailureAnswer::retry;
    }
    if (answer == QLatin1String("cloud")) {
        co_return LanFailureAnswer::cloud;
    }
    co_return std::nullopt;
}

}  // namespace kovra
