#pragma once

#include <string>
#include <vector>

#include "catalogue.h"

namespace l10n_gen {

struct Generated {
    std::string name;  // file name inside the output's l10n/ folder
    std::string text;
};

// One class per catalogue; overlays (a locale with a country) derive from
// their language's class and override only what they list. Tokens must be
// substituted already.
std::vector<Generated> emitAll(const Catalogue& english, const std::vector<const Catalogue*>& catalogues);

std::string fileStem(const std::string& locale);   // "pt_BR" -> "pt_br"
std::string className(const std::string& locale);  // "pt_BR" -> "AppLocalizationsPtBr"

}  // namespace l10n_gen
