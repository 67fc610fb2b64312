#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "models/signed_device.h"
#include "models/signed_prekey.h"
#include "run_task.h"
#include "test_bytes.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using kovra::test::counting;
using kovra::test::runTask;

namespace {

// Fixed keys: Ed25519 seed 00..1f, X25519 private keys 20..3f and 40..5f.
const crypto::Ed25519KeyPair kIdentity = crypto::ed25519FromSeed(counting(0, 32));
const QString kIdentityKey = base64UrlNoPadding(kIdentity.publicKey);
const QString kEphemeralKey = base64UrlNoPadding(crypto::x25519FromPrivate(counting(32, 32)).publicKey);
const QString kPrekeyPublic = base64UrlNoPadding(crypto::x25519FromPrivate(counting(64, 32)).publicKey);

// Computed once and pinned: any change of bytes on the wire fails here.
constexpr char kGoldenIdentityKey[] = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";
constexpr char kGoldenDevicePayload[] =
    R"({"id":"kovra-AbCdEfGhIjKlMnOp","name":"Léa's \"Work\" PC","platform":"linux",)"
    R"("identity":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg",)"
    R"("wan_ephemeral":"NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ","nonce":"AAECAwQFBgcICQoLDA0ODw"})";
constexpr char kGoldenDeviceSignature[] =
    "wG4ode8IEscYQFs0ha7xCJrmxTe5_zyBne1u8-ZFop3l9WcEpTVuIW2GkOvBzXLqlXgj-etMiiMqMkCrg66ZBQ";
constexpr char kGoldenDeviceJson[] =
    R"({"hdr":{"nonce":"AAECAwQFBgcICQoLDA0ODw","sig":"wG4ode8IEscYQFs0ha7xCJrmxTe5_zyBne1u8-ZFop3l9WcEpTVuIW2GkOvBzXLqlXgj-etMiiMqMkCrg66ZBQ"},)"
    R"("body":{"device":{"id":"kovra-AbCdEfGhIjKlMnOp","name":"Léa's \"Work\" PC","platform":"linux",)"
    R"("identity":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg"},)"
    R"("wan":{"ephemeral":"NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ"},"discovery":{"ttl":3600}},)"
    R"("meta":{"locale":"pt-BR"}})";
// The x-kovra-actor value of that record: its compact JSON above, base64url
// without padding (computed outside this code base from the JSON text).
constexpr char kGoldenActorHeader[] =
    "eyJoZHIiOnsibm9uY2UiOiJBQUVDQXdRRkJnY0lDUW9MREEwT0R3Iiwic2lnIjoid0c0b2RlOElFc2NZUUZzMGhhN3hDSnJteFRl"
    "NV96eUJuZTF1OC1aRm9wM2w5V2NFcFRWdUlXMkdrT3ZCelhMcWxYZ2otZXRNaWlNcU1rQ3JnNjZaQlEifSwiYm9keSI6eyJkZXZp"
    "Y2UiOnsiaWQiOiJrb3ZyYS1BYkNkRWZHaElqS2xNbk9wIiwibmFtZSI6IkzDqWEncyBcIldvcmtcIiBQQyIsInBsYXRmb3JtIjoi"
    "bGludXgiLCJpZGVudGl0eSI6IkE2RUh2X1BPRUw0ZGNOMFk1MHZBbVdmazFqQ2JwUTFmSGR5R1pCSlZNYmcifSwid2FuIjp7ImVw"
    "aGVtZXJhbCI6Ik5ZQnkxalpZZ05HdTZqS2EzNUVoT0RoUjdTR2lqanQxNldYUTBzMFdZbFEifSwiZGlzY292ZXJ5Ijp7InR0bCI6"
    "MzYwMH19LCJtZXRhIjp7ImxvY2FsZSI6InB0LUJSIn19";
constexpr char kGoldenPrekeyPayload[] =
    R"({"id":"pk_AAECAwQFBgcICQoL","type":"x25519","publicKey":"eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo",)"
    R"("createdAt":1700000000000,"expiresAt":1707776000000})";
constexpr char kGoldenPrekeySignature[] =
    "Z-j2PV8P1YStQK0a327d8phlcj8UdMOVUDZRz2ApBxe0KhQ3GhawoW_5Mn7fLGw2EvolTKsOBN9gK_amCeErAw";

