/*
 * Checks parsed catalogues and reports what it finds to a Diagnostics, going on after an error
 * where the rest can still be judged. checkTemplate holds the English catalogue against its own
 * metadata and the defined tokens; checkCatalogue holds another catalogue against English: keys,
 * plural kind, parameters, line breaks, leading spaces, tokens and fixed texts. Both ask ICU for
 * the plural rules, through pluralCategories for the category names and categoryCounts for the
 * whole numbers in each, and share the helpers for blank texts, parameters and needed forms.
 */
#include "checks.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace l10n_gen {
namespace {

// Keeps order and repeats, since checkParameters judges both: "{a} of {b}, {a}" gives a, b, a.
std::vector<std::string> parameterSequence(const Chunks& chunks) {
    std::vector<std::string> seq;
    for (const auto& p : chunks) {
        if (p.kind == Chunk::Kind::parameter) {
            seq.push_back(p.text);
        }
    }
    return seq;
}

// A multiset, so a token that English uses twice must be used twice in a translation too, while
// its place is free.
std::multiset<std::string> tokens(const Chunks& chunks) {
    std::multiset<std::string> t;
    for (const auto& p : chunks) {
        if (p.kind == Chunk::Kind::token) {
            t.insert(p.text);
        }
    }
    return t;
}

// Parameters and tokens stay in the text as their names between 0x01 bytes. They therefore count
// when two texts are compared, and they part the line breaks around them: "\n{n}\n" has the runs
// {1, 1}, not {2}.
std::string literalText(const Chunks& chunks) {
    std::string s;
    for (const auto& p : chunks) {
        s += p.kind == Chunk::Kind::literal ? p.text : "\x01" + p.text + "\x01";
    }
    return s;
}

// Runs of consecutive line breaks, e.g. {2} for one empty line, {1, 1} for
// two separate breaks.
std::vector<int> lineBreaks(const Chunks& chunks) {
    std::vector<int> runs;
    int run = 0;
    for (char c : literalText(chunks)) {
        if (c == '\n') {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    // A run at the very end has no later character to close it.
    if (run > 0) {
        runs.push_back(run);
    }
    return runs;
}

std::string describeBreaks(const std::vector<int>& runs) {
    if (runs.empty()) {
        return "no line break";
    }
    std::string s;
    for (int r : runs) {
        s += (s.empty() ? "" : ", ") +
             std::string(r == 1 ? "a line break" : std::to_string(r) + " line breaks");
    }
    return s;
}

// Stops at the first parameter or token, because literalText puts a 0x01 byte there.
size_t leadingSpaces(const Chunks& chunks) {
    std::string s = literalText(chunks);
    size_t n = 0;
    while (n < s.size() && s[n] == ' ') {
        ++n;
    }
    return n;
}

// Each required parameter exactly once, each optional one at most once, no
// other names, and those present in the declared order. Where they stand in
// the text is up to the language.
void checkParameters(const std::string& where, const Chunks& chunks, const std::vector<std::string>& declared,
                     const std::set<std::string>& optional, const std::set<std::string>& forbidden,
                     Diagnostics& diag) {
    auto seq = parameterSequence(chunks);
    bool countsOk = true;
    for (const auto& name : seq) {
        bool known = std::find(declared.begin(), declared.end(), name) != declared.end();
        if (!known || forbidden.count(name) != 0) {
            diag.error(where, "{" + name + "} is not a parameter of this message");
            countsOk = false;
        }
    }
    for (const auto& name : declared) {
        // An unused parameter may be absent, and the loop above has already reported it if it
        // occurs.
        if (forbidden.count(name) != 0) {
            continue;
        }
        auto n = std::count(seq.begin(), seq.end(), name);
        if (n == 0 && optional.count(name) == 0) {
            diag.error(where, "parameter {" + name + "} is missing");
            countsOk = false;
        } else if (n > 1) {
            diag.error(where, "parameter {" + name + "} occurs " + std::to_string(n) + " times");
            countsOk = false;
        }
    }
    // With a wrong name or count the order means little, so a second message about it is held
    // back.
    if (!countsOk) {
        return;
    }
    // The declared order reduced to the names that occur: with a, b, c declared and b optional and
    // absent, this is a, c, and a text with c before a is reported.
    std::vector<std::string> expected;
    for (const auto& name : declared) {
        if (std::find(seq.begin(), seq.end(), name) != seq.end()) {
            expected.push_back(name);
        }
    }
    if (seq != expected) {
        std::string want;
        for (const auto& n : expected) {
            want += (want.empty() ? "{" : ", {") + n + "}";
        }
        diag.error(where, "parameters out of order: they must keep the order " + want);
    }
}

// What the English metadata asks of a message's parameters. The unused names are in declared as
// well, so checkParameters has to be given both.
struct Expectation {
    std::vector<std::string> declared;
    std::set<std::string> unused;
};

// A key without metadata gives an empty expectation, so any parameter in its text is then reported
// as unknown.
Expectation expectationFor(const Catalogue& english, const std::string& key) {
    Expectation e;
    auto it = english.info.find(key);
    if (it != english.info.end()) {
        for (const auto& p : it->second.params) {
            e.declared.push_back(p.name);
            if (p.unused) {
                e.unused.insert(p.name);
            }
        }
    }
    return e;
}

// zero, one and two forms are reached by an explicit count (0, 1, 2) in any
// language; few and many only through the language's own categories.
bool keywordReachable(const std::string& keyword, const std::set<std::string>& categories) {
    // "other" is accepted in any language as the general form. "few" passes for Russian but not
    // for English, whose categories are one and other.
    return keyword == "zero" || keyword == "one" || keyword == "two" || keyword == "other" ||
           categories.count(keyword) != 0;
}

// The number a zero, one or two form is given first by the formatter, or -1.
int ownNumber(const std::string& keyword) {
    return keyword == "zero" ? 0 : keyword == "one" ? 1 : keyword == "two" ? 2 : -1;
}

std::string listCounts(const std::vector<int>& counts) {
    constexpr size_t kShown = 5;
    std::string s;
    for (size_t i = 0; i < counts.size() && i < kShown; ++i) {
        s += (i == 0 ? "" : ", ") + std::to_string(counts[i]);
    }
    // The sixth count is replaced by the ellipsis: 1, 21, 31, 41, 51, 61 becomes "1, 21, 31, 41,
    // 51, …".
    return counts.size() > kShown ? s + ", \u2026" : s;
}

// The counts a form is shown for: its category's, and for zero, one and two
// also that number itself.
std::vector<int> countsOfForm(const std::string& keyword, const CategoryCounts& counts) {
    // The set drops the number that both sources give and sorts the rest. English one yields just
    // 1, Russian one yields 1, 21, 31 and so on, and an English zero form, which has no category,
    // yields just 0.
    std::set<int> held;
    if (auto it = counts.find(keyword); it != counts.end()) {
        held.insert(it->second.begin(), it->second.end());
    }
    if (ownNumber(keyword) >= 0) {
        held.insert(ownNumber(keyword));
    }
    return {held.begin(), held.end()};
}

// A blank label or button: nothing but spaces and invisible marks.
bool blank(const Chunks& chunks) {
    for (const auto& p : chunks) {
        if (p.kind != Chunk::Kind::literal) {
            // A parameter or token counts as visible content, even when it stands alone.
            return false;
        }
        icu::UnicodeString s = icu::UnicodeString::fromUTF8(p.text);
        // Steps by code point, since a character outside the basic plane takes two UTF-16 units
        // that have no useful type of their own.
        for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
            UChar32 c = s.char32At(i);
            int8_t type = u_charType(c);
            // Format characters cover marks such as the zero-width space, which u_isUWhiteSpace
            // does not count as white space.
            if (!u_isUWhiteSpace(c) && type != U_CONTROL_CHAR && type != U_FORMAT_CHAR) {
                return false;
            }
        }
    }
    return true;
}

void checkNotBlank(const std::string& where, const Message& m, const std::string& locale, Diagnostics& diag) {
    if (!m.plural) {
        if (blank(m.chunks)) {
            diag.error(where, "the text is empty, so " + locale + " would show a blank");
        }
        return;
    }
    // Each form is already a complete text with the outer text folded in, so one blank form is an
    // error even if the others have text.
    for (const auto& [keyword, form] : m.forms) {
        if (blank(form)) {
            diag.error(where + " (" + keyword + ")",
                       "the text is empty, so " + locale + " would show a blank");
        }
    }
}

// Every category the language puts a count in needs its own form; falling
// back to other would show e.g. "2 файлов" in Russian.
void checkCategories(const std::string& where, const Message& m, const std::string& locale,
                     const CategoryCounts& counts, Diagnostics& diag) {
    for (const auto& [category, held] : counts) {
        // Only categories that some tested whole number falls into are asked for; one used for
        // fractions alone, like Czech many, does not appear in counts. The callers test for
        // "other" themselves.
        if (category != "other" && m.forms.count(category) == 0) {
            diag.error(where,
                       "no \"" + category + "\" form, which " + locale + " needs for " + listCounts(held));
        }
    }
}

void checkMessageParameters(const std::string& where, const Message& m, const Expectation& e,
                            const std::string& locale, const CategoryCounts& counts, Diagnostics& diag) {
    if (!m.plural) {
        checkParameters(where, m.chunks, e.declared, {}, e.unused, diag);
        return;
    }
    for (const auto& [keyword, form] : m.forms) {
        const std::string at = where + " (" + keyword + ")";
        // The selector is passed as optional because whether a form may leave it out depends on
        // the counts the form stands for, which is decided below.
        checkParameters(at, form, e.declared, {m.selector}, e.unused, diag);
        // A form shown for its own number alone (English one: only 1) may
        // write that number as a word or numeral. Any other form must carry
        // the count: a fixed "1" in Russian one would also stand for 21.
        std::vector<int> shownFor = countsOfForm(keyword, counts);
        // English one stands for 1 alone and may say "one file". A few, many or other form has the
        // own number -1, which no count equals, so it must write the parameter.
        bool mayBeFixed = shownFor.size() == 1 && shownFor.front() == ownNumber(keyword);
        auto seq = parameterSequence(form);
        if (!mayBeFixed && std::find(seq.begin(), seq.end(), m.selector) == seq.end()) {
            std::string why;
            // A form that no tested count reaches has no numbers to quote, so the message then
            // ends without a reason.
            if (!shownFor.empty()) {
                why = ": in " + locale + " this form stands for " + listCounts(shownFor) +
                      ", so it must write {" + m.selector + "}, not a fixed number";
            }
            diag.error(at, "parameter {" + m.selector + "} is missing" + why);
        }
    }
}

}  // namespace

// Sorts the counts from 0 to kHighestCount by category: for English, one holds 1, and other holds
// 0, 2, 3 and onwards. The result is empty when ICU gives no rules.
CategoryCounts categoryCounts(const std::string& locale) {
    CategoryCounts out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status) || !rules) {
        return out;
    }
    for (int n = 0; n <= kHighestCount; ++n) {
        // Must be a new string in each round, because toUTF8String appends to what is there.
        std::string category;
        // The cast picks the whole-number overload of select rather than the one for double.
        rules->select(static_cast<int32_t>(n)).toUTF8String(category);
        out[category].push_back(n);
    }
    return out;
}

