#include "utilities/canonical_json.h"

#include <algorithm>
#include <cstring>

namespace kovra {

namespace {

bool passesAsIs(char16_t c) {
    return c >= 0x20 && c != u'"' && c != u'\\' && (c < 0xD800 || c > 0xDFFF);
}

void appendEscapedUnit(std::u16string& out, char16_t unit) {
    static const char16_t kHex[] = u"0123456789abcdef";
    const char16_t escaped[] = {
        u'\\',           u'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
        kHex[unit & 0xF]};
    out.append(escaped, 6);
}

// Payload texts are mostly plain, so runs are copied whole.
void appendQuoted(std::u16string& out, QStringView value) {
    const char16_t* const text = value.utf16();
    const qsizetype n = value.size();
    out += u'"';
    qsizetype run = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (passesAsIs(c)) {
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1])) {
            ++i;
            continue;
        }
        out.append(text + run, size_t(i - run));
        run = i + 1;
        switch (c) {
            case u'"':
                out += u"\\\"";
                continue;
            case u'\\':
                out += u"\\\\";
                continue;
            case u'\b':
                out += u"\\b";
                continue;
            case u'\t':
                out += u"\\t";
                continue;
            case u'\n':
                out += u"\\n";
                continue;
            case u'\f':
                out += u"\\f";
                continue;
            case u'\r':
                out += u"\\r";
                continue;
            default:
                appendEscapedUnit(out, c);
        }
    }
    out.append(text + run, size_t(n - run));
    out += u'"';
}

QString toQString(const std::u16string& text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

}  // namespace

QString canonicalJsonString(const QString& value) {
    std::u16string out;
    out.reserve(size_t(value.size()) + 2);
    appendQuoted(out, value);
    return toQString(out);
}

// Room for a typical record, so small objects (a group's members) are not
// regrown append by append.
constexpr size_t kWriterCapacity = 160;

CanonicalPayloadWriter::CanonicalPayloadWriter() {
    _text.reserve(kWriterCapacity);
}

QString CanonicalPayloadWriter::toString() const {
    QString out;
    out.reserve(qsizetype(_text.size()) + 1);
    out.append(reinterpret_cast<const QChar*>(_text.data()), qsizetype(_text.size()));
    out += QLatin1Char('}');
    return out;
}

void CanonicalPayloadWriter::addKey(const char* key) {
    if (_text.size() > 1) {
        _text += u',';
    }
    // Keys are this program's own ASCII names; anything else takes the full path.
    const size_t n = std::strlen(key);
    if (std::all_of(key, key + n, [](char c) { return uchar(c) < 0x80 && passesAsIs(uchar(c)); })) {
        _text += u'"';
        _text.append(key, key + n);
        _text += u'"';
    } else {
        appendQuoted(_text, QString::fromUtf8(key));
    }
    _text += u':';
}

CanonicalPayloadWriter& CanonicalPayloadWriter::addString(const char* key, const QString& value) {
    addKey(key);
    appendQuoted(_text, value);
    return *this;
}

CanonicalPayloadWriter& CanonicalPayloadWriter::addInt(const char* key, qint64 value) {
    addKey(key);
    const std::string digits = std::to_string(value);
    _text.append(digits.begin(), digits.end());
    return *this;
}

CanonicalPayloadWriter& CanonicalPayloadWriter::addObjectList(const char* key,
                                                              const QList<CanonicalPayloadWriter>& objects) {
    addKey(key);
    size_t size = _text.size() + 2;
    for (const CanonicalPayloadWriter& o : objects) {
        size += o._text.size() + 2;
    }
    _text.reserve(size);
    _text += u'[';
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (i > 0) {
            _text += u',';
        }
        _text += objects[i]._text;
        _text += u'}';
    }
    _text += u']';
    return *this;
}

}  // namespace kovra
