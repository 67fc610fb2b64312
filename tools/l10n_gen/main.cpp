// l10n_gen: checks the message catalogues against the English one and writes
// the typed accessors. Any finding fails the build.
//
//   l10n_gen [--check] [--out DIR] [--define name=value]... messages_en.json messages_xx.json...
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "catalogue.h"
#include "checks.h"
#include "emit.h"

namespace fs = std::filesystem;
using namespace l10n_gen;

namespace {

// Exit status 2 marks a bad command line; main returns 1 for findings and for files it cannot
// write.
int usage() {
    std::cerr << "usage: l10n_gen [--check] [--out DIR] [--define name=value]... catalogue.json...\n";
    return 2;
}

// Build-time tokens become literal text; neighbouring literals are joined.
void substitute(Chunks& chunks, const std::map<std::string, std::string>& tokens) {
    Chunks out;
    // Each chunk is copied, so it can turn into a literal before it is merged. A literal "v", a
    // token defined as "1.2" and a literal " ready" leave one chunk, "v1.2 ready". A token without
    // a definition makes at() throw.
    for (auto p : chunks) {
        if (p.kind == Chunk::Kind::token) {
            p = {Chunk::Kind::literal, tokens.at(p.text)};
        }
        if (p.kind == Chunk::Kind::literal && !out.empty() && out.back().kind == Chunk::Kind::literal) {
            out.back().text += p.text;
        } else {
            out.push_back(p);
        }
    }
    chunks = out;
}

void substitute(Catalogue& cat, const std::map<std::string, std::string>& tokens) {
    // Plural forms hold chunk lists of their own, so they need the same pass as the message's main
    // text.
    for (auto& [key, m] : cat.messages) {
        substitute(m.chunks, tokens);
        for (auto& [keyword, form] : m.forms) {
            substitute(form, tokens);
        }
    }
}

// Rewrites a file only when its text changes, so an unchanged catalogue does
// not recompile the application.
bool writeIfChanged(const fs::path& path, const std::string& text) {
    // Binary mode on both streams keeps line endings as they are, so the comparison sees the exact
    // bytes a write would produce.
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream old;
        old << in.rdbuf();
        if (old.str() == text) {
            return true;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    bool checkOnly = false;
    std::string outDir;
    std::map<std::string, std::string> tokens;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check") {
            checkOnly = true;
        } else if (a == "--out" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (a == "--define" && i + 1 < argc) {
            std::string d = argv[++i];
            // The first '=' splits name from value, so "a=b=c" defines a as "b=c". A repeated name
            // keeps the last value.
            auto eq = d.find('=');
            if (eq == std::string::npos) {
                return usage();
            }
            tokens[d.substr(0, eq)] = d.substr(eq + 1);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || (!checkOnly && outDir.empty())) {
        return usage();
    }

    Diagnostics diag;
    std::vector<Catalogue> catalogues;
    for (const auto& f : files) {
        // A catalogue that yields no value is skipped and the loop goes on, so one run can report
        // findings from several files.
        if (auto c = readCatalogue(f, diag)) {
            // The build names the generated files after the catalogue files.
            if (c->file.rfind("messages_", 0) == 0 && c->file != "messages_" + c->locale + ".json") {
                diag.error(c->file, "holds \"@locale\": \"" + c->locale + "\"; name it messages_" +
                                        c->locale + ".json");
            }
            catalogues.push_back(std::move(*c));
        }
    }
    // Sorting puts equal locales side by side, which the duplicate test below relies on. It must
    // come before any pointer into the vector is taken.
    std::sort(catalogues.begin(), catalogues.end(),
              [](const Catalogue& a, const Catalogue& b) { return a.locale < b.locale; });
    const Catalogue* english = nullptr;
    for (size_t i = 0; i < catalogues.size(); ++i) {
        if (i > 0 && catalogues[i].locale == catalogues[i - 1].locale) {
            diag.error(catalogues[i].file, "a second catalogue for " + catalogues[i].locale);
        }
        if (catalogues[i].locale == "en") {
            english = &catalogues[i];
        }
    }
    // Reported only when nothing else has been, since an earlier finding may be the reason English
    // is absent.
    if (english == nullptr && diag.ok()) {
        diag.error("l10n_gen", "no English catalogue (\"@locale\": \"en\") among the sources");
    }
    if (english != nullptr) {
        checkTemplate(*english, tokens, diag);
        for (const auto& c : catalogues) {
            if (&c == english) {
                continue;
            }
            bool overlay = c.hasParent();
            if (overlay && std::none_of(catalogues.begin(), catalogues.end(),
                                        [&](const Catalogue& p) { return p.locale == c.parentLocale(); })) {
                diag.error(c.file, "overrides " + c.parentLocale() + ", which has no catalogue");
                continue;
            }
            // An overlay is checked with its parent's plural rules: pt_BR, for example, uses those
            // of pt.
            checkCatalogue(*english, c, overlay, overlay ? c.parentLocale() : c.locale, diag);
        }
    }
    // Past this point there are no findings, so english is set and files are only written from
    // checked catalogues.
    if (!diag.ok()) {
        for (const auto& e : diag.errors()) {
            std::cerr << "l10n_gen: error: " << e << "\n";
        }
        return 1;
    }
    if (checkOnly) {
        return 0;
    }

    std::vector<const Catalogue*> order;
    for (auto& c : catalogues) {
        // Substitution waits until the checks have seen the tokens. It edits the catalogues in
        // place, so english, which points into the same vector, is updated too.
        substitute(c, tokens);
        order.push_back(&c);
    }
    fs::path dir = fs::path(outDir) / "l10n";
    fs::create_directories(dir);
    for (const auto& g : emitAll(*english, order)) {
        // The first failed write ends the run; files written before it stay in place.
        if (!writeIfChanged(dir / g.name, g.text)) {
            std::cerr << "l10n_gen: error: cannot write " << (dir / g.name).string() << "\n";
            return 1;
        }
    }
    return 0;
}
