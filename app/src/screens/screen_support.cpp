#include "screens/screen_support.h"

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "screens/app_navigator.h"
#include "services/device/app_settings.h"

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

}  // namespace kovra
