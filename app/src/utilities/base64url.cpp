#include "utilities/base64url.h"

#include "utilities/crypto.h"
#include "utilities/errors.h"

namespace kovra {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char16_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// The text is not quoted: this decoder also reads stored seeds and private
// keys, and error texts end up in the log.
[[noreturn]] void malformed(const QString& text) {
    throw FormatException(QStringLiteral("Invalid base64url data (%1 characters)").arg(text.size()));
}

QString encode(const QByteArray& bytes, bool pad) {
    QString out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const quint32 v = (quint32(p[i]) << 16) | (quint32(p[i + 1]) << 8) | p[i + 2];
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 6) & 63]);
        out += QLatin1Char(kAlphabet[v & 63]);
    }
    if (n - i == 1) {
        const quint32 v = quint32(p[i]) << 16;
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        if (pad)
            out += QStringLiteral("==");
    } else if (n - i == 2) {
        const quint32 v = (quint32(p[i]) << 16) | (quint32(p[i + 1]) << 8);
        out += QLatin1Char(kAlphabet[(v >> 18) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 12) & 63]);
        out += QLatin1Char(kAlphabet[(v >> 6) & 63]);
        if (pad)
            out += QLatin1Char('=');
    }
    return out;
}

// Decodes text whose length is a multiple of four, with at most two "=" at the end.
QByteArray decodePadded(const QString& text) {
    const qsizetype n = text.size();
    if (n % 4 != 0) {
        malformed(text);
    }
    // "=" only as the last one or two characters; one before a data
    // character ("QQ=D") is malformed, not padding.
    qsizetype padding = 0;
    if (n > 0 && text.at(n - 1) == QLatin1Char('=')) {
        padding = n > 1 && text.at(n - 2) == QLatin1Char('=') ? 2 : 1;
    }
    QByteArray out;
    out.reserve(n / 4 * 3);
    for (qsizetype i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const char16_t c = text.at(i + k).unicode();
            if (last && k >= 4 - padding) {
                v[k] = 0;
                continue;
            }
            v[k] = valueOf(c);
            if (v[k] < 0) {
                malformed(text);
            }
        }
        const quint32 word =
            (quint32(v[0]) << 18) | (quint32(v[1]) << 12) | (quint32(v[2]) << 6) | quint32(v[3]);
        out += char((word >> 16) & 0xFF);
        if (last && padding == 2) {
            if (word & 0xFFFF)
                malformed(text);  // non-zero trailing bits
            break;
        }
        out += char((word >> 8) & 0xFF);
        if (last && padding == 1) {
            if (word & 0xFF)
                malformed(text);
            break;
        }
        out += char(word & 0xFF);
    }
    return out;
}

}  // namespace

QString base64UrlNoPadding(const QByteArray& bytes) {
    return encode(bytes, false);
}

QString base64UrlPadded(const QByteArray& bytes) {
    return encode(bytes, true);
}

QByteArray base64UrlNoPaddingDecode(const QString& text) {
    QString padded = text;
    while (padded.size() % 4 != 0) {
        padded += QLatin1Char('=');
    }
    return decodePadded(padded);
}

QByteArray base64UrlDecodePadded(const QString& text) {
    return decodePadded(text);
}

QString randomToken() {
    return base64UrlNoPadding(crypto::randomBytes(12));
}

QString newNonce() {
    return base64UrlNoPadding(crypto::randomBytes(16));
}

}  // namespace kovra