// Lists the names of the categories, including those no whole number falls into. A form such as
// Czech many is thus accepted here although checkCategories does not demand it.
std::set<std::string> pluralCategories(const std::string& locale) {
    std::set<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status) || !rules) {
        return out;
    }
    std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
    if (U_FAILURE(status) || !keywords) {
        return out;
    }
    // next returns null at the end of the list and also on an error, so either one ends the loop.
    while (const char* k = keywords->next(nullptr, status)) {
        out.insert(k);
    }
    return out;
}

void checkTemplate(const Catalogue& english, const std::map<std::string, std::string>& definedTokens,
                   Diagnostics& diag) {
    auto categories = pluralCategories(english.locale);
    auto counts = categoryCounts(english.locale);
    for (const auto& [key, info] : english.info) {
        // A misspelt metadata key would otherwise go unnoticed, since the text it was meant for is
        // looked up by its own name.
        if (english.messages.count(key) == 0) {
            diag.error(english.file, "metadata @" + key + " for a key without a text");
        }
    }
    for (const auto& key : english.keyOrder) {
        const Message& m = english.messages.at(key);
        std::string where = english.file + ": " + key;
        Expectation e = expectationFor(english, key);
        checkNotBlank(where, m, english.locale, diag);
        checkMessageParameters(where, m, e, english.locale, counts, diag);
        if (m.plural) {
            auto info = english.info.find(key);
            // Stays false for a key without metadata, so a plural has to declare its count
            // parameter.
            bool isInt = false;
            if (info != english.info.end()) {
                for (const auto& p : info->second.params) {
                    isInt = isInt || (p.name == m.selector && p.isInt);
                }
            }
            if (!isInt) {
                diag.error(where,
                           "the plural count {" + m.selector + "} must be declared as an int parameter");
            }
            if (m.forms.count("other") == 0) {
                diag.error(where, "a plural needs an \"other\" form");
            }
            checkCategories(where, m, english.locale, counts, diag);
            for (const auto& [keyword, form] : m.forms) {
                if (!keywordReachable(keyword, categories)) {
                    diag.error(where,
                               "plural keyword \"" + keyword + "\" is not a category of " + english.locale);
                }
            }
        }
        // Looks only for undefined names; whether a translation uses the same tokens as English is
        // compared in checkCatalogue.
        auto check = [&](const Chunks& chunks) {
            for (const auto& t : tokens(chunks)) {
                if (definedTokens.count(t) == 0) {
                    diag.error(where, "unknown build-time token {@" + t + "}");
                }
            }
        };
        if (m.plural) {
            for (const auto& [keyword, form] : m.forms) {
                check(form);
            }
        } else {
            check(m.chunks);
        }
    }
}

