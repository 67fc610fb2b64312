#pragma once

#include <QList>
#include <QString>
#include <memory>

#include "l10n/app_localizations_base.h"
#include "utilities/locale.h"

namespace kovra {

// The thirteen catalogues' locales, in the order the root view offers them.
const QList<Locale>& appLocalizationsSupportedLocales();

// A new catalogue for a locale: pt with country BR gives Brazilian
// Portuguese, otherwise the language alone decides (country and script are
// not looked at). Throws StateError for a language without a catalogue;
// there is no fallback catalogue.
std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const Locale& locale);

// The text of that failure.
QString unsupportedLocaleMessage(const Locale& locale);

// The catalogue's delegate for the localisation scope: a constant without
// fields. It loads synchronously and never asks for a reload.
class AppLocalizationsDelegate {
public:
    bool isSupported(const Locale& locale) const;
    std::shared_ptr<const AppLocalizations> load(const Locale& locale) const {
        return lookupAppLocalizations(locale);
    }
    bool shouldReload(const AppLocalizationsDelegate&) const { return false; }
};

// AppLocalizations' one delegate.
inline constexpr AppLocalizationsDelegate kAppLocalizationsDelegate{};

}  // namespace kovra
