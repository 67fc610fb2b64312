#include <gtest/gtest.h>
#include <QRegularExpression>
#include <QSet>
#include <nlohmann/json.hpp>

#include <memory>

#include "fake_clock.h"
#include "fake_secure_key_store.h"
#include "log_capture.h"
#include "run_task.h"
#include "services/device/identity_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using namespace kovra::identity_keys;
using kovra::test::FakeClock;
using kovra::test::FakeSecureKeyStore;
using kovra::test::LogCapture;
using kovra::test::runTask;

namespace {

constexpr qint64 kHour = 3'600'000;
constexpr qint64 kDay = 24 * kHour;

QString k(const char* name) {
    return QString::fromLatin1(name);
}
QString k(const char* prefix, const QString& suffix) {
    return QString::fromLatin1(prefix) + suffix;
}

class IdentityServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<IdentityService> load() { return runTask(IdentityService::load(store, clock)); }

    QStringList storedList(const char* name) {
        QStringList out;
        const auto text = store->value(k(name));
        if (text) {
            for (const auto& item : parseJson(text->toUtf8())) {
                out.append(jsonText(item));
            }
        }
        return out;
    }

    // The secret a peer computes with its own key against ours.
    static QByteArray peerSide(const crypto::X25519KeyPair& peer, const QString& ownPublic) {
        return crypto::x25519SharedSecret(peer.privateKey, base64UrlNoPaddingDecode(ownPublic));
    }

    LogCapture log;  // the ring holds this test's lines only
    FakeClock clock;
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
};

TEST_F(IdentityServiceTest, FirstStartCreatesDeviceIdentityAndEphemeralKeysAndReloadsThemUnchanged) {
    auto service = load();

    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^kovra-[A-Za-z0-9]{16}$")).match(service->deviceId()).hasMatch())
        << service->deviceId().toStdString();
    EXPECT_EQ(store->value(k(kDeviceId)), service->deviceId());
    const auto seed = base64UrlNoPaddingDecode(*store->value(k(kIdentityPrivateKey)));
    EXPECT_EQ(base64UrlNoPadding(crypto::ed25519FromSeed(seed).publicKey), service->identityPublicKey());
    EXPECT_EQ(store->value(k(kIdentityPublicKey)), service->identityPublicKey());

    const auto& pair = service->ephemeralKeyPair();
    EXPECT_EQ(base64UrlNoPadding(pair.publicKey), service->ephemeralPublicKey());
    EXPECT_EQ(crypto::x25519FromPrivate(pair.privateKey).publicKey, pair.publicKey);
    EXPECT_EQ(store->value(k(kEphemeralPublicKey)), service->ephemeralPublicKey());
    EXPECT_EQ(store->value(k(kEphemeralPrivateKey)), base64UrlNoPadding(pair.privateKey));
    EXPECT_EQ(store->value(k(kEphemeralPrivateKeyPrefix, service->ephemeralPublicKey())),
              base64UrlNoPadding(pair.privateKey));
    EXPECT_EQ(store->value(k(kEphemeralCreatedAt)), QString::number(clock.nowMs()));
    EXPECT_FALSE(store->contains(k(kEphemeralHistory)));

    // Both derivations are the raw X25519 secret the peer computes too.
    const auto peer = crypto::x25519Generate();
    const QString peerPublic = base64UrlNoPadding(peer.publicKey);
    const QByteArray expected = peerSide(peer, service->ephemeralPublicKey());
    EXPECT_EQ(runTask(service->deriveLanSharedSecret(peerPublic)), expected);
    EXPECT_EQ(runTask(service->deriveWanSharedSecret(peerPublic)), expected);
    EXPECT_EQ(runTask(service->deriveWanSharedSecretForReceiver(service->ephemeralPublicKey(), peerPublic)),
              expected);
    EXPECT_THROW(runTask(service->deriveWanSharedSecret(QStringLiteral("not*base64"))), FormatException);

    clock.advance(kHour);
    auto again = load();
    EXPECT_EQ(again->deviceId(), service->deviceId());
    EXPECT_EQ(again->identityPublicKey(), service->identityPublicKey());
    EXPECT_EQ(again->ephemeralPublicKey(), service->ephemeralPublicKey());
}

