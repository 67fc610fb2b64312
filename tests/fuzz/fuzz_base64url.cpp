// base64url as every key, signature, nonce, token and the file-name header
// arrive: both strict decoders against Qt's own decoder, and the canonical
// form (what decodes encodes back to the same text).
#include <cstdint>

#include "fuzz_finding.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

std::optional<QByteArray> decoded(QByteArray (*decode)(const QString&), const QString& text) {
    try {
        return decode(text);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

// What Qt's strict decoder makes of the text, padded as ours pads it. A
// character outside Latin-1 becomes "?", which it refuses too.
std::optional<QByteArray> reference(QString text, bool addPadding) {
    if (addPadding) {
        while (text.size() % 4 != 0) {
            text += QLatin1Char('=');
        }
    }
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    const auto result = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return *result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Text arrives as UTF-8 (JSON, headers read as Latin-1 are a subset).
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const auto unpadded = decoded(&base64UrlNoPaddingDecode, text);
    if (unpadded) {
        QString canonical = text;
        while (canonical.endsWith(QLatin1Char('='))) {
            canonical.chop(1);
        }
        if (base64UrlNoPadding(*unpadded) != canonical) {
            fuzz::finding("an unpadded text that is not the encoding of what it decodes to");
        }
        if (reference(text, true) != unpadded) {
            fuzz::finding("unpadded decoding disagrees with Qt's strict decoder");
        }
    }

    const auto padded = decoded(&base64UrlDecodePadded, text);
    if (padded) {
        if (base64UrlPadded(*padded) != text) {
            fuzz::finding("a padded text that is not the encoding of what it decodes to");
        }
        if (reference(text, false) != padded || unpadded != padded) {
            fuzz::finding("padded decoding disagrees with Qt's strict decoder");
        }
    }

    // Whatever the bytes, both encodings decode back to them.
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (base64UrlNoPaddingDecode(base64UrlNoPadding(bytes)) != bytes ||
        base64UrlDecodePadded(base64UrlPadded(bytes)) != bytes) {
        fuzz::finding("an encoding does not decode back to its bytes");
    }
    return 0;
}
