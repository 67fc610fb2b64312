// The cloud engine's pure rules: the file plan, the chunk seal, the file key,
// the wait ladder and the send failure texts.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "qt_printers.h"
#include "services/cloud_transfer_service.h"
#include "utilities/crypto.h"

using namespace kovra;

TEST(CloudFilePlan, ChunkCountsAndIdsFollowTheSizes) {
    const QList<CloudTransferFile> plan = cloudFilePlan({
        OutgoingFile{QStringLiteral("/x/empty"), QStringLiteral("empty"), 0, {}},
        OutgoingFile{QStringLiteral("/x/one"), QStringLiteral("one"), 1'048'576, {}},
        OutgoingFile{{}, QStringLiteral("two"), 1'048'577, QByteArray(1'048'577, 'x')},
    });
    ASSERT_EQ(plan.size(), 3);
    const QList<qint64> counts{1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(plan[i].chunkSize, 1'048'576);
        EXPECT_EQ(plan[i].chunkCount, counts[i]);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^file-%1-[A-Za-z0-9_-]{16}$").arg(i))
                        .match(plan[i].id)
                        .hasMatch())
            << plan[i].id.toStdString();
    }
    EXPECT_EQ(plan[2].name, "two");
    EXPECT_EQ(plan[2].size, 1'048'577);
    EXPECT_NE(cloudFilePlan({OutgoingFile{{}, QStringLiteral("a"), 0, {}}})[0].id,
              cloudFilePlan({OutgoingFile{{}, QStringLiteral("a"), 0, {}}})[0].id);
}

TEST(CloudChunkSeal, SealsWithFreshNoncesAndRefusesTamperingAndShortChunks) {
    const QByteArray key = deriveCloudFileKey(QByteArray(32, '\x07'), QStringLiteral("tr_1"));
    EXPECT_EQ(key.size(), 32);
    // The transfer id is part of the key.
    EXPECT_NE(key, deriveCloudFileKey(QByteArray(32, '\x07'), QStringLiteral("tr_2")));
    EXPECT_EQ(key, crypto::hkdfSha256(QByteArray(32, '\x07'), {}, "kovra-cloud-transfer:tr_1", 32));

    const QByteArray plain = "some plain bytes";
    const QByteArray sealed = encryptCloudChunk(plain, key);
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_NE(sealed.left(12), encryptCloudChunk(plain, key).left(12));
    EXPECT_EQ(decryptCloudChunk(sealed, key), plain);
    EXPECT_EQ(encryptCloudChunk({}, key).size(), 28);
    EXPECT_EQ(decryptCloudChunk(encryptCloudChunk({}, key), key), QByteArray());

    QByteArray tampered = sealed;
    tampered[14] = char(tampered[14] ^ 1);
    EXPECT_THROW(decryptCloudChunk(tampered, key), CryptoException);
    EXPECT_THROW(decryptCloudChunk(sealed.left(27), key), CryptoException);
    EXPECT_THROW(
        decryptCloudChunk(sealed, deriveCloudFileKey(QByteArray(32, '\x08'), QStringLiteral("tr_1"))),
        CryptoException);
}

TEST(CloudChunkWait, LadderDoublesFromHalfASecondAndHoldsAtThirtySeconds) {
    QList<qint64> waits;
    qint64 delay = kCloudChunkWaitFirstMs;
    for (int i = 0; i < 9; ++i) {
        waits.append(delay);
        delay = nextChunkWaitMs(delay);
    }
    EXPECT_EQ(waits, (QList<qint64>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(CloudClaimWait, GrowsByHalfAgainRoundedHalfUpToThirtySeconds) {
    QList<qint64> waits;
    qint64 delay = kCloudClaimWaitFirstMs;
    for (int i = 0; i < 12; ++i) {
        waits.append(delay);
        delay = nextClaimWaitMs(delay);
    }
    EXPECT_EQ(waits,
              (QList<qint64>{1000, 1500, 2250, 3375, 5063, 7595, 11393, 17090, 25635, 30000, 30000, 30000}));
}

TEST(CloudSendFailureText, StatusesMapToTheirTexts) {
    struct Case {
        int status;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {404, R"({"error":"Receiver NOT registered"})", "Bob is not available in Cloud Mode right now."},
        {404, R"({"error":"no such thing"})", "Cloud transfer failed (404)."},
        {401, "", "Cloud transfer authorization failed."},
        {403, "", "Cloud transfer authorization failed."},
        {500, "", "Cloud transfer failed (500)."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cloudSendFailureText(CloudApiException(c.status, QString::fromUtf8(c.body)),
                                       QStringLiteral("Bob")),
                  QString::fromUtf8(c.text))
            << c.status << " " << c.body;
    }
    EXPECT_EQ(cloudSendFailureText(SocketException(QStringLiteral("refused")), QStringLiteral("Bob")),
              "refused");
}

TEST(CloudTransferErrors, CarryTheirTexts) {
    EXPECT_EQ(CloudTransferCancelled().message(), "Cloud transfer cancelled");
    const CloudTransferKeyExpired expired(QStringLiteral("tr_9"));
    EXPECT_EQ(expired.message(), "CloudTransferKeyExpired(tr_9)");
    EXPECT_EQ(expired.transferId(), "tr_9");
}
