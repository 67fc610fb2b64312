// Envelopes and control messages built against the cloud stand-in: the
// recipients' prekeys are published and fetched over HTTP, each device has
// its own identity service and key store.
#include <gtest/gtest.h>

#include <QDateTime>
#include <memory>
#include <nlohmann/json.hpp>

#include "cloud_emulator/cloud_emulator.h"
#include "envelope_test_random.h"
#include "fake_clock.h"
#include "fake_secure_key_store.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/envelope_send.h"
#include "services/device/identity_service.h"
#include "services/groups/control_message.h"
#include "test_bytes.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using namespace kovra::identity_keys;
using test::counting;
using test::FakeClock;
using test::FakeSecureKeyStore;
using test::runTask;
using test::scriptedRandom;

namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// One installation: its identity over an in-memory store, and the signed
// record its cloud calls carry.
struct Peer {
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    std::unique_ptr<IdentityService> identity;

    static std::unique_ptr<Peer> load(const Clock& clock, std::map<QString, QString> entries = {}) {
        auto peer = std::make_unique<Peer>();
        peer->store->entries() = std::move(entries);
        peer->identity = runTask(IdentityService::load(peer->store, clock));
        return peer;
    }

    EnvelopeRecipientRef ref() const { return {identity->deviceId(), identity->identityPublicKey()}; }

    ActorProvider actor() {
        return [self = identity.get()](bool) -> QCoro::Task<SignedDeviceEnvelope> {
            SignedDeviceEnvelope r;
            r.nonce = newNonce();
            r.id = self->deviceId();
            r.name = QStringLiteral("Test device");
            r.platform = QStringLiteral("linux");
            r.identity = self->identityPublicKey();
            r.ephemeral = self->ephemeralPublicKey();
            r.ttl = 3600;
            auto signing = self->signPayload(r.signaturePayload());
            r.sig = co_await std::move(signing);
            co_return r;
        };
    }

    // A prekey signed by this device, with the times given.
    SignedPrekey signedPrekey(const QString& id, const QByteArray& publicKey, qint64 createdAt,
                              qint64 expiresAt) {
        SignedPrekey p{id, QStringLiteral("x25519"), base64UrlNoPadding(publicKey), createdAt, expiresAt, {}};
        p.signature = runTask(
            identity->signPayload(signedPrekeyPayload(createdAt, expiresAt, p.id, p.publicKey, p.type)));
        return p;
    }
};

QString outcome(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return QStringLiteral("opened");
}

QString notAddressed(const QString& deviceId) {
    return QStringLiteral("EnvelopeRecipientException(%1): no envelope addressed to this device")
        .arg(deviceId);
}

class EnvelopesAgainstStandIn : public ::testing::Test {
protected:
    EnvelopesAgainstStandIn() {
        EXPECT_TRUE(host.isListening());
        for (Peer* p : {alice.get(), bob.get(), carol.get(), dave.get()}) {
            runTask(api->registerDevice(p->actor()));
        }
        for (Peer* p : {bob.get(), carol.get(), dave.get()}) {
            publishCurrentPrekey(*p);
        }
    }

    SignedPrekey publishCurrentPrekey(Peer& peer) {
        const SignedPrekey prekey = runTask(peer.identity->currentSignedPrekey());
        runTask(api->publishPrekey(peer.actor(), prekey));
        return prekey;
    }

    emu::CloudEmulatorThread host;
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<Peer> alice = Peer::load(Clock::system()), bob = Peer::load(Clock::system()),
                          carol = Peer::load(Clock::system()), dave = Peer::load(Clock::system());
};

}  // namespace

TEST_F(EnvelopesAgainstStandIn, OneContentKeyIsWrappedForEveryRecipientInOrderAndOnlyThemOpenIt) {
    const EnvelopeContent content =
        runTask(buildEnvelopeContent(*api, *alice->identity, {bob->ref(), carol->ref(), dave->ref()}));
    EXPECT_EQ(content.contentKey.size(), 32);

    const CloudTransferEncryption& e = content.encryption;
    EXPECT_EQ(e.mode, QStringLiteral("kovra-envelope-v1"));
    EXPECT_EQ(e.senderEphemeral, alice->identity->ephemeralPublicKey());
    EXPECT_EQ(e.senderIdentityKey, alice->identity->identityPublicKey());
    EXPECT_EQ(e.receiverEphemeral, std::nullopt);
    EXPECT_EQ(e.manifestSignature, std::nullopt);
    ASSERT_EQ(e.recipients.size(), 3);
    const Peer* order[] = {bob.get(), carol.get(), dave.get()};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Peer& p = *order[i];
        EXPECT_EQ(e.recipients[i].deviceId, p.identity->deviceId());
        EXPECT_EQ(e.recipients[i].identityKey, p.identity->identityPublicKey());
        EXPECT_EQ(e.recipients[i].prekeyId, runTask(p.identity->currentSignedPrekey()).id);
        // What the receiver reads back from the wire opens to the same key.
        const auto wire = CloudTransferEncryption::fromJson(parseJsonObject(toJsonBytes(e.toJson())));
        EXPECT_EQ(runTask(openEnvelopeContentKey(wire, *p.identity)), content.contentKey);
    }
    EXPECT_EQ(outcome([&] { runTask(openEnvelopeContentKey(e, *alice->identity)); }),
              notAddressed(alice->identity->deviceId()));
}