QString sign(const QString& payload) {
    return base64UrlNoPadding(crypto::ed25519Sign(kIdentity.seed, payload.toUtf8()));
}
bool verifies(const QString& payload, const QString& sig) {
    return crypto::ed25519Verify(kIdentity.publicKey, payload.toUtf8(), base64UrlNoPaddingDecode(sig));
}

SignedDeviceEnvelope goldenDevice() {
    SignedDeviceEnvelope e;
    e.nonce = base64UrlNoPadding(counting(0, 16));
    e.id = QStringLiteral("kovra-AbCdEfGhIjKlMnOp");
    e.name = QStringLiteral("L\u00e9a's \"Work\" PC");
    e.platform = QStringLiteral("linux");
    e.identity = kIdentityKey;
    e.ephemeral = kEphemeralKey;
    e.ttl = 3600;
    e.locale = QStringLiteral("pt-BR");
    e.sig = sign(e.signaturePayload());
    return e;
}

TEST(SignedDevice, GoldenPayloadSignatureAndJsonAreFixed) {
    ASSERT_EQ(kIdentityKey, QLatin1String(kGoldenIdentityKey));
    const SignedDeviceEnvelope e = goldenDevice();
    EXPECT_EQ(e.signaturePayload(), QString::fromUtf8(kGoldenDevicePayload));
    EXPECT_EQ(e.sig, QLatin1String(kGoldenDeviceSignature));
    EXPECT_EQ(toJsonBytes(e.toJson()), QByteArray(kGoldenDeviceJson));
    EXPECT_EQ(e.actorHeader(), QLatin1String(kGoldenActorHeader));
    EXPECT_EQ(signedWanDevicePayload(e.id, e.identity, e.name, e.nonce, e.platform, e.ephemeral),
              e.signaturePayload());
}

TEST(SignedDevice, SignedRecordVerifiesAfterJsonAndActorHeaderRoundTripsAndTamperingFails) {
    const SignedDeviceEnvelope e = goldenDevice();

    const SignedDeviceEnvelope parsed = SignedDeviceEnvelope::fromJson(parseJson(toJsonBytes(e.toJson())));
    EXPECT_EQ(parsed, e);
    EXPECT_TRUE(verifies(parsed.signaturePayload(), parsed.sig));

    const QString header = e.actorHeader();
    EXPECT_FALSE(header.contains(QLatin1Char('=')));
    EXPECT_EQ(base64UrlNoPaddingDecode(header), QByteArray(kGoldenDeviceJson));
    const SignedDeviceEnvelope fromHeader = SignedDeviceEnvelope::fromActorHeader(header);
    EXPECT_EQ(fromHeader, e);
    EXPECT_TRUE(verifies(fromHeader.signaturePayload(), fromHeader.sig));

    // One changed byte of a signed field breaks the signature.
    QByteArray json = toJsonBytes(e.toJson());
    json.replace("Work", "Work!");
    EXPECT_FALSE(verifies(SignedDeviceEnvelope::fromJson(parseJson(json)).signaturePayload(), e.sig));

    // ttl and locale are outside the signature; absent or empty, their members go.
    SignedDeviceEnvelope bare = e;
    bare.ttl.reset();
    bare.locale = QString();
    EXPECT_EQ(bare.signaturePayload(), e.signaturePayload());
    const Json bareJson = bare.toJson();
    EXPECT_FALSE(bareJson.contains("meta"));
    EXPECT_FALSE(bareJson["body"].contains("discovery"));
    const SignedDeviceEnvelope bareParsed = SignedDeviceEnvelope::fromJson(bareJson);
    EXPECT_EQ(bareParsed.ttl, std::nullopt);
    EXPECT_EQ(bareParsed.locale, std::nullopt);
}

