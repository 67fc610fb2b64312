#include <gtest/gtest.h>

#include <QNetworkReply>

#include "build_constants.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "services/cloud_api_service.h"
#include "services/cloud_endpoint.h"
#include "services/cloud_http_client.h"
#include "utilities/errors.h"

using namespace kovra;

TEST(CloudPathSegment, EncodesEachIdAsOneSegment) {
    const struct {
        QString id;
        QByteArray segment;
    } cases[] = {
        {"kovra-AbCd0123efgh4567", "kovra-AbCd0123efgh4567"},
        {"file-0-a_b~c.d", "file-0-a_b~c.d"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
        {"x;y=z&w+v", "x%3By%3Dz%26w%2Bv"},
        {QString::fromUtf8("ü"), "%C3%BC"},
        {"...", "..."},
        {"%2e%2e", "%252e%252e"},
        {"ABCD-EFGH", "ABCD-EFGH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloudPathSegment(c.id), c.segment) << c.id.toStdString();
    }
}

TEST(CloudPathSegment, RefusesSegmentsThePathLayerWouldCollapse) {
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        EXPECT_THROW(cloudPathSegment(id), FormatException) << id.toStdString();
    }
}

TEST(TransferCode, NormalisesEightLettersAndDigitsElseKeepsTheText) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {" abcd efgh ", "ABCD-EFGH"},
        {"abcd-efgh", "ABCD-EFGH"},
        {"ABCDEFGH", "ABCD-EFGH"},
        {"a.b.c.d.1.2.3.4", "ABCD-1234"},
        {"ab-c1", "AB-C1"},
        {"abcd-efgh-i", "ABCD-EFGH-I"},
        {"  abc  ", "ABC"},
        // Only A-Z and 0-9 count: the upper-cased ä is not one of them.
        {QString::fromUtf8("äbcdefgh1"), "BCDE-FGH1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeTransferCode(c.in), c.out) << c.in.toStdString();
    }
}

TEST(TransferCode, LogFormShowsOnlyTheFirstFourCharacters) {
    EXPECT_EQ(maskTransferCode("ABCD-EFGH"), "ABCD-****");
    EXPECT_EQ(maskTransferCode(" abcd efgh "), "abcd-****");
    EXPECT_EQ(maskTransferCode("AB"), "AB-****");
    EXPECT_FALSE(maskTransferCode("WXYZ-1234").contains("1234"));
}

TEST(CloudAnswerText, DecodesByCharsetThenJsonThenLatin1) {
    const QString eAcute = QString(QChar(0xe9));
    const struct {
        QByteArray body;
        QByteArray contentType;
        QString text;
    } cases[] = {
        {"\xc3\xa9", "application/json", eAcute},
        {"\xc3\xa9", "Application/JSON", eAcute},
        {"\xc3\xa9", "application/json; charset=utf-8", eAcute},
        {"\xc3\xa9", "text/plain;charset=\"UTF-8\"", eAcute},
        {"\xe9", "application/json; charset=ISO-8859-1", eAcute},
        {"\xe9", "application/json; charset=latin1", eAcute},
        // Without a charset only application/json means UTF-8.
        {"\xc3\xa9", "text/plain", QString::fromLatin1("\xc3\xa9")},
        {"\xc3\xa9", "", QString::fromLatin1("\xc3\xa9")},
        {"\xc3\xa9", "application/problem+json", QString::fromLatin1("\xc3\xa9")},
        // An unknown charset reads as Latin-1.
        {"\xc3\xa9", "application/json; charset=x-unknown", QString::fromLatin1("\xc3\xa9")},
        {QByteArray("a\0b\0", 4), "text/plain; charset=utf-16le", "ab"},
        {"plain", "text/plain; charset=us-ascii", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeAnswerText(c.body, c.contentType), c.text) << c.contentType.toStdString();
    }
}

