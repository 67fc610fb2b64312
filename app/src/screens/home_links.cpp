#include "screens/home_links.h"

#include "l10n/app_localizations.h"
#include "screens/screen_support.h"

namespace kovra {

HomeLinks::HomeLinks(const RouteContext& context, std::function<AppServices*()> services,
                     std::function<bool()> mounted)
    : _services(std::move(services), context.flows, context.coordinator),
      _ui(context.ui, std::move(mounted)) {
    _router = std::make_unique<LinkRouter>(
        context.appState, _services, _ui,
        [context] {
            std::shared_ptr<const AppLocalizations> strings = screenStrings(context);
            return strings ? strings : lookupAppLocalizations(Locale(QStringLiteral("en")));
        },
        context.clock);
}

HomeLinks::~HomeLinks() = default;

}  // namespace kovra
