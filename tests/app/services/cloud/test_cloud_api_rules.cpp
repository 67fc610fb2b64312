#include <gtest/gtest.h>

#include <QNetworkReply>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/cloud/cloud_http_client.h"
#include "test_bytes.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using kovra::test::counting;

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

// Computed once, outside this code base, and pinned: a sender signed with
// the Ed25519 seed 00..1f, X25519 private key 20..3f and nonce 64..73, with
// neither ttl nor locale, a tab, U+2019 and U+2615 in its name; a quote, "/"
// and accents in a file name, and an empty file of one chunk.
constexpr char kGoldenSenderPayload[] =
    R"({"id":"kovra-SeNdEr0123456789","name":"Mika)"
    "\u2019"
    R"(s\tdesk )"
    "\u2615"
    R"(","platform":"linux","identity":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg",)"
    R"("wan_ephemeral":"NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ","nonce":"ZGVmZ2hpamtsbW5vcHFycw"})";
constexpr char kGoldenSenderSignature[] =
    "SAYvXO6-hEljZ_PcKFKOmPICWJ88DccoP-SEMY_Tf7Yj10t3skiUQKYCTOHZ2lMCGYyIHEkDTKTxgTDlgBgjAg";
constexpr char kGoldenTransferCreateBody[] =
    R"({"sender":{"hdr":{"nonce":"ZGVmZ2hpamtsbW5vcHFycw",)"
    R"("sig":"SAYvXO6-hEljZ_PcKFKOmPICWJ88DccoP-SEMY_Tf7Yj10t3skiUQKYCTOHZ2lMCGYyIHEkDTKTxgTDlgBgjAg"},)"
    R"("body":{"device":{"id":"kovra-SeNdEr0123456789","name":"Mika)"
    "\u2019"
    R"(s\tdesk )"
    "\u2615"
    R"(","platform":"linux","identity":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg"},)"
    R"("wan":{"ephemeral":"NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ"}}},)"
    R"("receiverId":"kovra-ReCeIvEr98765432",)"
    R"("files":[{"id":"file-0-AbCdEfGhIjKlMnOp","name":"Q3 \"plan\"/)"
    "\u00e9t\u00e9"
    R"(.pdf","size":5000000,"chunkSize":1048576,"chunkCount":5},)"
    R"({"id":"file-1-QrStUvWxYz012345","name":"empty.txt","size":0,"chunkSize":1048576,"chunkCount":1}],)"
    R"("encryptionMode":"x25519-aesgcm"})";

TEST(TransferCreateBody, SenderRecordFilePlanAndModeAreFixed) {
    const crypto::Ed25519KeyPair identity = crypto::ed25519FromSeed(counting(0, 32));
    SignedDeviceEnvelope sender;
    sender.nonce = base64UrlNoPadding(counting(100, 16));
    sender.id = QStringLiteral("kovra-SeNdEr0123456789");
    sender.name = QStringLiteral("Mika\u2019s\tdesk \u2615");
    sender.platform = QStringLiteral("linux");
    sender.identity = base64UrlNoPadding(identity.publicKey);
    sender.ephemeral = base64UrlNoPadding(crypto::x25519FromPrivate(counting(32, 32)).publicKey);
    ASSERT_EQ(sender.signaturePayload(), QString::fromUtf8(kGoldenSenderPayload));
    sender.sig = base64UrlNoPadding(crypto::ed25519Sign(identity.seed, sender.signaturePayload().toUtf8()));
    EXPECT_EQ(sender.sig, QLatin1String(kGoldenSenderSignature));

    const QList<CloudTransferFile> files{
        {QStringLiteral("file-0-AbCdEfGhIjKlMnOp"), QStringLiteral("Q3 \"plan\"/\u00e9t\u00e9.pdf"),
         5'000'000, 1'048'576, 5},
        {QStringLiteral("file-1-QrStUvWxYz012345"), QStringLiteral("empty.txt"), 0, 1'048'576, 1},
    };
    EXPECT_EQ(toJsonBytes(transferCreateBody(sender, QStringLiteral("kovra-ReCeIvEr98765432"), files)),
              QByteArray(kGoldenTransferCreateBody));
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