TEST(CloudAnswerText, StrictDecodingRefusesBytesTheCharsetForbidsLenientReplacesThem) {
    const struct {
        QByteArray body;
        QByteArray contentType;
    } cases[] = {
        {"\xe9", "application/json"},
        {"a\xc3", "application/json; charset=utf-8"},
        {"\xed\xa0\x80", "application/json"},  // an encoded surrogate
        {"\xc0\xaf", "application/json"},      // an overlong form
        {"caf\xe9", "text/plain; charset=us-ascii"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decodeAnswerText(c.body, c.contentType), FormatException)
            << c.body.toHex().toStdString();
        EXPECT_TRUE(decodeAnswerText(c.body, c.contentType, TextDecoding::Lenient)
                        .contains(QChar::ReplacementCharacter))
            << c.body.toHex().toStdString();
    }
}

TEST(CloudRequestHeaders, AddsOnlyWhatTheRequestCalls) {
    using H = http::HttpHeaders;
    const QString ua = QStringLiteral("Kovra/1.0 Qt/6 (linux)");
    const struct {
        QString tag;
        std::optional<QString> actor;
        QByteArray contentType;
        H expected;
    } cases[] = {
        {"de", std::nullopt, {}, H{{"user-agent", ua.toUtf8()}, {"accept-language", "de"}}},
        {"", std::nullopt, {}, H{{"user-agent", ua.toUtf8()}}},
        {"pt-BR", QStringLiteral("eyJh"), "application/json",
         H{{"user-agent", ua.toUtf8()},
           {"accept-language", "pt-BR"},
           {"x-kovra-actor", "eyJh"},
           {"content-type", "application/json"}}},
        {"", QStringLiteral("eyJh"), "application/octet-stream",
         H{{"user-agent", ua.toUtf8()},
           {"x-kovra-actor", "eyJh"},
           {"content-type", "application/octet-stream"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloudRequestHeaders(ua, c.tag, c.actor, c.contentType), c.expected) << c.tag.toStdString();
    }
}

TEST(CloudSuccessCheck, OnlyTwoHundredsPass) {
    for (int status : {200, 201, 204, 299}) {
        EXPECT_TRUE(isSuccessStatus(status)) << status;
    }
    for (int status : {0, 100, 199, 300, 302, 304, 400, 404, 410, 500}) {
        EXPECT_FALSE(isSuccessStatus(status)) << status;
    }
}

TEST(CloudTransportErrors, SortIntoSocketAndHttpClientFailures) {
    using E = QNetworkReply::NetworkError;
    for (E e : {E::ConnectionRefusedError, E::RemoteHostClosedError, E::HostNotFoundError, E::TimeoutError,
                E::SslHandshakeFailedError, E::TemporaryNetworkFailureError, E::NetworkSessionFailedError,
                E::UnknownNetworkError, E::ProxyConnectionRefusedError, E::ProxyTimeoutError}) {
        EXPECT_EQ(classifyNetworkError(e), TransportFailure::Socket) << int(e);
    }
    for (E e : {E::ProtocolFailure, E::ProtocolUnknownError, E::ProtocolInvalidOperationError,
                E::TooManyRedirectsError, E::InsecureRedirectError, E::UnknownContentError,
                E::OperationCanceledError}) {
        EXPECT_EQ(classifyNetworkError(e), TransportFailure::HttpClient) << int(e);
    }
}

TEST(CloudApiExceptionText, ReadsStatusAndBody) {
    const CloudApiException notFound(404, QStringLiteral("not found"));
    EXPECT_EQ(notFound.message(), "CloudApiException(404): not found");
    EXPECT_STREQ(notFound.what(), "CloudApiException(404): not found");
    EXPECT_EQ(notFound.statusCode(), 404);
    EXPECT_EQ(notFound.body(), "not found");

    const CloudApiException& expired = CloudApiException::transferExpired();
    EXPECT_EQ(expired.statusCode(), 410);
    EXPECT_EQ(expired.message(), R"(CloudApiException(410): {"error":"transfer expired"})");
}

TEST(CloudUserAgent, NamesTheVersionTheRuntimeAndThePlatform) {
    const QString runtime = QString::fromLatin1(qVersion()).section(' ', 0, 0);
    EXPECT_EQ(
        cloudUserAgent("2.4.1+17"),
        QStringLiteral("Kovra/2.4.1+17 Qt/%1 (%2)").arg(runtime, QString::fromLatin1(build::kPlatform)));
}

TEST(CloudEndpoint, AnOverrideIsTakenOnlyAsASafeOrigin) {
    const QString built = QStringLiteral("https://api.kovra.invalid");
    const struct {
        QString override;
        QString address;  // empty: the override is ignored
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://localhost:9000/", "http://localhost:9000"},
        {"http://LOCALHOST:1", "http://localhost:1"},
        {"https://cloud.example.com", "https://cloud.example.com"},
        {"https://cloud.example.com:8443/", "https://cloud.example.com:8443"},
        {"http://cloud.example.com", ""},
        {"http://127.0.0.2:8080", ""},
        {"http://127.0.0.1.example.com", ""},
        {"http://192.168.1.10", ""},
        {"ws://127.0.0.1:1", ""},
        {"ftp://127.0.0.1", ""},
        {"https://cloud.example.com/v1", ""},
        {"https://cloud.example.com/?x=1", ""},
        {"https://user:secret@cloud.example.com", ""},
        {"127.0.0.1:8080", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        const CloudEndpointChoice choice = chooseCloudEndpoint(built, c.override);
        if (c.address.isEmpty()) {
            EXPECT_EQ(choice.address, QUrl(built)) << c.override.toStdString();
            EXPECT_FALSE(choice.ignored.isEmpty()) << c.override.toStdString();
        } else {
            EXPECT_EQ(choice.address.toString(), c.address) << c.override.toStdString();
            EXPECT_TRUE(choice.ignored.isEmpty()) << c.override.toStdString();
        }
    }
    const CloudEndpointChoice none = chooseCloudEndpoint(built, QStringLiteral("  "));
    EXPECT_EQ(none.address, QUrl(built));
    EXPECT_TRUE(none.ignored.isEmpty());
}

TEST(CloudEndpoint, AnIgnoredEnvironmentOverrideIsLoggedAndTheBuildEndpointUsed) {
    const test::LogCapture log;
    const QByteArray saved = qgetenv(kCloudEndpointEnvironmentVariable);
    qputenv(kCloudEndpointEnvironmentVariable, "http://cloud.example.com");
    const QUrl chosen = cloudEndpoint();
    qputenv(kCloudEndpointEnvironmentVariable, "http://127.0.0.1:4711");
    const QUrl loopback = cloudEndpoint();
    if (saved.isNull()) {
        qunsetenv(kCloudEndpointEnvironmentVariable);
    } else {
        qputenv(kCloudEndpointEnvironmentVariable, saved);
    }

    EXPECT_EQ(chosen, QUrl(QString::fromUtf8(build::kCloudEndpoint)));
    EXPECT_EQ(loopback, QUrl("http://127.0.0.1:4711"));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines[0].endsWith("CloudApiService: endpoint override ignored: "
                          "plain http is allowed only for a loopback host"))
        << lines[0].toStdString();
}

TEST(CloudEventsAddress, SwapsTheSchemeAndKeepsHostAndPort) {
    EXPECT_EQ(cloudEventsAddress(QUrl("http://127.0.0.1:5000")), QUrl("ws://127.0.0.1:5000"));
    EXPECT_EQ(cloudEventsAddress(QUrl("https://api.example.com")), QUrl("wss://api.example.com"));
    EXPECT_EQ(cloudEventsAddress(QUrl("https://api.example.com:8443")), QUrl("wss://api.example.com:8443"));
}
