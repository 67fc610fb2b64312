#pragma once

#include <map>
#include <set>
#include <string>

#include "catalogue.h"

namespace l10n_gen {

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
