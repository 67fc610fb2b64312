// The envelope primitives and per-recipient wrapping. Expected bytes were
// computed once with an independent implementation (Python's cryptography
// package) from the same fixed keys and nonces.
#include <gtest/gtest.h>

#include "envelope_test_random.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/envelope_assembly.h"
#include "services/cloud/envelope_crypto.h"
#include "test_bytes.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using test::counting;
using test::runTask;
using test::scriptedRandom;

namespace {

const QByteArray kContentKey = counting(0xA0, 32);
const crypto::X25519KeyPair kSenderEphemeral = crypto::x25519FromPrivate(counting(0x01, 32));
const crypto::X25519KeyPair kPrekeys[] = {crypto::x25519FromPrivate(counting(0x21, 32)),
                                          crypto::x25519FromPrivate(counting(0x41, 32)),
                                          crypto::x25519FromPrivate(counting(0x61, 32))};
const QByteArray kWrapNonces[] = {counting(0x10, 12), counting(0x30, 12), counting(0x50, 12)};
const QByteArray kChunkNonce = counting(0x70, 12);

constexpr char kSenderEphemeralPublic[] = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
constexpr const char* kWrapped[] = {
    "EBESExQVFhcYGRobbStuHL4mNMScveJUy0XZjcC3LuIKbDkWRGiuJUrtZHsvBjyyuNDAtemVsX5iG1CO",
    "MDEyMzQ1Njc4OTo78pKsL82mwSdLabOMDUFPampSY_AFj9beU87zQZHvKoKbEcWCkOld6jCqwtcDZpAm",
    "UFFSU1RVVldYWVpbSMEyCp4CaUVtfqOMTnzP3HdVjWgTxjETWDhu8x8pHJ9Sux1UEfBHCUe4QJ5lqw8e",
};
constexpr char kSealedEmpty[] = "cHFyc3R1dnd4eXp7XzpVPHXU1Q4fNV_fkuEuUQ";
constexpr char kSealedHello[] = "cHFyc3R1dnd4eXp7aDZz7S0KH1yTxcHK9KR0Q2wKDNHdSXi2a4Kh0mEral0";
const QByteArray kHello = QStringLiteral("héllo, envelope").toUtf8();

QString authenticationError(const std::function<void()>& run) {
    try {
        run();
    } catch (const CryptoException& e) {
        return e.message();
    }
    return QStringLiteral("opened");
}

QByteArray flipped(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

EnvelopeRecipientKey recipientKey(int i) {
    return EnvelopeRecipientKey{QStringLiteral("kovra-device-%1").arg(i),
                                QStringLiteral("identity-%1").arg(i), QStringLiteral("pk_%1").arg(i),
                                kPrekeys[i].publicKey};
}

}  // namespace

TEST(EnvelopeCrypto, GoldenVectorsFromFixedKeysAndNonces) {
    EXPECT_EQ(base64UrlNoPadding(kSenderEphemeral.publicKey), QLatin1String(kSenderEphemeralPublic));

    const EnvelopeCrypto fixedKey(scriptedRandom({kContentKey}));
    EXPECT_EQ(runTask(fixedKey.generateContentKey()), kContentKey);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const EnvelopeCrypto fixed(scriptedRandom({kWrapNonces[i]}));
        const QByteArray wrapped =
            runTask(fixed.wrapContentKey(kContentKey, kPrekeys[i].publicKey, kSenderEphemeral));
        EXPECT_EQ(base64UrlNoPadding(wrapped), QLatin1String(kWrapped[i]));
        EXPECT_EQ(
            runTask(EnvelopeCrypto().unwrapContentKey(kPrekeys[i], kSenderEphemeral.publicKey, wrapped)),
            kContentKey);
    }

    struct Chunk {
        QByteArray plain;
        const char* sealed;
    };
    for (const Chunk& c : {Chunk{QByteArray(), kSealedEmpty}, Chunk{kHello, kSealedHello}}) {
        SCOPED_TRACE(c.sealed);
        const EnvelopeCrypto fixed(scriptedRandom({kChunkNonce}));
        const QByteArray sealed = runTask(fixed.encryptChunk(c.plain, kContentKey));
        EXPECT_EQ(base64UrlNoPadding(sealed), QLatin1String(c.sealed));
        EXPECT_EQ(sealed.size(), c.plain.size() + kEnvelopeSealOverhead);
        EXPECT_EQ(runTask(EnvelopeCrypto().decryptChunk(kContentKey, sealed)), c.plain);
    }
}

TEST(EnvelopeCrypto, TheSecureSourceGivesFreshKeysAndNonces) {
    const EnvelopeCrypto crypto;
    const QByteArray a = runTask(crypto.generateContentKey());
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, runTask(crypto.generateContentKey()));

    const QByteArray empty = runTask(crypto.encryptChunk({}, kContentKey));
    EXPECT_EQ(empty.size(), 28);
    EXPECT_EQ(base64UrlNoPadding(empty).size(), 38);
    EXPECT_NE(empty, runTask(crypto.encryptChunk({}, kContentKey)));
    EXPECT_NE(runTask(crypto.wrapContentKey(kContentKey, kPrekeys[0].publicKey, kSenderEphemeral)),
              runTask(crypto.wrapContentKey(kContentKey, kPrekeys[0].publicKey, kSenderEphemeral)));
}

