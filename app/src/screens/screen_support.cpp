#include "screens/screen_support.h"

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "screens/app_navigator.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "utilities/async.h"
#include "utilities/logging.h"
#include "widgets/device_list_model.h"

namespace kovra {

std::shared_ptr<const AppLocalizations> screenStrings(const RouteContext& context) {
    if (context.ui && context.ui->strings()) {
        // Not owned: the view's catalogue outlives the call that reads it.
        return std::shared_ptr<const AppLocalizations>(std::shared_ptr<const void>(),
                                                       &context.ui->strings()->catalogue());
    }
    try {
        return lookupAppLocalizations(context.settings.locale());
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

QCoro::Task<void> toggleFavoriteDevice(QPointer<AppServices> services, DiscoveredDevice device, QString logPrefix) {
    xPrint(logPrefix + QStringLiteral("_toggleFavoriteDevice: device=") + device.discovery.id);
    if (!services) {
        co_return;
    }
    QCoro::Task<void> toggling = services->favorites().toggleSignedLan(device.discovery);
    co_await std::move(toggling);
}

QCoro::Task<void> removeFavoriteDevice(QPointer<AppServices> services, QString deviceId, QString logPrefix) {
    xPrint(logPrefix + QStringLiteral("_removeFavoriteDevice: id=") + deviceId);
    if (!services) {
        co_return;
    }
    QCoro::Task<void> removing = services->favorites().remove(deviceId);
    co_await std::move(removing);
}

}  // namespace

void pressDeviceStar(QPointer<AppServices> services, const DeviceRow& row, const QString& logPrefix) {
    if (row.kind == DeviceRowKind::favorite) {
        spawn(removeFavoriteDevice(services, row.favorite->id, logPrefix),
              logPrefix + QStringLiteral("_removeFavoriteDevice"));
    } else {
        spawn(toggleFavoriteDevice(services, *row.device, logPrefix),
              logPrefix + QStringLiteral("_toggleFavoriteDevice"));
    }
}

}  // namespace kovra
