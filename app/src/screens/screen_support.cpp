#include "screens/screen_support.h"

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "screens/app_navigator.h"
#include "screens/link_router.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "utilities/async.h"
#include "utilities/logging.h"
#include "widgets/device_list_model.h"
#include "widgets/dialog_host.h"
#include "widgets/favorite_link_dialog.h"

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

QCoro::Task<void> toggleFavoriteDevice(QPointer<AppServices> services, QPointer<UiHost> ui, DiscoveredDevice device,
                                       QString logPrefix) {
    xPrint(logPrefix + QStringLiteral("_toggleFavoriteDevice: device=") + device.discovery.id);
    if (!services) {
        co_return;
    }
    const SignedLanDiscovery peer = device.discovery;
    const CloudFavoritesService& favorites = services->favorites();
    // Any host can announce a favourite's id (it is in every announcement)
    // with a key of its own: taking a favourite's place is asked as a
    // favourite link asks it, Cancel first, and never done without asking.
    const std::optional<CloudFavoriteDevice> replaced =
        favorites.isTrustedFavourite(peer.id, peer.identity)
            ? std::nullopt
            : replacedFavorite(favorites.devices(), peer.id, peer.identity);
    if (replaced) {
        DialogHost* host = ui ? ui->dialogs() : nullptr;
        bool add = false;
        if (host && host->available()) {
            QCoro::Task<bool> asking = askFavoriteLink(
                *host, {peer.name, peer.platform, identityKeyFingerprint(peer.identity), replaced->name});
            add = co_await std::move(asking);
        }
        if (!add || !services) {
            xPrint(logPrefix + QStringLiteral("_toggleFavoriteDevice: favorite not replaced"));
            co_return;
        }
    }
    QCoro::Task<void> toggling = services->favorites().toggleSignedLan(peer);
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

void pressDeviceStar(QPointer<AppServices> services, UiHost* ui, const DeviceRow& row, const QString& logPrefix) {
    if (row.kind == DeviceRowKind::favorite) {
        spawn(removeFavoriteDevice(services, row.favorite->id, logPrefix),
              logPrefix + QStringLiteral("_removeFavoriteDevice"));
    } else {
        spawn(toggleFavoriteDevice(services, ui, *row.device, logPrefix),
              logPrefix + QStringLiteral("_toggleFavoriteDevice"));
    }
}

}  // namespace kovra
