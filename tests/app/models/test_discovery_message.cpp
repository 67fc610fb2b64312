#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "build_constants.h"
#include "deep_json.h"
#include "fake_clock.h"
#include "models/discovery_message.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A fixed announcement and its signature: if any of these change, peers
// built from older code stop verifying us.
const QByteArray kGoldenSeed =
    QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray kGoldenEphemeralPrivate =
    QByteArray::fromHex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
const char kGoldenDeviceId[] = "kovra-3f9c2a71";
const char kGoldenName[] = "Büro \"Nord\"/1";
const char kGoldenNonce[] = "AAECAwQFBgcICQoLDA0ODw";
// The identity key is the RFC 8032 public key of that seed.
const char kGoldenPayload[] =
    R"({"id":"kovra-3f9c2a71","name":"Büro \"Nord\"/1","platform":"linux",)"
    R"("identity":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg",)"
    R"("lan_ephemeral":"NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ","nonce":"AAECAwQFBgcICQoLDA0ODw"})";
const char kGoldenSignature[] =
    "AqNIsqa1mMmGeJVvTg2n18Vl6r4MEvhYCGwSdd273YMY-flNBC13LMeu-NCQukpZ2wCtEzvFPPQ7ndYxmkYWBQ";

QString identityOf(const QByteArray& seed) {
    return base64UrlNoPadding(crypto::ed25519FromSeed(seed).publicKey);
}
QString ephemeralOf(const QByteArray& priv) {
    return base64UrlNoPadding(crypto::x25519FromPrivate(priv).publicKey);
}

QString sign(const QByteArray& seed, const QString& payload) {
    return base64UrlNoPadding(crypto::ed25519Sign(seed, payload.toUtf8()));
}

bool verifies(const SignedLanDiscovery& d) {
    return crypto::ed25519Verify(base64UrlNoPaddingDecode(d.identity), d.signaturePayload().toUtf8(),
                                 base64UrlNoPaddingDecode(d.sig));
}

