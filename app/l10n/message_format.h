#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <initializer_list>
#include <string_view>

// The run-time half of the generated catalogues: texts are stored pre-split
// into literal runs and argument slots, so formatting is plain concatenation
// and an argument is never read as a pattern itself.
namespace kovra::l10n {

struct Segment {
    std::u16string_view text;  // literal run when arg < 0
    int arg = -1;              // index into the method's arguments
};

struct Pattern {
    const Segment* segments = nullptr;
    int size = 0;
};

enum class PluralCategory { zero = 0, one, two, few, many, other };

struct PluralForm {
    Pattern pattern;
    bool present = false;
    bool carriesCount = false;  // false: the form writes a fixed word or numeral for one
};

// Indexed by PluralCategory.
using PluralForms = std::array<PluralForm, 6>;

QString format(const Pattern& pattern, std::initializer_list<QStringView> args = {});

// CLDR cardinal category of count under the rules of a catalogue's localeName
// ("pt_BR" reads the rules of "pt").
PluralCategory pluralCategory(const QString& localeName, qint64 count);

// The form a count takes: explicit 0/1/2 first, then the category with its
// fall-backs. A form that carries no count is only ever used for the count
// it names (1, or 0 and 2 for explicit zero and two forms).
const PluralForm& selectPluralForm(const QString& localeName, const PluralForms& forms, qint64 count);

// args holds the method's arguments with the count already written in ASCII
// digits at its own index.
QString formatPlural(const QString& localeName, const PluralForms& forms, qint64 count,
                     std::initializer_list<QStringView> args);

}  // namespace kovra::l10n