TEST(SignedDevice, ActorHeaderIsUrlSafeBase64WithoutPadding) {
    // Computed outside this code base: records whose JSON leaves one and two
    // bytes over a multiple of three, with bytes that map to "-" and "_".
    const struct {
        const char* name;
        const char* header;
    } cases[] = {
        {"\u00e9?\u00e9~\u00e9",
         "eyJoZHIiOnsibm9uY2UiOiJuIiwic2lnIjoicyJ9LCJib2R5Ijp7ImRldmljZSI6eyJpZCI6ImtvdnJhLXgiLCJuYW1lIjoiw6k"
         "_"
         "w6l-w6kiLCJwbGF0Zm9ybSI6ImxpbnV4IiwiaWRlbnRpdHkiOiJrIn0sIndhbiI6eyJlcGhlbWVyYWwiOiJlIn19fQ"},
        {"\u00e9?\u00e9~",
         "eyJoZHIiOnsibm9uY2UiOiJuIiwic2lnIjoicyJ9LCJib2R5Ijp7ImRldmljZSI6eyJpZCI6ImtvdnJhLXgiLCJuYW1lIjoiw6k"
         "_"
         "w6l-IiwicGxhdGZvcm0iOiJsaW51eCIsImlkZW50aXR5IjoiayJ9LCJ3YW4iOnsiZXBoZW1lcmFsIjoiZSJ9fX0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedDeviceEnvelope e;
        e.nonce = QStringLiteral("n");
        e.sig = QStringLiteral("s");
        e.id = QStringLiteral("kovra-x");
        e.name = QString::fromUtf8(c.name);
        e.platform = QStringLiteral("linux");
        e.identity = QStringLiteral("k");
        e.ephemeral = QStringLiteral("e");
        EXPECT_EQ(e.actorHeader(), QLatin1String(c.header));
        EXPECT_EQ(SignedDeviceEnvelope::fromActorHeader(QLatin1String(c.header)), e);
    }
}

TEST(SignedDevice, ParseChecksRunInOrderWithExactTexts) {
    const Json valid = goldenDevice().toJson();
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* what;
        Edit edit;
        const char* error;  // null: parses
    } cases[] = {
        {"no hdr", [](Json& j) { j.erase("hdr"); }, "Signed device hdr is missing"},
        {"hdr a text, body missing too",
         [](Json& j) {
             j["hdr"] = "x";
             j.erase("body");
         },
         "Signed device hdr is missing"},
        {"no body", [](Json& j) { j.erase("body"); }, "Signed device body is missing"},
        {"device an array", [](Json& j) { j["body"]["device"] = Json::array(); },
         "Signed device device is missing"},
        {"no wan, ttl bad",
         [](Json& j) {
             j["body"].erase("wan");
             j["body"]["discovery"]["ttl"] = "1";
         },
         "Signed device wan is missing"},
        {"ttl a text", [](Json& j) { j["body"]["discovery"]["ttl"] = "3600"; },
         "Signed device ttl is invalid"},
        {"ttl a fraction, nonce gone",
         [](Json& j) {
             j["body"]["discovery"]["ttl"] = 1.5;
             j["hdr"].erase("nonce");
         },
         "Signed device ttl is invalid"},
        {"ttl null", [](Json& j) { j["body"]["discovery"]["ttl"] = nullptr; }, nullptr},
        {"discovery a text", [](Json& j) { j["body"]["discovery"] = "x"; }, nullptr},
        {"nonce empty, id gone",
         [](Json& j) {
             j["hdr"]["nonce"] = "";
             j["body"]["device"].erase("id");
         },
         "Signed device nonce is missing"},
        {"sig a number", [](Json& j) { j["hdr"]["sig"] = 5; }, "Signed device sig is missing"},
        {"id gone", [](Json& j) { j["body"]["device"].erase("id"); }, "Signed device id is missing"},
        {"name empty", [](Json& j) { j["body"]["device"]["name"] = ""; }, "Signed device name is missing"},
        {"platform null", [](Json& j) { j["body"]["device"]["platform"] = nullptr; },
         "Signed device platform is missing"},
        {"identity gone", [](Json& j) { j["body"]["device"].erase("identity"); },
         "Signed device identity is missing"},
        {"ephemeral gone, locale bad",
         [](Json& j) {
             j["body"]["wan"].erase("ephemeral");
             j["meta"]["locale"] = "";
         },
         "Signed device ephemeral is missing"},
        {"locale empty", [](Json& j) { j["meta"]["locale"] = ""; }, "Signed device locale is invalid"},
        {"locale a number", [](Json& j) { j["meta"]["locale"] = 7; }, "Signed device locale is invalid"},
        {"locale null", [](Json& j) { j["meta"]["locale"] = nullptr; }, nullptr},
        {"meta a text", [](Json& j) { j["meta"] = "pt-BR"; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = valid;
        c.edit(j);
        if (!c.error) {
            EXPECT_NO_THROW(SignedDeviceEnvelope::fromJson(j));
            continue;
        }
        try {
            SignedDeviceEnvelope::fromJson(j);
            ADD_FAILURE() << "parsed";
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), QLatin1String(c.error));
        }
    }

    try {
        SignedDeviceEnvelope::fromActorHeader(base64UrlNoPadding("[1,2]"));
        ADD_FAILURE() << "parsed";
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Signed device envelope must be an object"));
    }
    EXPECT_THROW(SignedDeviceEnvelope::fromActorHeader(QStringLiteral("not base64!")), FormatException);
    EXPECT_THROW(SignedDeviceEnvelope::fromActorHeader(base64UrlNoPadding("{oops")), FormatException);
}

