#pragma once

#include <QString>

namespace kovra {

// A language with optional script and country, kept in canonical form:
// deprecated language and region codes are replaced by their current ones
// ("iw" -> "he", "BU" -> "MM"), so two spellings of one locale compare equal.
// Letter case is kept as given.
class Locale {
public:
    explicit Locale(const QString& language, const QString& script = {}, const QString& country = {});

    const QString& languageCode() const { return _language; }
    const QString& scriptCode() const { return _script; }
    const QString& countryCode() const { return _country; }

    bool operator==(const Locale& other) const = default;

    static QString canonicalLanguage(const QString& code);
    static QString canonicalCountry(const QString& code);

private:
    QString _language;
    QString _script;
    QString _country;
};

}  // namespace kovra
