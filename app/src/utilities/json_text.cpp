#include "utilities/json_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <utility>

namespace kovra {

namespace {

// Per byte below 0x80: the letter after the backslash (0 for a byte that
// stands as it is, 'u' for \u00XX), and how many bytes its escape adds.
struct Escapes {
    std::array<char, 128> letter{};
    std::array<uchar, 128> extra{};
};

constexpr Escapes kEscapes = [] {
    Escapes t;
    for (int c = 0; c < 0x20; ++c) {
        t.letter[size_t(c)] = 'u';
    }
    const std::pair<char, char> shortForms[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                                {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
    for (const auto& [c, letter] : shortForms) {
        t.letter[uchar(c)] = letter;
    }
    for (size_t c = 0; c < 128; ++c) {
        t.extra[c] = t.letter[c] == 0 ? 0 : t.letter[c] == 'u' ? 5 : 1;
    }
    return t;
}();

// The escape of a byte below 0x80 that does not stand as it is.
char* writeEscape(char* p, uchar byte) {
    static const char kHex[] = "0123456789abcdef";
    const char letter = kEscapes.letter[byte];
    *p++ = '\\';
    *p++ = letter;
    if (letter == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[byte >> 4];
        *p++ = kHex[byte & 0xF];
    }
    return p;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte from
// 0x80 on), or 0. Exactly what the library's decoder accepts: no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto at = [&](size_t k) { return i + k < s.size() ? uchar(s[i + k]) : 0; };
    const auto tail = [](uchar b) { return b >= 0x80 && b <= 0xBF; };
    const uchar lead = uchar(s[i]);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return tail(at(1)) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uchar second = at(1);
        const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                        : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                       : tail(second);
        return ok && tail(at(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uchar second = at(1);
        const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                        : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                       : tail(second);
        return ok && tail(at(2)) && tail(at(3)) ? 4 : 0;
    }
    return 0;
}

// What the library makes of a string this writer will not vouch for: its
// exception for invalid UTF-8, so the text and the error are always the
// library's.
void appendLibraryString(std::string& out, std::string_view utf8) {
    out += Json(std::string(utf8)).dump();
}

// A value the writer leaves to the library whole: binary and discarded,
// which no JSON text holds and no record builds.
struct LibraryValue {};

void appendNumber(std::string& out, auto value) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), size_t(end - digits.data()));
}

void appendIndent(std::string& out, int spaces) {
    out.append(size_t(spaces), ' ');
}

void appendValue(std::string& out, const Json& value, int indent, int level) {
    const bool pretty = indent >= 0;
    switch (value.type()) {
        case Json::value_t::object: {
            const auto& members = value.get_ref<const Json::object_t&>();
            if (members.empty()) {
                out += "{}";
                return;
            }
            out += pretty ? "{\n" : "{";
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) {
                    out += pretty ? ",\n" : ",";
                }
                first = false;
                if (pretty) {
                    appendIndent(out, level + indent);
                }
                appendJsonString(out, key);
                out += pretty ? ": " : ":";
                appendValue(out, member, indent, level + indent);
            }
            if (pretty) {
                out += '\n';
                appendIndent(out, level);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            const auto& items = value.get_ref<const Json::array_t&>();
            if (items.empty()) {
                out += "[]";
                return;
            }
            out += pretty ? "[\n" : "[";
            bool first = true;
            for (const Json& item : items) {
                if (!first) {
                    out += pretty ? ",\n" : ",";
                }
                first = false;
                if (pretty) {
                    appendIndent(out, level + indent);
                }
                appendValue(out, item, indent, level + indent);
            }
            if (pretty) {
                out += '\n';
                appendIndent(out, level);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            appendJsonString(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            appendNumber(out, value.get<Json::number_integer_t>());
            return;
        case Json::value_t::number_unsigned:
            appendNumber(out, value.get<Json::number_unsigned_t>());
            return;
        case Json::value_t::number_float:
            // Shortest round-trip digits in the library's own layout; rare
            // in what is written here.
            out += value.dump();
            return;
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw LibraryValue{};
    }
}

bool isAscii(const QString& text) {
    const char16_t* p = QStringView(text).utf16();
    const char16_t* const end = p + text.size();
    for (; p != end; ++p) {
        if (*p >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view utf8) {
    // Sized first and written in place: a stored list of groups is one long
    // string full of quotes, and the library's byte-at-a-time escaping of it
    // was most of a save.
    size_t size = utf8.size() + 2;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const uchar byte = uchar(utf8[i]);
        if (byte < 0x80) {
            size += kEscapes.extra[byte];
            continue;
        }
        const size_t n = sequenceLength(utf8, i);
        if (n == 0) {
            appendLibraryString(out, utf8);  // raises
            return;
        }
        i += n - 1;
    }
    const size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    *p++ = '"';
    for (const char c : utf8) {
        const uchar byte = uchar(c);
        if (byte >= 0x80 || kEscapes.letter[byte] == 0) {
            *p++ = c;
        } else {
            p = writeEscape(p, byte);
        }
    }
    *p = '"';
}

void appendJsonString(std::string& out, const QString& text) {
    // Ids, keys and hashes are ASCII: written without a UTF-8 copy first.
    if (!isAscii(text)) {
        const QByteArray bytes = text.toUtf8();
        appendJsonString(out, std::string_view(bytes.constData(), size_t(bytes.size())));
        return;
    }
    const char16_t* const units = QStringView(text).utf16();
    size_t size = size_t(text.size()) + 2;
    for (qsizetype i = 0; i < text.size(); ++i) {
        size += kEscapes.extra[units[i]];
    }
    const size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    *p++ = '"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        const uchar byte = uchar(units[i]);
        if (kEscapes.letter[byte] == 0) {
            *p++ = char(byte);
        } else {
            p = writeEscape(p, byte);
        }
    }
    *p = '"';
}

void appendJsonText(std::string& out, const Json& value, int indent) {
    const size_t start = out.size();
    try {
        appendValue(out, value, indent, 0);
    } catch (const LibraryValue&) {
        out.resize(start);
        out += value.dump(indent);
    }
}

std::string jsonTextOf(const Json& value, int indent) {
    std::string out;
    appendJsonText(out, value, indent);
    return out;
}

void CompactJsonWriter::beforeValue() {
    if (_afterKey) {
        _afterKey = false;
    } else if (_needComma) {
        _out += ',';
    }
}

CompactJsonWriter& CompactJsonWriter::beginObject() {
    beforeValue();
    _out += '{';
    _needComma = false;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::endObject() {
    _out += '}';
    _needComma = true;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::beginArray() {
    beforeValue();
    _out += '[';
    _needComma = false;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::endArray() {
    _out += ']';
    _needComma = true;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::key(std::string_view asciiKey) {
    if (_needComma) {
        _out += ',';
    }
    appendJsonString(_out, asciiKey);
    _out += ':';
    _afterKey = true;
    _needComma = false;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::string(const QString& value) {
    beforeValue();
    appendJsonString(_out, value);
    _needComma = true;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::string(std::string_view utf8) {
    beforeValue();
    appendJsonString(_out, utf8);
    _needComma = true;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::integer(qint64 value) {
    beforeValue();
    appendNumber(_out, value);
    _needComma = true;
    return *this;
}

CompactJsonWriter& CompactJsonWriter::raw(std::string_view json) {
    beforeValue();
    _out += json;
    _needComma = true;
    return *this;
}

}  // namespace kovra