// A signed announcement of the golden device, as a peer would send it.
DiscoveryMessage goldenMessage(bool ask = false) {
    const QString payload = signedLanDiscoveryPayload(kGoldenDeviceId, QString::fromUtf8(kGoldenName),
                                                      build::kPlatform, identityOf(kGoldenSeed),
                                                      ephemeralOf(kGoldenEphemeralPrivate), kGoldenNonce);
    return DiscoveryMessage::signedLan(
        ask, kGoldenDeviceId, identityOf(kGoldenSeed), ephemeralOf(kGoldenEphemeralPrivate), 28073,
        QString::fromUtf8(kGoldenName), kGoldenNonce, sign(kGoldenSeed, payload), 1'700'000'000);
}

Json validDatagram() {
    return goldenMessage().toJson();
}

QString formatError(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const FormatException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

TEST(DiscoveryMessage, GoldenAnnouncementSignature) {
    const SignedLanDiscovery d = goldenMessage().signedLan();
    EXPECT_EQ(d.signaturePayload(), QString::fromUtf8(kGoldenPayload));
    EXPECT_EQ(d.sig, QString::fromUtf8(kGoldenSignature));
    EXPECT_TRUE(verifies(d));
}

TEST(DiscoveryMessage, WireFormatIsCompactAndOrdered) {
    const QByteArray bytes = goldenMessage(true).toBytes();
    const QString text = QString::fromUtf8(bytes);
    EXPECT_TRUE(text.startsWith(
        QStringLiteral(R"({"msg":"device","ver":1,"hdr":{"nonce":"AAECAwQFBgcICQoLDA0ODw","sig":")")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(QStringLiteral(R"(","ask":true},"body":{"device":{"id":"kovra-3f9c2a71","name":)")));
    EXPECT_TRUE(text.contains(QStringLiteral(R"(,"platform":"linux","identity":")")));
    EXPECT_TRUE(text.contains(QStringLiteral(R"(},"lan":{"port":28073,"ephemeral":")")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(R"("},"discovery":{"timestamp":1700000000,"ttl":300}}})")));

    const DiscoveryMessage back = DiscoveryMessage::fromBytes(bytes);
    EXPECT_EQ(back.toBytes(), bytes);
    EXPECT_TRUE(back.hasSignedLan());
    EXPECT_TRUE(back.asksForReply());
    EXPECT_FALSE(DiscoveryMessage::fromBytes(goldenMessage(false).toBytes()).asksForReply());
    EXPECT_EQ(back.signedLan(), goldenMessage(true).signedLan());
}

TEST(DiscoveryMessage, EnvelopeRoundTripKeepsOptionalMembersOut) {
    const QByteArray minimal = R"({"msg":"x","body":{}})";
    EXPECT_EQ(DiscoveryMessage::fromBytes(minimal).toBytes(), minimal);
    // null "ver" and "hdr" count as absent, an empty header is not written.
    EXPECT_EQ(DiscoveryMessage::fromBytes(R"({"msg":"x","ver":null,"hdr":null,"body":{}})").toBytes(),
              minimal);
    EXPECT_EQ(DiscoveryMessage::fromBytes(R"({"msg":"x","hdr":{},"body":{}})").toBytes(), minimal);
    const DiscoveryMessage v2 = DiscoveryMessage::fromBytes(R"({"msg":"x","ver":2,"body":{"a":[1]}})");
    EXPECT_EQ(v2.ver(), 2);
    EXPECT_EQ(v2.toBytes(), QByteArray(R"({"msg":"x","ver":2,"body":{"a":[1]}})"));
    EXPECT_FALSE(v2.hasSignedLan());
}

TEST(DiscoveryMessage, EnvelopeErrorsInCheckOrder) {
    const struct {
        QByteArray bytes;
        const char* error;
    } cases[] = {
        {QByteArray("{\"msg\":\"d\xC3\x28\",\"body\":{}}"), "Discovery message is not valid UTF-8"},
        {QByteArray("{\"msg\":\"\xED\xA0\x80\",\"body\":{}}"),
         "Discovery message is not valid UTF-8"},  // a surrogate
        {R"([{"msg":"device"}])", "Discovery message must be a JSON object"},
        {R"("device")", "Discovery message must be a JSON object"},
        {R"({})", "Discovery message type is missing"},
        {R"({"msg":"","ver":"1","body":{}})", "Discovery message type is missing"},
        {R"({"msg":7,"body":{}})", "Discovery message type is missing"},
        {R"({"msg":"device","ver":"1","hdr":[],"body":1})", "Discovery message version is invalid"},
        {R"({"msg":"device","ver":1.0,"body":{}})", "Discovery message version is invalid"},
        {R"({"msg":"device","ver":18446744073709551615,"body":{}})", "Discovery message version is invalid"},
        {R"({"msg":"device","hdr":[],"body":1})", "Discovery message header is invalid"},
        {R"({"msg":"device","hdr":"x","body":{}})", "Discovery message header is invalid"},
        {R"({"msg":"device","hdr":{}})", "Discovery message body is missing"},
        {R"({"msg":"device","body":[]})", "Discovery message body is missing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatError([&] { DiscoveryMessage::fromBytes(c.bytes); }), QString::fromUtf8(c.error))
            << c.bytes.toStdString();
    }
    // Not JSON at all: the decoder's own text, still a format error.
    EXPECT_NE(formatError([] { DiscoveryMessage::fromBytes("{\"msg\":"); }), QStringLiteral("<no error>"));
    EXPECT_NE(formatError([] { DiscoveryMessage::fromBytes(""); }), QStringLiteral("<no error>"));
}

TEST(DiscoveryMessage, SignedAnnouncementErrorsInCheckOrder) {
    // Each case breaks one member of a valid datagram; the first failed check names it.
    const struct {
        std::function<void(Json&)> mutate;
        const char* error;
    } cases[] = {
        {[](Json& j) { j["msg"] = "other"; }, "Discovery message is not a device message"},
        {[](Json& j) { j.erase("hdr"); }, "Signed discovery nonce is missing"},
        {[](Json& j) { j["hdr"]["nonce"] = ""; }, "Signed discovery nonce is missing"},
        {[](Json& j) { j["hdr"]["sig"] = 5; }, "Signed discovery signature is missing"},
        {[](Json& j) { j["body"].erase("device"); }, "Signed discovery device is missing"},
        {[](Json& j) { j["body"]["lan"] = "x"; }, "Signed discovery LAN endpoint is missing"},
        {[](Json& j) { j["body"]["discovery"] = Json::array(); }, "Signed discovery lifetime is missing"},
        {[](Json& j) { j["body"]["device"].erase("id"); }, "Signed discovery device id is missing"},
        {[](Json& j) { j["body"]["device"]["name"] = ""; }, "Signed discovery device name is missing"},
        {[](Json& j) { j["body"]["device"]["platform"] = nullptr; }, "Signed discovery platform is missing"},
        {[](Json& j) { j["body"]["device"]["identity"] = 1; }, "Signed discovery identity is missing"},
        {[](Json& j) { j["body"]["lan"]["port"] = 0; }, "Signed discovery LAN port is invalid"},
        {[](Json& j) { j["body"]["lan"]["port"] = 65536; }, "Signed discovery LAN port is invalid"},
        {[](Json& j) { j["body"]["lan"]["port"] = "28073"; }, "Signed discovery LAN port is invalid"},
        {[](Json& j) { j["body"]["lan"]["port"] = 80.0; }, "Signed discovery LAN port is invalid"},
        {[](Json& j) { j["body"]["lan"]["port"] = -1; }, "Signed discovery LAN port is invalid"},
        {[](Json& j) { j["body"]["lan"]["ephemeral"] = ""; }, "Signed discovery ephemeral key is missing"},
        {[](Json& j) { j["body"]["discovery"]["timestamp"] = "1700000000"; },
         "Signed discovery timestamp is invalid"},
        {[](Json& j) { j["body"]["discovery"]["timestamp"] = std::numeric_limits<std::uint64_t>::max(); },
         "Signed discovery timestamp is invalid"},
        {[](Json& j) { j["body"]["discovery"]["ttl"] = 0; }, "Signed discovery ttl is invalid"},
        {[](Json& j) { j["body"]["discovery"]["ttl"] = -300; }, "Signed discovery ttl is invalid"},
        {[](Json& j) { j["body"]["discovery"].erase("ttl"); }, "Signed discovery ttl is invalid"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Json j = validDatagram();
        cases[i].mutate(j);
        const DiscoveryMessage m = DiscoveryMessage::fromJson(j);
        EXPECT_EQ(formatError([&] { m.signedLan(); }), QString::fromUtf8(cases[i].error)) << "case " << i;
    }
    // The bounds themselves are fine.
    for (int port : {1, 65535}) {
        Json j = validDatagram();
        j["body"]["lan"]["port"] = port;
        EXPECT_EQ(DiscoveryMessage::fromJson(j).signedLan().port, port);
    }
}

// An unsigned datagram must not make the receiver recurse once per level of
// its body: run on a small stack, a deep copy of the body would crash.
TEST(DiscoveryMessage, DeeplyNestedDatagramsAreRefusedBeforeTheBodyIsCopied) {
    const auto datagram = [](int levels) {  // levels of the whole datagram
        return "{\"msg\":\"x\",\"body\":{\"a\":" + test::nestedArrays(levels - 2) + "}}";
    };
    constexpr int kLargestDatagram = 64 * 1024;
    const QByteArray largest = datagram((kLargestDatagram - 30) / 2);
    ASSERT_LE(largest.size(), kLargestDatagram);
    const QString tooDeep = QStringLiteral("JSON is nested deeper than 32 levels");
    const struct {
        const char* what;
        QByteArray bytes;
        QString error;
    } cases[] = {
        {"32 levels", datagram(32), QStringLiteral("<no error>")},
        {"33 levels", datagram(33), tooDeep},
        {"10,000 levels", datagram(10'000), tooDeep},
        {"a whole datagram of levels", largest, tooDeep},
    };
    for (const auto& c : cases) {
        const QString error = test::onSmallStack<QString>([&] {
            return formatError([&] {
                const DiscoveryMessage m = DiscoveryMessage::fromBytes(c.bytes);
                EXPECT_EQ(m.toBytes(), c.bytes);
                EXPECT_FALSE(m.hasSignedLan());
            });
        });
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(DiscoveryMessage, HasSignedLanAndAskAreTypeChecks) {
    EXPECT_TRUE(goldenMessage().hasSignedLan());
    const std::function<void(Json&)> breaks[] = {
        [](Json& j) { j["msg"] = "devices"; },         [](Json& j) { j["hdr"]["nonce"] = 1; },
        [](Json& j) { j["hdr"].erase("sig"); },        [](Json& j) { j["body"]["lan"] = nullptr; },
        [](Json& j) { j["body"].erase("discovery"); },
    };
    for (size_t i = 0; i < std::size(breaks); ++i) {
        Json j = validDatagram();
        breaks[i](j);
        EXPECT_FALSE(DiscoveryMessage::fromJson(j).hasSignedLan()) << i;
    }
    // Only the boolean true asks.
    for (const Json& ask : {Json("true"), Json(1), Json(false), Json(nullptr)}) {
        Json j = validDatagram();
        j["hdr"]["ask"] = ask;
        EXPECT_FALSE(DiscoveryMessage::fromJson(j).asksForReply()) << ask.dump();
    }
}

TEST(DiscoveryMessage, SignatureCoversIdentityFieldsOnly) {
    const SignedLanDiscovery original = goldenMessage().signedLan();
    ASSERT_TRUE(verifies(original));
    const struct {
        const char* field;
        std::function<void(SignedLanDiscovery&)> change;
        bool stillValid;
    } cases[] = {
        {"port", [](SignedLanDiscovery& d) { d.port = 28074; }, true},
        {"timestamp", [](SignedLanDiscovery& d) { d.timestamp += 3600; }, true},
        {"ttl", [](SignedLanDiscovery& d) { d.ttl = 60; }, true},
        {"id", [](SignedLanDiscovery& d) { d.id += QLatin1Char('x'); }, false},
        {"name", [](SignedLanDiscovery& d) { d.name = QStringLiteral("Büro Süd"); }, false},
        {"platform", [](SignedLanDiscovery& d) { d.platform = QStringLiteral("windows"); }, false},
        {"identity", [](SignedLanDiscovery& d) { d.identity = identityOf(QByteArray(32, '\x07')); }, false},
        {"ephemeral", [](SignedLanDiscovery& d) { d.ephemeral = ephemeralOf(QByteArray(32, '\x07')); },
         false},
        {"nonce", [](SignedLanDiscovery& d) { d.nonce = newNonce(); }, false},
    };
    for (const auto& c : cases) {
        SignedLanDiscovery d = original;
        c.change(d);
        EXPECT_EQ(verifies(d), c.stillValid) << c.field;
    }
}

TEST(DiscoveryMessage, ExpiryBoundaryAndHostileLifetimes) {
    SignedLanDiscovery d = goldenMessage().signedLan();
    d.timestamp = 1'700'000'000;
    d.ttl = 300;
    EXPECT_FALSE(d.isExpired(1'700'000'300));  // valid in the very second it ends
    EXPECT_TRUE(d.isExpired(1'700'000'301));
    test::FakeClock clock(1'700'000'300'999);
    const DiscoveredDevice device{d, QStringLiteral("10.0.0.2")};
    EXPECT_FALSE(device.isExpired(clock));

    // A peer cannot keep itself listed forever with a huge ttl, nor overflow the sum.
    d.ttl = std::numeric_limits<qint64>::max();
    EXPECT_FALSE(d.isExpired(1'700'000'000 + kDiscoveryTtlCapSeconds));
    EXPECT_TRUE(d.isExpired(1'700'000'000 + kDiscoveryTtlCapSeconds + 1));
    d.timestamp = std::numeric_limits<qint64>::max() - 10;
    EXPECT_FALSE(d.isExpired(std::numeric_limits<qint64>::max()));
    d.timestamp = std::numeric_limits<qint64>::min();
    d.ttl = 1;
    EXPECT_TRUE(d.isExpired(0));
}

TEST(LocalDevice, TextFormAndStamp) {
    test::FakeClock clock(1'700'000'123'999);
    const LocalDevice local = LocalDevice::make(QStringLiteral("Office"), QStringLiteral("kovra-1"),
                                                QStringLiteral("key"), 28073, clock);
    EXPECT_EQ(local.timestamp, 1'700'000'123);
    EXPECT_EQ(local.ttl, 300);
    EXPECT_EQ(local.toString(), QStringLiteral("LocalDevice(Office, kovra-1, platform: linux, port: 28073)"));
}
