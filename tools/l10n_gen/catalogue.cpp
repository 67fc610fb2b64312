/*
 * Turns a JSON catalogue into messages split into literal, parameter and token chunks.
 * readCatalogue loads the whole file, notes repeated top-level keys while the JSON is parsed, then
 * hands "@" entries to readInfo and the others to parseMessage. parseMessage runs a recursive
 * descent Parser, whose chunks and forms call each other for a plural, and then folds the
 * surrounding text into each form. Errors in single entries are gathered over the whole catalogue,
 * but one is enough to make the result empty.
 */
#include "catalogue.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace l10n_gen {
namespace {

using Json = nlohmann::ordered_json;

// ASCII only, whatever the C locale, so a byte of a multi-byte UTF-8 character ends a name.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A cursor over one text, for a single parse: _i is shared by the methods and only moves forward,
// and _error keeps the first failure. The text is held by reference and must outlive the parser.
class Parser {
public:
    explicit Parser(const std::string& text) : _s(text) {}

    // Text up to the end (top level) or up to the closing brace of a form.
    bool chunks(Chunks& out, bool inForm, Message* plural) {
        // Literal bytes gather here until a parameter, token, plural or the end flushes them, so
        // no empty literal chunk is stored.
        std::string literal;
        auto flush = [&] {
            if (!literal.empty()) {
                out.push_back({Chunk::Kind::literal, literal});
                literal.clear();
            }
        };
        while (_i < _s.size()) {
            char c = _s[_i];
            if (c == '}') {
                if (inForm) {
                    // The brace stays unread here; forms steps over it after the call.
                    flush();
                    return true;
                }
                return fail("unmatched '}'");
            }
            if (c != '{') {
                literal += c;
                ++_i;
                continue;
            }
            ++_i;
            skipSpaces();
            bool token = false;
            if (_i < _s.size() && _s[_i] == '@') {
                token = true;
                ++_i;
            }
            std::string name = word();
            if (name.empty()) {
                return fail("'{' without a parameter name");
            }
            skipSpaces();
            if (_i < _s.size() && _s[_i] == '}') {
                ++_i;
                flush();
                out.push_back({token ? Chunk::Kind::token : Chunk::Kind::parameter, name});
                continue;
            }
            // Only a plain name at the top level may be followed by a comma: a token takes no
            // argument, and a form cannot hold another plural.
            if (token || inForm || _i >= _s.size() || _s[_i] != ',') {
                return fail("malformed argument {" + name);
            }
            if (plural == nullptr || plural->plural) {
                return fail("only one plural per message is supported");
            }
            ++_i;
            skipSpaces();
            if (word() != "plural") {
                return fail("argument {" + name + ", ...} is not a plural");
            }
            skipSpaces();
            if (_i >= _s.size() || _s[_i] != ',') {
                return fail("expected ',' after 'plural'");
            }
            ++_i;
            flush();
            plural->plural = true;
            plural->selector = name;
            // Clearing out afterwards leaves it to gather the text behind the plural. For "a {n,
            // plural, other{b}} c" this stores "a " here, "b" in the form, and " c" ends up in
            // out.
            plural->chunks = out;  // text before the plural, folded into each form below
            out.clear();
            if (!forms(*plural)) {
                return false;
            }
        }
        if (inForm) {
            return fail("unterminated plural form");
        }
        flush();
        return true;
    }

    const std::string& error() const { return _error; }

private:
    bool forms(Message& m) {
        for (;;) {
            skipSpaces();
            if (_i >= _s.size()) {
                return fail("unterminated plural");
            }
            if (_s[_i] == '}') {
                ++_i;
                return !m.forms.empty() || fail("plural without forms");
            }
            std::string keyword;
            if (_s[_i] == '=') {
                // An exact form such as =1 is read whole so that the error below can quote it; no
                // supported keyword begins with "=".
                keyword = "=";
                ++_i;
            }
            keyword += word();
            skipSpaces();
            if (keyword.empty() || _i >= _s.size() || _s[_i] != '{') {
                return fail("malformed plural form");
            }
            bool known = false;
            for (const auto& k : pluralKeywords()) {
                known = known || k == keyword;
            }
            if (!known) {
                return fail("unsupported plural keyword \"" + keyword + "\"");
            }
            if (m.forms.count(keyword) != 0) {
                return fail("plural keyword \"" + keyword + "\" given twice");
            }
            ++_i;
            Chunks form;
            if (!chunks(form, true, nullptr)) {
                return false;
            }
            ++_i;  // the form's closing brace
            m.forms[keyword] = form;
        }
    }

    // Returns an empty string without moving when no name character is next; the callers decide
    // whether that is an error.
    std::string word() {
        size_t start = _i;
        while (_i < _s.size() && isNameChar(_s[_i])) {
            ++_i;
        }
        return _s.substr(start, _i - start);
    }
    void skipSpaces() {
        while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\n' || _s[_i] == '\t')) {
            ++_i;
        }
    }
    bool fail(const std::string& what) {
        // The first error is the one nearest the cause, so later ones do not replace it. The
        // position counts UTF-8 bytes, not characters.
        if (_error.empty()) {
            _error = what + " at byte " + std::to_string(_i);
        }
        return false;
    }

