#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"

namespace l10n_gen {

// Counts shown here are whole numbers of files and devices; up to this one
// every category a language gives them has appeared.
constexpr int kHighestCount = 1000;

// CLDR cardinal category -> the counts 0..kHighestCount in it, from ICU.
using CategoryCounts = std::map<std::string, std::vector<int>>;
CategoryCounts categoryCounts(const std::string& locale);

// The CLDR cardinal categories of a locale, from ICU.
std::set<std::string> pluralCategories(const std::string& locale);

// English is the template: its texts must match its own declared parameters.
void checkTemplate(const Catalogue& english, const std::map<std::string, std::string>& tokens,
                   Diagnostics& diag);

// A translation (or an overlay such as pt_BR, which may omit keys) against
// the template. rulesLocale names the plural rules the catalogue uses.
void checkCatalogue(const Catalogue& english, const Catalogue& cat, bool overlay,
                    const std::string& rulesLocale, Diagnostics& diag);

}  // namespace l10n_gen