SignedPrekey goldenPrekey() {
    SignedPrekey p;
    p.id = QStringLiteral("pk_") + base64UrlNoPadding(counting(0, 12));
    p.type = QStringLiteral("x25519");
    p.publicKey = kPrekeyPublic;
    p.createdAt = 1'700'000'000'000;
    p.expiresAt = p.createdAt + 7'776'000'000;
    p.signature = sign(signedPrekeyPayload(p.createdAt, p.expiresAt, p.id, p.publicKey, p.type));
    return p;
}

TEST(SignedPrekeyRecord, GoldenPayloadAndSignatureAreFixedAndVerify) {
    const SignedPrekey p = goldenPrekey();
    EXPECT_EQ(signedPrekeyPayload(p.createdAt, p.expiresAt, p.id, p.publicKey, p.type),
              QLatin1String(kGoldenPrekeyPayload));
    EXPECT_EQ(p.signature, QLatin1String(kGoldenPrekeySignature));
    EXPECT_TRUE(runTask(p.verify(kIdentityKey)));

    const SignedPrekey parsed = SignedPrekey::fromJson(parseJson(toJsonBytes(p.toJson())));
    EXPECT_EQ(parsed, p);
    EXPECT_EQ(toJsonBytes(p.toJson()),
              QByteArray(R"({"id":"pk_AAECAwQFBgcICQoL","type":"x25519","publicKey":")") +
                  kPrekeyPublic.toLatin1() +
                  R"(","createdAt":1700000000000,"expiresAt":1707776000000,"signature":")" +
                  QByteArray(kGoldenPrekeySignature) + "\"}");
}

TEST(SignedPrekeyRecord, VerifyIsFalseForAlteredOrUndecodableValues) {
    const SignedPrekey p = goldenPrekey();
    SignedPrekey altered = p;
    altered.createdAt += 1;
    SignedPrekey badSignature = p;
    badSignature.signature[3] = QLatin1Char('*');
    SignedPrekey shortSignature = p;
    shortSignature.signature.chop(4);
    EXPECT_FALSE(runTask(altered.verify(kIdentityKey)));
    EXPECT_FALSE(runTask(badSignature.verify(kIdentityKey)));
    EXPECT_FALSE(runTask(shortSignature.verify(kIdentityKey)));
    EXPECT_FALSE(runTask(p.verify(QStringLiteral("key*"))));
    EXPECT_FALSE(runTask(p.verify(base64UrlNoPadding(crypto::ed25519Generate().publicKey))));
}

TEST(SignedPrekeyRecord, FromJsonRaisesTypeErrorForMissingOrWronglyTypedMembers) {
    const Json valid = goldenPrekey().toJson();
    using Edit = std::function<void(Json&)>;
    const std::pair<const char*, Edit> cases[] = {
        {"id missing", [](Json& j) { j.erase("id"); }},
        {"type a number", [](Json& j) { j["type"] = 1; }},
        {"publicKey null", [](Json& j) { j["publicKey"] = nullptr; }},
        {"createdAt a text", [](Json& j) { j["createdAt"] = "1700000000000"; }},
        {"createdAt a fraction", [](Json& j) { j["createdAt"] = 1.5; }},
        {"expiresAt beyond 64 bits", [](Json& j) { j["expiresAt"] = std::uint64_t(1) << 63; }},
        {"signature missing", [](Json& j) { j.erase("signature"); }},
        {"not an object", [](Json& j) { j = Json::array(); }},
    };
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        Json j = valid;
        edit(j);
        EXPECT_THROW(SignedPrekey::fromJson(j), TypeError);
    }
}

}  // namespace