    const std::string& _s;
    size_t _i = 0;
    std::string _error;
};

// Joins literals that meet at a seam, so "a ", "b" and " c" become the single chunk "a b c", just
// as if the form had been written out in full.
void appendMerged(Chunks& to, const Chunks& from) {
    for (const auto& p : from) {
        if (p.kind == Chunk::Kind::literal && !to.empty() && to.back().kind == Chunk::Kind::literal) {
            to.back().text += p.text;
        } else {
            to.push_back(p);
        }
    }
}

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Stops at the first bad placeholder and returns false. A placeholder without a type counts as
// text.
bool readInfo(const std::string& key, const Json& j, KeyInfo& info, Diagnostics& diag,
              const std::string& file) {
    if (!j.is_object()) {
        diag.error(file, "metadata @" + key + " is not an object");
        return false;
    }
    if (j.contains("placeholders")) {
        for (const auto& p : j["placeholders"]) {
            if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) {
                diag.error(file, "@" + key + ": a placeholder without a name");
                return false;
            }
            Param param;
            param.name = p["name"].get<std::string>();
            std::string type = p.value("type", "text");
            if (type != "text" && type != "int") {
                diag.error(file, "@" + key + ": placeholder type \"" + type + "\" is neither text nor int");
                return false;
            }
            param.isInt = type == "int";
            param.unused = p.value("unused", false);
            info.params.push_back(param);
        }
    }
    info.sameInEveryCatalogue = j.value("sameInEveryCatalogue", false);
    if (j.contains("sameInEveryCatalogueExcept")) {
        // A list of exceptions implies the rule itself, so the flag need not be given as well.
        info.sameInEveryCatalogue = true;
        for (const auto& l : j["sameInEveryCatalogueExcept"]) {
            info.sameExceptIn.insert(l.get<std::string>());
        }
    }
    if (j.contains("lineBreaksMayDifferIn")) {
        for (const auto& l : j["lineBreaksMayDifferIn"]) {
            info.lineBreaksMayDifferIn.insert(l.get<std::string>());
        }
    }
    return true;
}

}  // namespace

std::optional<Message> parseMessage(const std::string& key, const std::string& text, std::string& error) {
    Message m;
    m.key = key;
    Parser parser(text);
    Chunks top;
    if (!parser.chunks(top, false, &m)) {
        error = parser.error();
        return std::nullopt;
    }
    if (!m.plural) {
        m.chunks = top;
        return m;
    }
    // Fold the text around the plural into every form, so each form is complete.
    Chunks before = m.chunks;
    // Until now this held the text before the plural; a finished plural message keeps its text in
    // the forms alone.
    m.chunks.clear();
    for (auto& [keyword, form] : m.forms) {
        Chunks whole = before;
        appendMerged(whole, form);
        appendMerged(whole, top);
        form = whole;
    }
    return m;
}

std::optional<Catalogue> readCatalogue(const std::string& path, Diagnostics& diag) {
    Catalogue cat;
    cat.file = baseName(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        diag.error(cat.file, "cannot be read");
        return std::nullopt;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();

    // The JSON reader keeps the last of two equal keys; a catalogue must not
    // hide a second text that way.
    std::set<std::string> seen;
    bool duplicate = false;
    Json::parser_callback_t noteKeys = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
        // Depth 1 is the root object, so keys repeated inside a metadata object are not looked at.
        // Returning true keeps every value in the parsed result.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            std::string key = parsed.get<std::string>();
            if (!seen.insert(key).second) {
                diag.error(cat.file, "key \"" + key + "\" given twice");
                duplicate = true;
            }
        }
        return true;
    };
    Json root;
    try {
        root = Json::parse(buffer.str(), noteKeys);
    } catch (const std::exception& e) {
        diag.error(cat.file, std::string("invalid JSON: ") + e.what());
        return std::nullopt;
    }
    // Checked after the parse, so that all repeated keys are reported in one run.
    if (duplicate) {
        return std::nullopt;
    }
    if (!root.is_object() || !root.contains("@locale") || !root["@locale"].is_string()) {
        diag.error(cat.file, "the object must begin with \"@locale\"");
        return std::nullopt;
    }
    cat.locale = root["@locale"].get<std::string>();
    bool ok = true;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& key = it.key();
        if (key == "@locale") {
            continue;
        }
        if (key.front() == '@') {
            KeyInfo info;
            // readInfo stands left of && so that it still runs, and reports, after an earlier
            // entry has failed.
            ok = readInfo(key.substr(1), it.value(), info, diag, cat.file) && ok;
            cat.info[key.substr(1)] = info;
            continue;
        }
        if (!it.value().is_string()) {
            diag.error(cat.file, key + ": the text is not a string");
            ok = false;
            continue;
        }
        std::string error;
        auto message = parseMessage(key, it.value().get<std::string>(), error);
        if (!message) {
            diag.error(cat.file, key + ": " + error);
            ok = false;
            continue;
        }
        // A key is listed only together with its message, so a key from keyOrder can be looked up
        // in messages with at(). The order is that of the file, which ordered_json keeps.
        cat.keyOrder.push_back(key);
        cat.messages[key] = *message;
    }
    if (!ok) {
        return std::nullopt;
    }
    return cat;
}

}  // namespace l10n_gen
