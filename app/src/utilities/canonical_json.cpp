#include "utilities/canonical_json.h"

namespace kovra {

namespace {

void appendEscapedUnit(QString& out, char16_t unit) {
    static const char kHex[] = "0123456789abcdef";
    out += QStringLiteral("\\u");
    out += QLatin1Char(kHex[(unit >> 12) & 0xF]);
    out += QLatin1Char(kHex[(unit >> 8) & 0xF]);
    out += QLatin1Char(kHex[(unit >> 4) & 0xF]);
    out += QLatin1Char(kHex[unit & 0xF]);
}

}  // namespace

QString canonicalJsonString(const QString& value) {
    QString out;
    out.reserve(value.size() + 2);
    out += QLatin1Char('"');
    const qsizetype n = value.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = value.at(i).unicode();
        switch (c) {
            case u'"': out += QStringLiteral("\\\""); continue;
            case u'\\': out += QStringLiteral("\\\\"); continue;
            case u'\b': out += QStringLiteral("\\b"); continue;
            case u'\t': out += QStringLiteral("\\t"); continue;
            case u'\n': out += QStringLiteral("\\n"); continue;
            case u'\f': out += QStringLiteral("\\f"); continue;
            case u'\r': out += QStringLiteral("\\r"); continue;
            default: break;
        }
        if (c < 0x20) {
            appendEscapedUnit(out, c);
        } else if (QChar::isHighSurrogate(c)) {
            if (i + 1 < n && QChar::isLowSurrogate(value.at(i + 1).unicode())) {
                out += QChar(c);
                out += value.at(++i);
            } else {
                appendEscapedUnit(out, c);
            }
        } else if (QChar::isLowSurrogate(c)) {
            appendEscapedUnit(out, c);
        } else {
            out += QChar(c);
        }
    }
    out += QLatin1Char('"');
    return out;
}

void CanonicalPayloadWriter::addKey(const char* key) {
    if (_text.size() > 1) {
        _text += QLatin1Char(',');
    }
    _text += canonicalJsonString(QString::fromUtf8(key));
    _text += QLatin1Char(':');
}

CanonicalPayloadWriter& CanonicalPayloadWriter::addString(const char* key, const QString& value) {
    addKey(key);
    _text += canonicalJsonString(value);
    return *this;
}

CanonicalPayloadWriter& CanonicalPayloadWriter::addInt(const char* key, qint64 value) {
    addKey(key);
    _text += QString::number(value);
    return *this;
}

CanonicalPayloadWriter& CanonicalPayloadWriter::addObjectList(const char* key,
                                                              const QList<CanonicalPayloadWriter>& objects) {
    addKey(key);
    _text += QLatin1Char('[');
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (i > 0) {
            _text += QLatin1Char(',');
        }
        _text += objects[i].toString();
    }
    _text += QLatin1Char(']');
    return *this;
}

}  // namespace kovra