// The order matters after a crash: each half is written before anything
// that names it, and the creation time last.
TEST_F(IdentityServiceTest, EntriesAreWrittenInTheirFixedOrder) {
    const auto first = load();
    const QString firstPublic = first->ephemeralPublicKey();
    EXPECT_EQ(store->writes(),
              (QStringList{k(kDeviceId), k(kIdentityPublicKey), k(kIdentityPrivateKey),
                           k(kEphemeralPublicKey), k(kEphemeralPrivateKey), k(kEphemeralCreatedAt),
                           k(kEphemeralPrivateKeyPrefix, firstPublic)}));

    store->clearLog();
    clock.advance(47 * kHour);
    load();
    EXPECT_EQ(store->writes(), QStringList{k(kEphemeralPrivateKeyPrefix, firstPublic)});

    store->clearLog();
    clock.advance(kHour);
    const auto rotated = load();
    EXPECT_EQ(store->writes(),
              (QStringList{k(kEphemeralPrivateKeyPrefix, firstPublic), k(kEphemeralHistory),
                           k(kEphemeralPublicKey), k(kEphemeralPrivateKey), k(kEphemeralCreatedAt),
                           k(kEphemeralPrivateKeyPrefix, rotated->ephemeralPublicKey())}));

    store->clearLog();
    const SignedPrekey prekey = runTask(rotated->currentSignedPrekey());
    EXPECT_EQ(store->writes(),
              (QStringList{k(kPrekeyPrivatePrefix, prekey.id), k(kCurrentPrekey), k(kPrekeyHistory)}));
    EXPECT_TRUE(store->deletes().isEmpty());
}

