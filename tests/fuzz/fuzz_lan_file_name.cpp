// The name of an uploaded file as a peer gives it: the file-name header
// (padded base64url of strict UTF-8) or else the "name" query parameter
// (percent-decoded), then cleaned into one safe name and numbered when that
// name is taken. Input: the header value, a line break, the query text.
#include <QStringDecoder>
#include <cstdint>

#include "fuzz_finding.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"
#include "utilities/file_names.h"
#include "utilities/http/http_server.h"

using namespace kovra;

namespace {

// The rules every cleaned or numbered name keeps.
void checkName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        fuzz::finding("an empty, \".\" or \"..\" name");
    }
    if (name.toUtf8().size() > kMaxFileNameBytes) {
        fuzz::finding("a name longer than the limit");
    }
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || QStringView(u"/\\:*?\"<>|").contains(c)) {
            fuzz::finding("a path, reserved or control character in a name");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype cut = input.indexOf('\n');
    const QByteArray header = (cut < 0 ? input : input.left(cut)).trimmed();
    http::HttpRequest request;
    request.query = cut < 0 ? QByteArray() : input.mid(cut + 1);

    std::optional<QString> name;
    if (!header.isEmpty()) {
        try {
            const QByteArray raw = base64UrlDecodePadded(QString::fromLatin1(header));
            // Only one text encodes these bytes.
            if (base64UrlPadded(raw).toLatin1() != header) {
                fuzz::finding("a file-name header that is not the encoding of what it decodes to");
            }
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = decoder(raw);
            if (!decoder.hasError()) {
                name = text;
            }
        } catch (const FormatException&) {
        }
    }
    if (!name) {
        name = request.queryParameter(QStringLiteral("name")).value_or(QString());
    }

    const QString safe = cleanReceivedFileName(*name);
    checkName(safe);
    QString previous = safe;
    for (const int n : {1, 2, 10, 99999}) {
        const QString candidate = numberedName(safe, n, kMaxFileNameBytes);
        checkName(candidate);
        if (candidate == previous || candidate == safe) {
            fuzz::finding("two numbered candidates of one name are the same");
        }
        previous = candidate;
    }
    return 0;
}