void checkCatalogue(const Catalogue& english, const Catalogue& cat, bool overlay,
                    const std::string& rulesLocale, Diagnostics& diag) {
    auto categories = pluralCategories(rulesLocale);
    auto counts = categoryCounts(rulesLocale);
    if (!cat.info.empty()) {
        diag.error(cat.file,
                   "only the English catalogue declares metadata (\"@" + cat.info.begin()->first + "\")");
    }
    // An overlay may leave keys out; any other catalogue must have each English key.
    if (!overlay) {
        for (const auto& key : english.keyOrder) {
            if (cat.messages.count(key) == 0) {
                diag.error(cat.file, "missing key \"" + key + "\"");
            }
        }
    }
    for (const auto& key : cat.keyOrder) {
        std::string where = cat.file + ": " + key;
        auto enIt = english.messages.find(key);
        if (enIt == english.messages.end()) {
            diag.error(cat.file, "unknown key \"" + key + "\" (not in the English catalogue)");
            continue;
        }
        const Message& en = enIt->second;
        const Message& m = cat.messages.at(key);
        // Past this point the forms or chunks are compared with English of the same kind, so a
        // mismatch ends the checks for this key.
        if (m.plural != en.plural) {
            diag.error(where, en.plural ? "must be a plural like the English text" : "must not be a plural");
            continue;
        }
        // The parameter checks take the message's own selector as the count, so a different one
        // would bring misleading errors after this one.
        if (m.plural && m.selector != en.selector) {
            diag.error(where, "the plural must select on {" + en.selector + "}");
            continue;
        }
        checkNotBlank(where, m, cat.locale, diag);
        checkMessageParameters(where, m, expectationFor(english, key), cat.locale, counts, diag);

        auto infoIt = english.info.find(key);
        // Without metadata the default applies: no exemption for line breaks and no demand for the
        // same text.
        KeyInfo info = infoIt == english.info.end() ? KeyInfo{} : infoIt->second;
        bool breaksFree = info.lineBreaksMayDifferIn.count(cat.locale) != 0;
        // Languages differ in their forms, so each translated form is compared with the English
        // "other" form. at() throws if it is absent, so an English plural needs that form, which
        // checkTemplate asks for.
        const Chunks& enReference = en.plural ? en.forms.at("other") : en.chunks;

        auto compareShape = [&](const std::string& at, const Chunks& chunks) {
            // The exemption covers line breaks alone; leading spaces and tokens are compared in
            // any case.
            if (!breaksFree && lineBreaks(chunks) != lineBreaks(enReference)) {
                diag.error(at, "breaks lines differently from English (" +
                                   describeBreaks(lineBreaks(chunks)) + " instead of " +
                                   describeBreaks(lineBreaks(enReference)) + ")");
            }
            if (leadingSpaces(chunks) != leadingSpaces(enReference)) {
                diag.error(at, "must begin with " + std::to_string(leadingSpaces(enReference)) +
                                   " spaces like the English text");
            }
            if (tokens(chunks) != tokens(enReference)) {
                diag.error(at, "must use the same build-time tokens as the English text");
            }
        };
        if (m.plural) {
            if (m.forms.count("other") == 0) {
                diag.error(where, "a plural needs an \"other\" form");
            }
            checkCategories(where, m, cat.locale, counts, diag);
            for (const auto& [keyword, form] : m.forms) {
                if (!keywordReachable(keyword, categories)) {
                    std::string known;
                    for (const auto& c : categories) {
                        known += (known.empty() ? "" : ", ") + c;
                    }
                    diag.error(where, "plural keyword \"" + keyword + "\" is not a category of " +
                                          rulesLocale + " (" + known + ")");
                }
                compareShape(where + " (" + keyword + ")", form);
            }
        } else {
            compareShape(where, m.chunks);
            // An overlay also inherits the exemption of its parent: with "pt" listed, the overlay
            // pt_BR may have its own text, while a full catalogue must be listed under its own
            // locale.
            bool mustMatch = info.sameInEveryCatalogue && info.sameExceptIn.count(cat.locale) == 0 &&
                             (!overlay || info.sameExceptIn.count(cat.parentLocale()) == 0);
            // literalText includes the names of parameters and tokens, so these must match English
            // too, not just the words.
            if (mustMatch && literalText(m.chunks) != literalText(en.chunks)) {
                diag.error(where, "must be the same text as in English");
            }
        }
    }
}

}  // namespace l10n_gen
