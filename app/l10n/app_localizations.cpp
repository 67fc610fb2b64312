#include "l10n/app_localizations.h"

#include <QStringList>

#include "l10n/app_localizations_catalogues.h"
#include "utilities/errors.h"

namespace kovra {
namespace {

// Compared in this order; the first equal language wins.
const QStringList& supportedLanguages() {
    static const QStringList languages{"ar", "bn", "de", "en", "es", "fa",
                                       "fr", "he", "id", "ja", "pt", "ru"};
    return languages;
}

QString localeIdentifier(const Locale& locale) {
    QStringList parts{locale.languageCode()};
    for (const QString& p : {locale.scriptCode(), locale.countryCode()}) {
        if (!p.isEmpty()) {
            parts << p;
        }
    }
    return parts.join(u'_');
}

}  // namespace

const QList<Locale>& appLocalizationsSupportedLocales() {
    static const QList<Locale> locales = [] {
        QList<Locale> out;
        for (const QString& language : supportedLanguages()) {
            out << Locale(language);
            if (language == u"pt") {
                out << Locale(QStringLiteral("pt"), QString(), QStringLiteral("BR"));
            }
        }
        return out;
    }();
    return locales;
}

QString unsupportedLocaleMessage(const Locale& locale) {
    return QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
           localeIdentifier(locale) +
           QStringLiteral(
               "\". This is likely an issue with the localizations generation tool. Please report it to the "
               "Kovra developers together with a sample that reproduces it and the configuration of the "
               "catalogue generator (l10n_gen): its catalogue files and the build's deployment settings.");
}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const Locale& locale) {
    // Locale keeps its codes canonical ("iw" is already "he").
    if (locale.languageCode() == u"pt" && locale.countryCode() == u"BR") {
        return newAppLocalizations(u"pt_BR");
    }
    for (const QString& language : supportedLanguages()) {
        if (locale.languageCode() == language) {
            return newAppLocalizations(language);
        }
    }
    throw StateError(unsupportedLocaleMessage(locale));
}

bool AppLocalizationsDelegate::isSupported(const Locale& locale) const {
    return supportedLanguages().contains(locale.languageCode());
}

}  // namespace kovra
