#include <gtest/gtest.h>

#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using namespace kovra::crypto;

namespace {
QByteArray hex(const char* h) {
    return QByteArray::fromHex(h);
}
}  // namespace

TEST(Crypto, Ed25519MatchesRfc8032AndRejectsTampering) {
    // RFC 8032 §7.1 test 1 (empty message).
    const QByteArray seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pair = ed25519FromSeed(seed);
    EXPECT_EQ(pair.publicKey.toHex(),
              QByteArray("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    const QByteArray sig = ed25519Sign(seed, {});
    EXPECT_EQ(sig.toHex(), QByteArray("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_TRUE(ed25519Verify(pair.publicKey, {}, sig));
    QByteArray bad = sig;
    bad[10] = char(bad[10] ^ 1);
    EXPECT_FALSE(ed25519Verify(pair.publicKey, {}, bad));
    EXPECT_FALSE(ed25519Verify(pair.publicKey, "x", sig));
    EXPECT_FALSE(ed25519Verify(pair.publicKey.left(31), {}, sig));
    EXPECT_FALSE(ed25519Verify(pair.publicKey, {}, sig.left(63)));
    EXPECT_THROW(ed25519Sign(seed.left(31), "m"), CryptoException);

    const auto fresh = ed25519Generate();
    EXPECT_EQ(ed25519FromSeed(fresh.seed).publicKey, fresh.publicKey);
}

TEST(Crypto, X25519MatchesRfc7748AndRefusesLowOrderKeys) {
    const QByteArray alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto a = x25519FromPrivate(alice);
    const auto b = x25519FromPrivate(bob);
    EXPECT_EQ(a.publicKey.toHex(),
              QByteArray("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    const QByteArray expected = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519SharedSecret(alice, b.publicKey), expected);
    EXPECT_EQ(x25519SharedSecret(bob, a.publicKey), expected);
    EXPECT_THROW(x25519SharedSecret(alice, QByteArray(32, 0)), CryptoException);
    EXPECT_THROW(x25519SharedSecret(alice, QByteArray(31, 1)), CryptoException);
}

TEST(Crypto, HkdfMatchesRfc5869WithAndWithoutSalt) {
    // Case 1: with salt and info.
    EXPECT_EQ(
        hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                   hex("f0f1f2f3f4f5f6f7f8f9"), 42)
            .toHex(),
        QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    // Case 3: empty salt and empty info, the form every caller of ours uses.
    EXPECT_EQ(
        hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42).toHex(),
        QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(Crypto, AesGcmSealsOpensAndDetectsTampering) {
    // GCM spec test case 14: zero key, zero IV, one zero block.
    const QByteArray key(32, 0);
    const QByteArray iv(12, 0);
    EXPECT_EQ(aesGcmSeal(key, iv, QByteArray(16, 0)).toHex(),
              QByteArray("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(aesGcmSeal(key, iv, {}).size(), 16);

    const QByteArray k = randomBytes(32);
    const QByteArray n = randomBytes(12);
    const QByteArray sealed = aesGcmSeal(k, n, "hello", "aad");
    EXPECT_EQ(aesGcmOpen(k, n, sealed, "aad"), QByteArray("hello"));
    EXPECT_EQ(aesGcmOpen(k, n, aesGcmSeal(k, n, {})), QByteArray());
    for (int i = 0; i < sealed.size(); ++i) {
        QByteArray bad = sealed;
        bad[i] = char(bad[i] ^ 0x80);
        EXPECT_THROW(aesGcmOpen(k, n, bad, "aad"), CryptoException) << i;
    }
    EXPECT_THROW(aesGcmOpen(k, n, sealed, "other"), CryptoException);
    EXPECT_THROW(aesGcmOpen(k, n, sealed.left(15)), CryptoException);
    EXPECT_THROW(aesGcmSeal(k.left(16), n, "x"), CryptoException);
}

TEST(Crypto, AesGcmSealInPlaceMatchesSeal) {
    const QByteArray k = randomBytes(32);
    const QByteArray n = randomBytes(12);
    const QByteArray plain = randomBytes(1000);
    const QByteArray sealed = aesGcmSeal(k, n, plain);

    QByteArray inPlace = plain + QByteArray(kGcmTagSize, '\0');
    aesGcmSealInPlace(k, n, inPlace.data(), plain.size());
    EXPECT_EQ(inPlace, sealed);
    QByteArray tagOnly(kGcmTagSize, '\0');
    aesGcmSealInPlace(k, n, tagOnly.data(), 0);
    EXPECT_EQ(tagOnly, aesGcmSeal(k, n, {}));
    EXPECT_THROW(aesGcmSealInPlace(k.left(16), n, tagOnly.data(), 0), CryptoException);
}

TEST(Crypto, AesGcmContextMatchesOneShotAcrossMessagesAndFailures) {
    const QByteArray k = randomBytes(32);
    AesGcmContext sealer(k);
    AesGcmContext opener(k);
    // Sizes around the cipher's block and stitched-loop boundaries; a failed
    // open in the middle must not spoil the next message.
    for (const int size : {0, 1, 15, 16, 17, 255, 4096, 131072, 131071}) {
        const QByteArray n = randomBytes(12);
        const QByteArray plain = randomBytes(size);
        QByteArray sealed = plain + QByteArray(kGcmTagSize, '\0');
        sealer.sealInPlace(n.constData(), sealed.data(), size);
        EXPECT_EQ(sealed, aesGcmSeal(k, n, plain)) << size;

        QByteArray bad = sealed;
        bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 1);
        QByteArray out(size, Qt::Uninitialized);
        try {
            opener.open(n.constData(), bad.constData(), bad.size(), out.data());
            ADD_FAILURE() << "tampered message opened, size " << size;
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("AES-GCM authentication failed"));
        }
        opener.open(n.constData(), sealed.constData(), sealed.size(), out.data());
        EXPECT_EQ(out, plain) << size;
    }
    char out[1];
    EXPECT_THROW(opener.open("123456789012", "short", 5, out), CryptoException);
    EXPECT_THROW(AesGcmContext(k.left(16)), CryptoException);
}

TEST(Crypto, AesGcmContextOpensCiphertextLyingInPieces) {
    const QByteArray k = randomBytes(32);
    const QByteArray n = randomBytes(12);
    const QByteArray plain = randomBytes(1000);
    const QByteArray sealed = aesGcmSeal(k, n, plain);
    const QByteArray tag = sealed.right(kGcmTagSize);
    AesGcmContext gcm(k);
    // Cuts inside a cipher block, on block edges, and empty pieces.
    for (const std::vector<int>& cuts :
         std::vector<std::vector<int>>{{}, {1}, {15, 16, 17}, {0, 500, 500}, {999}, {7, 333, 640, 998}}) {
        std::vector<AesGcmContext::Span> spans;
        int at = 0;
        for (int c : cuts) {
            spans.push_back({sealed.constData() + at, c - at});
            at = c;
        }
        spans.push_back({sealed.constData() + at, 1000 - at});
        QByteArray out(1000, Qt::Uninitialized);
        gcm.open(n.constData(), spans.data(), qsizetype(spans.size()), tag.constData(), out.data());
        EXPECT_EQ(out, plain);
        QByteArray badTag = tag;
        badTag[0] = char(badTag[0] ^ 1);
        EXPECT_THROW(
            gcm.open(n.constData(), spans.data(), qsizetype(spans.size()), badTag.constData(), out.data()),
            CryptoException);
    }
}

TEST(Crypto, Sha256AndUniformRandom) {
    EXPECT_EQ(sha256("abc").toHex(),
              QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    int seen[62] = {};
    for (int i = 0; i < 6200; ++i) {
        const quint32 v = randomBelow(62);
        ASSERT_LT(v, 62u);
        seen[v]++;
    }
    for (int c : seen) {
        EXPECT_GT(c, 40);  // every value occurs; a broken sampler leaves gaps
    }
}