// Every part of a sealed value is covered: a flipped bit in the nonce, the
// ciphertext or the tag, a cut, or the wrong key fails the open, never
// returning something else.
TEST(EnvelopeCrypto, AnAlteredOrWronglyKeyedSealFailsAuthentication) {
    const QByteArray wrapped = base64UrlNoPaddingDecode(QLatin1String(kWrapped[0]));
    const QByteArray chunk = base64UrlNoPaddingDecode(QLatin1String(kSealedHello));
    const EnvelopeCrypto crypto;
    const QString failed = QStringLiteral("AES-GCM authentication failed");

    struct Case {
        const char* name;
        crypto::X25519KeyPair prekey;
        QByteArray senderEphemeral;
        QByteArray wrapped;
    };
    const Case keyCases[] = {
        {"nonce byte", kPrekeys[0], kSenderEphemeral.publicKey, flipped(wrapped, 0)},
        {"last nonce byte", kPrekeys[0], kSenderEphemeral.publicKey, flipped(wrapped, 11)},
        {"wrapped key byte", kPrekeys[0], kSenderEphemeral.publicKey, flipped(wrapped, 12)},
        {"tag byte", kPrekeys[0], kSenderEphemeral.publicKey, flipped(wrapped, wrapped.size() - 1)},
        {"tag cut off", kPrekeys[0], kSenderEphemeral.publicKey, wrapped.left(wrapped.size() - 1)},
        {"nonce and tag only", kPrekeys[0], kSenderEphemeral.publicKey, wrapped.left(28)},
        {"shorter than nonce and tag", kPrekeys[0], kSenderEphemeral.publicKey, wrapped.left(27)},
        {"empty", kPrekeys[0], kSenderEphemeral.publicKey, QByteArray()},
        {"other sender ephemeral", kPrekeys[0], kPrekeys[2].publicKey, wrapped},
        {"sender ephemeral byte", kPrekeys[0], flipped(kSenderEphemeral.publicKey, 5), wrapped},
        {"other recipient prekey", kPrekeys[1], kSenderEphemeral.publicKey, wrapped},
    };
    for (const Case& c : keyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authenticationError(
                      [&] { runTask(crypto.unwrapContentKey(c.prekey, c.senderEphemeral, c.wrapped)); }),
                  failed);
    }

    struct ChunkCase {
        const char* name;
        QByteArray key;
        QByteArray sealed;
    };
    const ChunkCase chunkCases[] = {
        {"nonce byte", kContentKey, flipped(chunk, 3)},
        {"first ciphertext byte", kContentKey, flipped(chunk, 12)},
        {"last ciphertext byte", kContentKey, flipped(chunk, chunk.size() - 17)},
        {"tag byte", kContentKey, flipped(chunk, chunk.size() - 16)},
        {"appended byte", kContentKey, chunk + '\0'},
        {"ciphertext dropped", kContentKey, chunk.left(12) + chunk.right(16)},
        {"shorter than nonce and tag", kContentKey, chunk.left(20)},
        {"other content key", flipped(kContentKey, 31), chunk},
    };
    for (const ChunkCase& c : chunkCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(authenticationError([&] { runTask(crypto.decryptChunk(c.key, c.sealed)); }), failed);
    }
}

TEST(EnvelopeCrypto, KeyAgreementRefusesALowOrderSenderKey) {
    // An all-zero point would give an all-zero secret that anyone can compute.
    const QByteArray wrapped = base64UrlNoPaddingDecode(QLatin1String(kWrapped[0]));
    EXPECT_THROW(runTask(EnvelopeCrypto().unwrapContentKey(kPrekeys[0], QByteArray(32, '\0'), wrapped)),
                 CryptoException);
}

TEST(EnvelopeCrypto, AnAuthenticWrappedValueThatIsNotAKeyIsRefused) {
    // What a sender would make by wrapping 31 bytes under the right KEK.
    const EnvelopeCrypto fixed(scriptedRandom({kWrapNonces[0]}));
    const QByteArray shortKey =
        runTask(fixed.wrapContentKey(kContentKey.left(31), kPrekeys[0].publicKey, kSenderEphemeral));
    try {
        runTask(EnvelopeCrypto().unwrapContentKey(kPrekeys[0], kSenderEphemeral.publicKey, shortKey));
        ADD_FAILURE() << "a 31-byte key was accepted";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unwrapped content key must be 32 bytes"));
    }
}

TEST(EnvelopeAssembly, WrapsOncePerRecipientInOrderAndEachFindsItsOwnCopy) {
    const EnvelopeAssembly fixed(
        EnvelopeCrypto(scriptedRandom({kWrapNonces[0], kWrapNonces[1], kWrapNonces[2]})));
    const QList<RecipientEnvelope> envelopes = runTask(fixed.wrapForRecipients(
        kContentKey, {recipientKey(0), recipientKey(1), recipientKey(2)}, kSenderEphemeral));
    ASSERT_EQ(envelopes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const EnvelopeRecipientKey key = recipientKey(i);
        EXPECT_EQ(envelopes[i], (RecipientEnvelope{key.deviceId, key.identityKey, key.prekeyId,
                                                   QLatin1String(kWrapped[i])}));
    }

    CloudTransferEncryption encryption;
    encryption.mode = QString::fromLatin1(kEnvelopeMode);
    encryption.senderEphemeral = QLatin1String(kSenderEphemeralPublic);
    encryption.recipients = envelopes;
    const EnvelopeAssembly assembly;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runTask(assembly.unwrapForRecipient(recipientKey(i).deviceId, encryption, kPrekeys[i])),
                  kContentKey);
    }
    // Another recipient's prekey does not open a copy found by device id.
    EXPECT_THROW(runTask(assembly.unwrapForRecipient(recipientKey(0).deviceId, encryption, kPrekeys[1])),
                 CryptoException);
    try {
        runTask(assembly.unwrapForRecipient(QStringLiteral("kovra-stranger"), encryption, kPrekeys[0]));
        ADD_FAILURE() << "opened for a device that is not a recipient";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No envelope addressed to kovra-stranger"));
    }
}