// The first recipient that cannot be used stops the build with its reason.
TEST_F(EnvelopesAgainstStandIn, ARecipientWithoutAUsablePrekeyStopsTheBuild) {
    // Dave's published prekey is replaced by one that expires in an hour.
    const qint64 shortExpiry = nowMs() + 3600'000;
    runTask(api->publishPrekey(
        dave->actor(), dave->signedPrekey(QStringLiteral("pk_short"), crypto::x25519Generate().publicKey,
                                          nowMs(), shortExpiry)));
    // Alice is registered but has never published a prekey.
    const std::unique_ptr<Peer> sender = Peer::load(Clock::system());
    const EnvelopeRecipientRef stranger{QStringLiteral("kovra-unknown-device"),
                                        bob->identity->identityPublicKey()};
    const EnvelopeRecipientRef bobClaimingCarol{bob->identity->deviceId(),
                                                carol->identity->identityPublicKey()};

    struct Case {
        const char* name;
        QList<EnvelopeRecipientRef> recipients;
        qint64 clockMs;
        QString expected;
    };
    const qint64 now = nowMs();
    const Case cases[] = {
        {"registered without a prekey",
         {bob->ref(), alice->ref(), carol->ref()},
         now,
         QStringLiteral("EnvelopeRecipientException(%1): no published prekey")
             .arg(alice->identity->deviceId())},
        {"unknown device",
         {stranger, bob->ref()},
         now,
         QStringLiteral("EnvelopeRecipientException(kovra-unknown-device): no published prekey")},
        {"prekey signed by another identity",
         {carol->ref(), bobClaimingCarol},
         now,
         QStringLiteral("EnvelopeRecipientException(%1): prekey signature does not match expected identity")
             .arg(bob->identity->deviceId())},
        {"prekey expired by this device's clock",
         {bob->ref(), dave->ref()},
         shortExpiry,
         QStringLiteral("EnvelopeRecipientException(%1): no published prekey")
             .arg(dave->identity->deviceId())},
        {"prekey a millisecond before expiry",
         {bob->ref(), dave->ref()},
         shortExpiry - 1,
         QStringLiteral("built")},
        {"the first failure is the one raised",
         {alice->ref(), stranger},
         now,
         QStringLiteral("EnvelopeRecipientException(%1): no published prekey")
             .arg(alice->identity->deviceId())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeClock clock(c.clockMs);
        const QString result = outcome([&] {
            runTask(buildEnvelopeContent(*api, *sender->identity, c.recipients, EnvelopeCrypto(), clock));
        });
        EXPECT_EQ(result == QStringLiteral("opened") ? QStringLiteral("built") : result, c.expected);
    }
}

TEST_F(EnvelopesAgainstStandIn, ATransportFailureIsNotMistakenForAMissingPrekey) {
    // A loopback port nobody listens on: the refusal must reach the caller as it is.
    CloudApiService unreachable(
        QUrl(QStringLiteral("http://127.0.0.1:1")), [] { return QStringLiteral("en"); },
        cloudUserAgent(QStringLiteral("9.9")));
    try {
        runTask(buildEnvelopeContent(unreachable, *alice->identity, {bob->ref()}));
        ADD_FAILURE() << "built without a server";
    } catch (const EnvelopeRecipientException& e) {
        ADD_FAILURE() << "reported as a recipient fault: " << e.what();
    } catch (const KovraException&) {
    }
}

// Golden vector: fixed identities, ephemeral key, prekey, content key and
// nonces give these exact bytes (computed once with Python's cryptography
// package); and every field of the result, altered, gives its own failure.
TEST_F(EnvelopesAgainstStandIn, AControlMessageHasFixedBytesAndEveryAlteredFieldFails) {
    const crypto::X25519KeyPair ephemeral = crypto::x25519FromPrivate(counting(0x01, 32));
    const crypto::X25519KeyPair prekey = crypto::x25519FromPrivate(counting(0x21, 32));
    const auto seedEntries = [](const char* deviceId, int seedFrom) {
        const auto identityKeys = crypto::ed25519FromSeed(counting(seedFrom, 32));
        return std::map<QString, QString>{
            {QString::fromLatin1(kDeviceId), QString::fromLatin1(deviceId)},
            {QString::fromLatin1(kIdentityPublicKey), base64UrlNoPadding(identityKeys.publicKey)},
            {QString::fromLatin1(kIdentityPrivateKey), base64UrlNoPadding(identityKeys.seed)},
        };
    };
    auto senderEntries = seedEntries("kovra-sender", 0xC0);
    senderEntries[QString::fromLatin1(kEphemeralPublicKey)] = base64UrlNoPadding(ephemeral.publicKey);
    senderEntries[QString::fromLatin1(kEphemeralPrivateKey)] = base64UrlNoPadding(ephemeral.privateKey);
    senderEntries[QString::fromLatin1(kEphemeralCreatedAt)] = QString::number(nowMs());
    auto recipientEntries = seedEntries("kovra-recipient", 0xE0);
    recipientEntries[QString::fromLatin1(kPrekeyPrivatePrefix) + QStringLiteral("pk_golden")] =
        QString::fromUtf8(toJsonBytes(Json{{"priv", utf8(base64UrlNoPadding(prekey.privateKey))},
                                           {"pub", utf8(base64UrlNoPadding(prekey.publicKey))}}));
    const auto sender = Peer::load(Clock::system(), senderEntries);
    const auto recipient = Peer::load(Clock::system(), recipientEntries);
    runTask(api->registerDevice(recipient->actor()));
    runTask(api->publishPrekey(recipient->actor(),
                               recipient->signedPrekey(QStringLiteral("pk_golden"), prekey.publicKey,
                                                       1'800'000'000'000, 4'102'444'800'000)));

    const EnvelopeCrypto fixed(scriptedRandom({counting(0xA0, 32), counting(0x10, 12), counting(0x80, 12)}));
    const QByteArray payload = R"({"type":"invite"})";
    const EncryptedControlMessage message =
        runTask(sealControlMessage(*api, *sender->identity, payload, recipient->ref(), fixed));
    const QByteArray expected =
        R"({"encryption":{"mode":"kovra-envelope-v1","senderEphemeral":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw",)"
        R"("senderIdentityKey":"3eO8zsfzpmoRFfRdcg9NwTXDrnxOItyjj9se_WpJX_g","recipients":[{"deviceId":"kovra-recipient",)"
        R"("identityKey":"E9mQinCSWZLtVGAH0n9Q2mi6chfvYqw8ynhFKf8QRxw","prekeyId":"pk_golden","encryptedContentKey":)"
        R"("EBESExQVFhcYGRobbStuHL4mNMScveJUy0XZjcC3LuIKbDkWRGiuJUrtZHsvBjyyuNDAtemVsX5iG1CO"}]},)"
        R"("body":"gIGCg4SFhoeIiYqLHPW1ezhIhycWN2mZ42pEkRyLLXwdfURrC6X4dHo-ibI6"})";
    ASSERT_EQ(toJsonBytes(message.toJson()), expected);
    EXPECT_EQ(EncryptedControlMessage::fromJson(parseJsonObject(expected)), message);
    EXPECT_EQ(runTask(openControlMessage(*recipient->identity, message)), payload);

    const auto flipByte = [](const QString& text, qsizetype at) {
        QByteArray bytes = base64UrlNoPaddingDecode(text);
        bytes[at] = char(bytes[at] ^ 0x01);
        return base64UrlNoPadding(bytes);
    };
    const QString authFailed = QStringLiteral("AES-GCM authentication failed");
    struct Case {
        const char* name;
        std::function<void(EncryptedControlMessage&)> alter;
        QString expected;
    };
    const Case cases[] = {
        {"body nonce", [&](auto& m) { m.body = flipByte(m.body, 0); }, authFailed},
        {"body ciphertext", [&](auto& m) { m.body = flipByte(m.body, 12); }, authFailed},
        {"body tag", [&](auto& m) { m.body = flipByte(m.body, 12 + payload.size()); }, authFailed},
        {"body cut to nonce and tag",
         [&](auto& m) { m.body = base64UrlNoPadding(base64UrlNoPaddingDecode(m.body).left(28)); },
         authFailed},
        {"wrapped key nonce",
         [&](auto& m) {
             auto& r = m.encryption.recipients[0];
             r.encryptedContentKey = flipByte(r.encryptedContentKey, 4);
         },
         authFailed},
        {"wrapped key",
         [&](auto& m) {
             auto& r = m.encryption.recipients[0];
             r.encryptedContentKey = flipByte(r.encryptedContentKey, 20);
         },
         authFailed},
        {"wrapped key tag",
         [&](auto& m) {
             auto& r = m.encryption.recipients[0];
             r.encryptedContentKey = flipByte(r.encryptedContentKey, 59);
         },
         authFailed},
        {"sender ephemeral",
         [&](auto& m) {
             m.encryption.senderEphemeral = base64UrlNoPadding(crypto::x25519Generate().publicKey);
         },
         authFailed},
        {"recipient device id",
         [&](auto& m) { m.encryption.recipients[0].deviceId = QStringLiteral("kovra-other"); },
         notAddressed(QStringLiteral("kovra-recipient"))},
        {"prekey id", [&](auto& m) { m.encryption.recipients[0].prekeyId = QStringLiteral("pk_other"); },
         QStringLiteral("EnvelopeRecipientException(kovra-recipient): prekey pk_other private key is no "
                        "longer available")},
        // Nothing binds who claims to have sent it, or the identity the
        // sender expected: these open, which is why callers never trust them.
        {"sender identity key",
         [&](auto& m) { m.encryption.senderIdentityKey = carol->identity->identityPublicKey(); },
         QStringLiteral("opened")},
        {"recipient identity key",
         [&](auto& m) { m.encryption.recipients[0].identityKey = carol->identity->identityPublicKey(); },
         QStringLiteral("opened")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedControlMessage altered = message;
        c.alter(altered);
        ASSERT_NE(altered, message);
        EXPECT_EQ(outcome([&] { runTask(openControlMessage(*recipient->identity, altered)); }), c.expected);
    }
}

TEST_F(EnvelopesAgainstStandIn, AControlMessageIsForItsRecipientOnlyAndMayBeEmpty) {
    const EncryptedControlMessage empty = runTask(sealControlMessage(*api, *alice->identity, {}, bob->ref()));
    EXPECT_EQ(empty.body.size(), 38);
    ASSERT_EQ(empty.encryption.recipients.size(), 1);
    EXPECT_EQ(runTask(openControlMessage(*bob->identity, empty)), QByteArray());
    EXPECT_EQ(outcome([&] { runTask(openControlMessage(*carol->identity, empty)); }),
              notAddressed(carol->identity->deviceId()));

    const QByteArray payload = "decline";
    const EncryptedControlMessage first =
        runTask(sealControlMessage(*api, *alice->identity, payload, bob->ref()));
    const EncryptedControlMessage second =
        runTask(sealControlMessage(*api, *alice->identity, payload, bob->ref()));
    EXPECT_NE(first.body, second.body);
    EXPECT_NE(first.encryption.recipients[0].encryptedContentKey,
              second.encryption.recipients[0].encryptedContentKey);

    EXPECT_EQ(outcome([&] { runTask(sealControlMessage(*api, *alice->identity, payload, alice->ref())); }),
              QStringLiteral("EnvelopeRecipientException(%1): no published prekey")
                  .arg(alice->identity->deviceId()));
}

// The recipient renews its prekey every 84 days; it keeps the last seven
// private keys, so a message stays readable through six renewals.
TEST_F(EnvelopesAgainstStandIn, AMessageOpensUntilItsPrekeyLeavesTheRecipientsHistory) {
    FakeClock clock(nowMs());
    const auto erin = Peer::load(clock);
    runTask(api->registerDevice(erin->actor()));
    const SignedPrekey first = publishCurrentPrekey(*erin);
    const QByteArray payload = "invitation";
    const EncryptedControlMessage message =
        runTask(sealControlMessage(*api, *alice->identity, payload, erin->ref()));
    ASSERT_EQ(message.encryption.recipients[0].prekeyId, first.id);

    QString latest = first.id;
    for (int renewal = 1; renewal <= kPrekeyHistoryLimit; ++renewal) {
        SCOPED_TRACE(renewal);
        clock.advance(84 * kDayMs);
        const SignedPrekey renewed = runTask(erin->identity->currentSignedPrekey());
        ASSERT_NE(renewed.id, latest);
        latest = renewed.id;
        const QString expected =
            renewal < kPrekeyHistoryLimit
                ? QStringLiteral("opened")
                : QStringLiteral(
                      "EnvelopeRecipientException(%1): prekey %2 private key is no longer available")
                      .arg(erin->identity->deviceId(), first.id);
        EXPECT_EQ(outcome([&] { EXPECT_EQ(runTask(openControlMessage(*erin->identity, message)), payload); }),
                  expected);
    }
}
