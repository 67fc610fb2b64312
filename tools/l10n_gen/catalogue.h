#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace l10n_gen {

// One chunk of a message text: literal UTF-8 text, a parameter {name}, or a
// build-time token {@name} (already known when the catalogue is generated).
struct Chunk {
    enum class Kind { literal, parameter, token };
    Kind kind = Kind::literal;
    std::string text;  // literal text, parameter name or token name
};

using Chunks = std::vector<Chunk>;

// The plural keywords a message may use, in the order they are stored.
inline const std::vector<std::string>& pluralKeywords() {
    static const std::vector<std::string> k{"zero", "one", "two", "few", "many", "other"};
    return k;
}

struct Message {
    std::string key;
    bool plural = false;
    std::string selector;                 // the plural's count parameter
    Chunks chunks;                        // simple message
    std::map<std::string, Chunks> forms;  // plural: keyword -> text (outer text folded in)
};

struct Param {
    std::string name;
    bool isInt = false;
    bool unused = false;  // declared, but every catalogue writes a fixed value instead
};

// What the English catalogue declares about a key beyond its text.
struct KeyInfo {
    std::vector<Param> params;
    bool sameInEveryCatalogue = false;
    std::set<std::string> sameExceptIn;  // with sameInEveryCatalogue: catalogues allowed their own text
    std::set<std::string> lineBreaksMayDifferIn;
};

struct Catalogue {
    std::string file;    // for messages
    std::string locale;  // "de", "pt_BR"
    std::vector<std::string> keyOrder;
    std::map<std::string, Message> messages;
    std::map<std::string, KeyInfo> info;  // only read from the English catalogue
    bool hasParent() const { return locale.find('_') != std::string::npos; }
    std::string parentLocale() const { return locale.substr(0, locale.find('_')); }
};

// Collects findings; the generator fails when there is any.
class Diagnostics {
public:
    void error(const std::string& where, const std::string& what) { _errors.push_back(where + ": " + what); }
    const std::vector<std::string>& errors() const { return _errors; }
    bool ok() const { return _errors.empty(); }

private:
    std::vector<std::string> _errors;
};

// Reads one catalogue file; syntax problems go to diag.
std::optional<Catalogue> readCatalogue(const std::string& path, Diagnostics& diag);

// Parses one message text of the limited syntax.
std::optional<Message> parseMessage(const std::string& key, const std::string& text, std::string& error);

}  // namespace l10n_gen
