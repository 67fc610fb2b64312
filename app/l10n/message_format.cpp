#include "l10n/message_format.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kovra::l10n {
namespace {

PluralCategory categoryFromKeyword(const icu::UnicodeString& k) {
    if (k == u"zero") {
        return PluralCategory::zero;
    }
    if (k == u"one") {
        return PluralCategory::one;
    }
    if (k == u"two") {
        return PluralCategory::two;
    }
    if (k == u"few") {
        return PluralCategory::few;
    }
    if (k == u"many") {
        return PluralCategory::many;
    }
    return PluralCategory::other;
}

// The rules are immutable; one per language is kept for the process (the UI
// thread is the only caller).
const icu::PluralRules* rulesFor(const QString& localeName) {
    // Brazilian Portuguese has no rules of its own; Portugal's differ (0 is other).
    QString rulesLocale = localeName == u"pt_BR" ? QStringLiteral("pt") : localeName;
    static std::map<QString, std::unique_ptr<icu::PluralRules>> cache;
    auto it = cache.find(rulesLocale);
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::PluralRules> rules(
            icu::PluralRules::forLocale(icu::Locale(rulesLocale.toLatin1().constData()), status));
        if (U_FAILURE(status)) {
            rules.reset();
        }
        it = cache.emplace(rulesLocale, std::move(rules)).first;
    }
    return it->second.get();
}

bool hasForm(const PluralForms& forms, PluralCategory c) {
    return forms[static_cast<int>(c)].present;
}

const PluralForm& formOf(const PluralForms& forms, PluralCategory c) {
    return forms[static_cast<int>(c)];
}

}  // namespace

QString format(const Pattern& pattern, std::initializer_list<QStringView> args) {
    const std::vector<QStringView> argv(args);
    qsizetype length = 0;
    for (int i = 0; i < pattern.size; ++i) {
        const Segment& s = pattern.segments[i];
        length += s.arg < 0 ? static_cast<qsizetype>(s.text.size()) : argv.at(s.arg).size();
    }
    QString out;
    out.reserve(length);
    for (int i = 0; i < pattern.size; ++i) {
        const Segment& s = pattern.segments[i];
        if (s.arg < 0) {
            out.append(QStringView(s.text.data(), static_cast<qsizetype>(s.text.size())));
        } else {
            out.append(argv.at(s.arg));
        }
    }
    return out;
}

PluralCategory pluralCategory(const QString& localeName, qint64 count) {
    const icu::PluralRules* rules = rulesFor(localeName);
    if (rules == nullptr) {
        return PluralCategory::other;
    }
    // Counts here are small; select(int32_t) is exact, and larger values
    // are integers that a double still holds exactly up to 2^53.
    if (count >= INT32_MIN && count <= INT32_MAX) {
        return categoryFromKeyword(rules->select(static_cast<int32_t>(count)));
    }
    return categoryFromKeyword(rules->select(static_cast<double>(count)));
}

const PluralForm& selectPluralForm(const QString& localeName, const PluralForms& forms, qint64 count) {
    const PluralForm& other = formOf(forms, PluralCategory::other);
    // Explicit numbers first: 1 the one form (also where the language's rules
    // know only "other"), likewise 0 and 2.
    if (count == 1 && hasForm(forms, PluralCategory::one)) {
        return formOf(forms, PluralCategory::one);
    }
    if (count == 0 && hasForm(forms, PluralCategory::zero)) {
        return formOf(forms, PluralCategory::zero);
    }
    if (count == 2 && hasForm(forms, PluralCategory::two)) {
        return formOf(forms, PluralCategory::two);
    }
    PluralCategory category = pluralCategory(localeName, count);
    const PluralForm* chosen = &other;
    switch (category) {
        case PluralCategory::zero:
        case PluralCategory::one:
        case PluralCategory::few:
        case PluralCategory::many:
            if (hasForm(forms, category)) {
                chosen = &formOf(forms, category);
            }
            break;
        case PluralCategory::two:
            if (hasForm(forms, PluralCategory::two)) {
                chosen = &formOf(forms, PluralCategory::two);
            } else if (hasForm(forms, PluralCategory::few)) {
                chosen = &formOf(forms, PluralCategory::few);
            }
            break;
        case PluralCategory::other:
            break;
    }
    // A form that writes a fixed numeral for one must not stand for another
    // count: in French, Portuguese, Bengali and Persian the rules put 0 in
    // the category one, and "1 fichier" would then be shown for no files.
    if (!chosen->carriesCount) {
        chosen = &other;
    }
    return *chosen;
}

QString formatPlural(const QString& localeName, const PluralForms& forms, qint64 count,
                     std::initializer_list<QStringView> args) {
    return format(selectPluralForm(localeName, forms, count).pattern, args);
}

}  // namespace kovra::l10n