TEST_F(IdentityServiceTest, SignaturesVerifyAndMalformedInputFailsOrIsFalse) {
    auto service = load();
    const QString payload = QStringLiteral("{\"id\":\"é\"}");
    const QString sig = runTask(service->signPayload(payload));
    EXPECT_EQ(sig.size(), 86);
    const QString key = service->identityPublicKey();
    EXPECT_TRUE(runTask(IdentityService::verifyDiscoverySignature(key, payload, sig)));

    const QString otherKey = base64UrlNoPadding(crypto::ed25519Generate().publicKey);
    const QString shortValue = base64UrlNoPadding(QByteArray(16, 'x'));
    struct Case {
        const char* what;
        QString key, payload, sig;
        bool fails;  // true: FormatException; false: gives false
    } cases[] = {
        {"other payload", key, payload + QLatin1Char(' '), sig, false},
        {"other key", otherKey, payload, sig, false},
        {"short key", shortValue, payload, sig, false},
        {"short signature", key, payload, shortValue, false},
        {"key not base64url", QStringLiteral("ab+c"), payload, sig, true},
        {"signature length 1 mod 4", key, payload, QStringLiteral("abcde"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fails) {
            EXPECT_THROW(runTask(IdentityService::verifyDiscoverySignature(c.key, c.payload, c.sig)),
                         FormatException);
        } else {
            EXPECT_FALSE(runTask(IdentityService::verifyDiscoverySignature(c.key, c.payload, c.sig)));
        }
    }
}

TEST_F(IdentityServiceTest, EphemeralPairRotatesByAgeAndCreationTime) {
    struct Case {
        const char* what;
        std::optional<qint64> createdOffset;  // created_at = now + offset; none: entry removed
        QString raw;                          // used when non-empty instead of the offset
        bool rotates;
    } cases[] = {
        {"47 h 59 min old", -(48 * kHour - 60'000), {}, false},
        {"48 h old", -48 * kHour, {}, true},
        {"no creation time", std::nullopt, {}, true},
        {"unparsable creation time", 0, QStringLiteral("soon"), true},
        {"4 min in the future", 4 * 60'000, {}, false},
        {"1 h in the future", kHour, {}, true},
        {"far past (overflow)", 0, QString::number(std::numeric_limits<qint64>::min()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<FakeSecureKeyStore>();
        const auto first = load();
        const QString oldPublic = first->ephemeralPublicKey();
        if (!c.raw.isEmpty()) {
            store->entries()[k(kEphemeralCreatedAt)] = c.raw;
        } else if (c.createdOffset) {
            store->entries()[k(kEphemeralCreatedAt)] = QString::number(clock.nowMs() + *c.createdOffset);
        } else {
            store->entries().erase(k(kEphemeralCreatedAt));
        }

        const auto second = load();
        EXPECT_EQ(second->ephemeralPublicKey() != oldPublic, c.rotates);
        if (c.rotates) {
            EXPECT_EQ(storedList(kEphemeralHistory), QStringList{oldPublic});
            EXPECT_TRUE(store->contains(k(kEphemeralPrivateKeyPrefix, oldPublic)));
            EXPECT_EQ(store->value(k(kEphemeralCreatedAt)), QString::number(clock.nowMs()));
            EXPECT_EQ(store->value(k(kEphemeralPublicKey)), second->ephemeralPublicKey());
            const auto peer = crypto::x25519Generate();
            EXPECT_EQ(runTask(second->deriveWanSharedSecretForReceiver(oldPublic,
                                                                       base64UrlNoPadding(peer.publicKey))),
                      peerSide(peer, oldPublic));
        } else {
            EXPECT_FALSE(store->contains(k(kEphemeralHistory)));
        }
    }
}

TEST_F(IdentityServiceTest, PartialEphemeralPairIsReplacedInsteadOfFailingTheLoad) {
    for (const char* kept : {kEphemeralPublicKey, kEphemeralPrivateKey}) {
        SCOPED_TRACE(kept);
        store = std::make_shared<FakeSecureKeyStore>();
        const auto first = load();
        const QString oldPublic = first->ephemeralPublicKey();
        store->entries().erase(k(kept == kEphemeralPublicKey ? kEphemeralPrivateKey : kEphemeralPublicKey));

        const auto second = load();
        EXPECT_NE(second->ephemeralPublicKey(), oldPublic);
        EXPECT_EQ(store->value(k(kEphemeralPublicKey)), second->ephemeralPublicKey());
        EXPECT_EQ(store->value(k(kEphemeralPrivateKey)),
                  base64UrlNoPadding(second->ephemeralKeyPair().privateKey));
        EXPECT_EQ(second->deviceId(), first->deviceId());
        EXPECT_EQ(second->identityPublicKey(), first->identityPublicKey());
        EXPECT_TRUE(log.logged(QStringLiteral("WAN ephemeral keypair is partially missing")));
    }
}

TEST_F(IdentityServiceTest, EighthRotationDropsOldestKeyFromStorageButKeepsItForThisRun) {
    QStringList publics{load()->ephemeralPublicKey()};
    for (int i = 0; i < 7; ++i) {
        clock.advance(48 * kHour);
        publics.append(load()->ephemeralPublicKey());
    }
    EXPECT_EQ(storedList(kEphemeralHistory), publics.mid(0, 7));

    clock.advance(48 * kHour);
    const auto evicting = load();
    EXPECT_EQ(storedList(kEphemeralHistory), publics.mid(1, 7));
    EXPECT_FALSE(store->contains(k(kEphemeralPrivateKeyPrefix, publics[0])));
    EXPECT_TRUE(store->contains(k(kEphemeralPrivateKeyPrefix, publics[1])));

    const auto peer = crypto::x25519Generate();
    const QString peerPublic = base64UrlNoPadding(peer.publicKey);
    for (const QString& own : publics) {
        EXPECT_EQ(runTask(evicting->deriveWanSharedSecretForReceiver(own, peerPublic)), peerSide(peer, own));
    }

    // The next process no longer has it; a key never ours gives none too.
    const auto later = load();
    EXPECT_EQ(runTask(later->deriveWanSharedSecretForReceiver(publics[0], peerPublic)), std::nullopt);
    EXPECT_EQ(runTask(later->deriveWanSharedSecretForReceiver(publics[1], peerPublic)),
              peerSide(peer, publics[1]));
    EXPECT_EQ(runTask(later->deriveWanSharedSecretForReceiver(peerPublic, peerPublic)), std::nullopt);
}

TEST_F(IdentityServiceTest, DeviceIdIsNeverRewrittenAndIdentitySeedWinsOverItsStoredPublicHalf) {
    const auto first = load();
    store->entries().erase(k(kIdentityPrivateKey));
    store->clearLog();
    const auto regenerated = load();
    EXPECT_EQ(regenerated->deviceId(), first->deviceId());
    EXPECT_NE(regenerated->identityPublicKey(), first->identityPublicKey());
    EXPECT_FALSE(store->writes().contains(k(kDeviceId)));

    // A public half that does not belong to the seed is replaced by the derived one.
    store->entries()[k(kIdentityPublicKey)] = first->identityPublicKey();
    const auto repaired = load();
    EXPECT_EQ(repaired->identityPublicKey(), regenerated->identityPublicKey());
    EXPECT_EQ(store->value(k(kIdentityPublicKey)), regenerated->identityPublicKey());
    EXPECT_TRUE(log.logged(QStringLiteral("stored identity public key does not match")));
    const QString sig = runTask(repaired->signPayload(QStringLiteral("x")));
    EXPECT_TRUE(runTask(
        IdentityService::verifyDiscoverySignature(repaired->identityPublicKey(), QStringLiteral("x"), sig)));
}

TEST_F(IdentityServiceTest, FirstPrekeyIsSignedStoredAndFindable) {
    const auto service = load();
    const SignedPrekey prekey = runTask(service->currentSignedPrekey());
    EXPECT_TRUE(prekey.id.startsWith(QStringLiteral("pk_")));
    EXPECT_EQ(prekey.id.size(), 19);
    EXPECT_EQ(prekey.type, QStringLiteral("x25519"));
    EXPECT_EQ(prekey.createdAt, clock.nowMs());
    EXPECT_EQ(prekey.expiresAt, clock.nowMs() + 90 * kDay);
    EXPECT_TRUE(runTask(prekey.verify(service->identityPublicKey())));
    EXPECT_EQ(storedList(kPrekeyHistory), QStringList{prekey.id});
    EXPECT_EQ(SignedPrekey::fromJson(parseJsonObject(*store->value(k(kCurrentPrekey)))), prekey);

    const auto pair = runTask(service->prekeyKeyPairForId(prekey.id));
    ASSERT_TRUE(pair);
    EXPECT_EQ(base64UrlNoPadding(pair->publicKey), prekey.publicKey);
    EXPECT_EQ(crypto::x25519FromPrivate(pair->privateKey).publicKey, pair->publicKey);
    EXPECT_EQ(runTask(service->prekeyKeyPairForId(QStringLiteral("pk_unknown"))), std::nullopt);
}

TEST_F(IdentityServiceTest, StoredPrekeyIsReusedOnlyWhileFreshAndValid) {
    const auto service = load();
    const SignedPrekey original = runTask(service->currentSignedPrekey());
    const QString originalJson = *store->value(k(kCurrentPrekey));
    const auto foreignSigned = [&] {
        SignedPrekey p = original;
        const auto other = crypto::ed25519Generate();
        p.signature = base64UrlNoPadding(crypto::ed25519Sign(
            other.seed, signedPrekeyPayload(p.createdAt, p.expiresAt, p.id, p.publicKey, p.type).toUtf8()));
        return QString::fromUtf8(toJsonBytes(p.toJson()));
    }();
    const auto withExpiry = [&](qint64 expiresAt) {
        Json j = parseJsonObject(originalJson);
        j["expiresAt"] = expiresAt;
        return QString::fromUtf8(toJsonBytes(j));
    };

    struct Case {
        const char* what;
        qint64 nowMs;  // clock position relative to the original's expiry
        QString stored;
        bool reused;
    } cases[] = {
        {"8 days before expiry", original.expiresAt - 8 * kDay, originalJson, true},
        {"6 days before expiry", original.expiresAt - 6 * kDay, originalJson, false},
        {"exactly 7 days before expiry", original.expiresAt - 7 * kDay, originalJson, false},
        {"signed by another key", original.createdAt, foreignSigned, false},
        {"expiry altered after signing", original.createdAt, withExpiry(original.expiresAt + kDay), false},
        {"expiry at the bottom of the range", original.createdAt,
         withExpiry(std::numeric_limits<qint64>::min()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.setNowMs(c.nowMs);
        store->entries()[k(kCurrentPrekey)] = c.stored;
        const SignedPrekey current = runTask(service->currentSignedPrekey());
        EXPECT_EQ(current.id == original.id, c.reused);
        if (!c.reused) {
            EXPECT_EQ(current.createdAt, c.nowMs);
            EXPECT_TRUE(runTask(current.verify(service->identityPublicKey())));
            EXPECT_EQ(storedList(kPrekeyHistory).last(), current.id);
        }
    }

    // An unreadable stored prekey is an error, not silently replaced.
    store->entries()[k(kCurrentPrekey)] = QStringLiteral("{\"id\":\"pk_x\"}");
    EXPECT_THROW(runTask(service->currentSignedPrekey()), TypeError);
    store->entries()[k(kCurrentPrekey)] = QStringLiteral("{oops");
    EXPECT_THROW(runTask(service->currentSignedPrekey()), FormatException);
}

TEST_F(IdentityServiceTest, EighthPrekeyDeletesTheFirstPrivateKey) {
    const auto service = load();
    QStringList ids;
    for (int i = 0; i < 8; ++i) {
        ids.append(runTask(service->currentSignedPrekey()).id);
        clock.advance(84 * kDay);
    }
    EXPECT_EQ(ids.size(), 8);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 8);
    EXPECT_EQ(storedList(kPrekeyHistory), ids.mid(1));
    EXPECT_EQ(runTask(service->prekeyKeyPairForId(ids[0])), std::nullopt);
    EXPECT_FALSE(store->contains(k(kPrekeyPrivatePrefix, ids[0])));
    for (const QString& id : ids.mid(1)) {
        EXPECT_TRUE(runTask(service->prekeyKeyPairForId(id))) << id.toStdString();
    }
}

TEST_F(IdentityServiceTest, ConcurrentPrekeyCallsMakeOnePrekey) {
    const auto service = load();
    store->setYielding(true);
    auto [a, b] = runTask(whenAllOf(service->currentSignedPrekey(), service->currentSignedPrekey()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(storedList(kPrekeyHistory), QStringList{a.id});
    int privateEntries = 0;
    for (const auto& [name, value] : store->entries()) {
        privateEntries += name.startsWith(k(kPrekeyPrivatePrefix)) ? 1 : 0;
    }
    EXPECT_EQ(privateEntries, 1);
    // Once settled, a later call starts afresh and reuses the stored one.
    EXPECT_EQ(runTask(service->currentSignedPrekey()), a);
}

}  // namespace
