#include "screens/cloud_help.h"

#include "program/app_services.h"
#include "utilities/logging.h"
#include "view_ports/dialog_host.h"

namespace kovra {

QCoro::Task<void> showCloudHelp(QPointer<DialogHost> dialogs, QPointer<AppServices> services) {
    xPrint(QStringLiteral("KovraScreenMixin: showCloudHelpDialog"));
    if (!dialogs) {
        co_return;
    }
    QCoro::Task<QVariant> showing = dialogs->open(QStringLiteral("CloudHelpDialog"));
    co_await std::move(showing);
    if (services) {
        QCoro::Task<void> saving = services->saveCloudHelpSeen();
        co_await std::move(saving);
    }
}

}  // namespace kovra
