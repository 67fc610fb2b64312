#include "utilities/locale.h"

namespace kovra {

namespace {

struct Replacement {
    const char* deprecated;
    const char* current;
};

// The two-letter codes the IANA subtag registry marks deprecated with a
// preferred value. A fixed table rather than ICU's canonicaliser, which also
// applies CLDR aliases (sh -> sr_Latn, tl -> fil) and would rewrite stored tags.
constexpr Replacement kLanguageReplacements[] = {
    {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
};
constexpr Replacement kCountryReplacements[] = {
    {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
};

template <size_t N>
QString replaced(const QString& code, const Replacement (&table)[N]) {
    for (const Replacement& r : table) {
        if (code == QLatin1String(r.deprecated)) {
            return QString::fromLatin1(r.current);
        }
    }
    return code;
}

}  // namespace

Locale::Locale(const QString& language, const QString& script, const QString& country)
    : _language(canonicalLanguage(language)), _script(script), _country(canonicalCountry(country)) {}

QString Locale::canonicalLanguage(const QString& code) {
    return replaced(code, kLanguageReplacements);
}

QString Locale::canonicalCountry(const QString& code) {
    return replaced(code, kCountryReplacements);
}

}  // namespace kovra
