#include "services/cloud/cloud_http_types.h"

#include <QStringDecoder>

#include "utilities/errors.h"
#include "utilities/utf8.h"

namespace kovra {

namespace {

// "application/json; charset=UTF-8" → the lower-cased media type and the
// charset parameter, quotes removed.
struct MediaType {
    QByteArray type;
    std::optional<QByteArray> charset;
};

MediaType parseContentType(const QByteArray& header) {
    MediaType media;
    const QList<QByteArray> parts = header.split(';');
    media.type = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray& part = parts[i];
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = part.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        media.charset = value.trimmed().toLower();
        break;
    }
    return media;
}

bool isLatin1Name(const QByteArray& name) {
    static const QList<QByteArray> names = {"iso-8859-1", "iso_8859-1",  "iso8859-1",      "latin1",
                                            "latin-1",    "l1",          "iso-ir-100",     "cp819",
                                            "ibm819",     "csisolatin1", "iso_8859-1:1987"};
    return names.contains(name);
}

bool isAsciiName(const QByteArray& name) {
    static const QList<QByteArray> names = {"us-ascii", "ascii",  "us",       "iso646-us",     "csascii",
                                            "cp367",    "ibm367", "iso-ir-6", "ansi_x3.4-1968"};
    return names.contains(name);
}

[[noreturn]] void raiseUndecodable(const QByteArray& charset) {
    throw FormatException(
        QStringLiteral("Cloud answer is not valid %1 text").arg(QString::fromLatin1(charset)));
}

QString decodeAscii(const QByteArray& body, TextDecoding mode) {
    QString text;
    text.reserve(body.size());
    for (const char c : body) {
        if (uchar(c) < 0x80) {
            text.append(QLatin1Char(c));
        } else if (mode == TextDecoding::Strict) {
            raiseUndecodable("us-ascii");
        } else {
            text.append(QChar::ReplacementCharacter);
        }
    }
    return text;
}

QString decodeWith(QStringConverter::Encoding encoding, const QByteArray& body, const QByteArray& name,
                   TextDecoding mode) {
    // The byte order mark stays in the text (a JSON text must not carry one);
    // stateless, so bytes cut off at the end count as an error.
    QStringDecoder decoder(encoding,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError() && mode == TextDecoding::Strict) {
        raiseUndecodable(name);
    }
    return text;
}

QString decodeUtf8(const QByteArray& body, TextDecoding mode) {
    if (mode == TextDecoding::Lenient) {
        return QString::fromUtf8(body);
    }
    return strictUtf8(body, QStringLiteral("Cloud answer is not valid utf-8 text"));
}

QString decodeCharset(const QByteArray& body, const QByteArray& charset, TextDecoding mode) {
    if (charset == "utf-8" || charset == "utf8") {
        return decodeUtf8(body, mode);
    }
    if (isAsciiName(charset)) {
        return decodeAscii(body, mode);
    }
    if (!isLatin1Name(charset)) {
        if (auto encoding = QStringConverter::encodingForName(charset.constData())) {
            return decodeWith(*encoding, body, charset, mode);
        }
    }
    return QString::fromLatin1(body);
}

bool hasControlCharacter(const QByteArray& value) {
    for (const char c : value) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isSuccessStatus(int status) {
    return status >= 200 && status <= 299;
}

http::HttpHeaders cloudRequestHeaders(const QString& userAgent, const QString& localeTag,
                                      const std::optional<QString>& actorHeader,
                                      const QByteArray& contentType) {
    http::HttpHeaders headers;
    headers.append({"user-agent", userAgent.toUtf8()});
    if (!localeTag.isEmpty()) {
        headers.append({"accept-language", localeTag.toUtf8()});
    }
    if (actorHeader) {
        headers.append({kCloudActorHeader, actorHeader->toUtf8()});
    }
    if (!contentType.isEmpty()) {
        headers.append({"content-type", contentType});
    }
    return headers;
}

QString decodeAnswerText(const QByteArray& body, const QByteArray& contentType, TextDecoding mode) {
    const MediaType media = parseContentType(contentType);
    if (media.charset) {
        return decodeCharset(body, *media.charset, mode);
    }
    if (media.type == kCloudJsonContentType) {
        return decodeUtf8(body, mode);
    }
    return QString::fromLatin1(body);
}

TransportFailure classifyNetworkError(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::BackgroundRequestNotAllowedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::UnknownProxyError:
            return TransportFailure::Socket;
        default:
            return TransportFailure::HttpClient;
    }
}

SocketFailure socketFailureOf(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            return SocketFailure::refused;
        case QNetworkReply::RemoteHostClosedError:
            return SocketFailure::closed;
        case QNetworkReply::TimeoutError:
            return SocketFailure::timedOut;
        default:
            return SocketFailure::other;
    }
}

void raiseConnectTimeout(int connectTimeoutMs) {
    throw SocketException(QStringLiteral("Connection timed out after %1 ms").arg(connectTimeoutMs),
                          SocketFailure::timedOut);
}

void raiseInactivity(int inactivityTimeoutMs) {
    throw TimeoutException(QStringLiteral("No data moved for %1 ms").arg(inactivityTimeoutMs));
}

void raiseAnswerTooLarge(qint64 maxAnswerBytes) {
    throw FormatException(QStringLiteral("Cloud answer is larger than %1 bytes").arg(maxAnswerBytes));
}

void raiseCutAnswer() {
    throw SocketException(QStringLiteral("Connection closed before the whole answer arrived"),
                          SocketFailure::closed);
}

void checkHeaderValues(const http::HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (hasControlCharacter(value)) {
            throw HttpClientException(QStringLiteral("Invalid value for header ") +
                                      QString::fromLatin1(name));
        }
    }
}

}  // namespace kovra
