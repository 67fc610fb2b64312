// The cloud engine's pure rules: the file plan, the chunk seal, the file key,
// the wait ladder, the send failure texts, what the devices' signed
// records and manifests let through, and the bound on announcements.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <limits>

#include "cloud_test_device.h"
#include "qt_printers.h"
#include "services/cloud/cloud_manifest.h"
#include "services/cloud/cloud_transfer_announcements.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "utilities/crypto.h"

using namespace kovra;

// An empty file still gets one chunk, and one byte over 1,048,576 makes a second. The counts come
// from the declared sizes. An id holds the file's index and 16 characters from the URL-safe base64
// set.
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
    // The same file planned twice gets different ids, so the tail does not follow from the name or
    // size.
    EXPECT_NE(cloudFilePlan({OutgoingFile{{}, QStringLiteral("a"), 0, {}}})[0].id,
              cloudFilePlan({OutgoingFile{{}, QStringLiteral("a"), 0, {}}})[0].id);
}

// Rounding up by first adding chunkSize - 1 to the size would overflow qint64 near the top. 2^63 -
// 1 divided by 1,048,576 leaves a remainder of 1,048,575, hence the + 1; with a chunk size of 1 or
// kMax nothing is left over.
TEST(CloudFilePlan, ChunkCountsHoldForSizesUpToTheLargest) {
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    const struct {
        qint64 size;
        qint64 chunkSize;
        qint64 count;
    } cases[] = {
        {0, 1'048'576, 1},
        {1, 1'048'576, 1},
        {1'048'576, 1'048'576, 1},
        {1'048'577, 1'048'576, 2},
        {kMax, 1'048'576, kMax / 1'048'576 + 1},
        {kMax, 1, kMax},
        {kMax, kMax, 1},
        {kMax - 1, kMax, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloudChunkCount(c.size, c.chunkSize), c.count) << c.size << " / " << c.chunkSize;
    }
}

TEST(CloudChunkSeal, SealsWithFreshNoncesAndRefusesTamperingAndShortChunks) {
    const QByteArray key = deriveCloudFileKey(QByteArray(32, '\x07'), QStringLiteral("tr_1"));
    EXPECT_EQ(key.size(), 32);
    // The transfer id is part of the key.
    EXPECT_NE(key, deriveCloudFileKey(QByteArray(32, '\x07'), QStringLiteral("tr_2")));
    // Both ends derive the key on their own, so the label and its layout are part of the protocol:
    // a change on one side leaves the other unable to open chunks.
    EXPECT_EQ(key, crypto::hkdfSha256(QByteArray(32, '\x07'), {}, "kovra-cloud-transfer:tr_1", 32));

    const QByteArray plain = "some plain bytes";
    const QByteArray sealed = encryptCloudChunk(plain, key);
    // A sealed chunk is 28 bytes longer: the 12-byte nonce in front and 16 more that let a change
    // be detected. Here 16 plain bytes become 44.
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_NE(sealed.left(12), encryptCloudChunk(plain, key).left(12));
    EXPECT_EQ(decryptCloudChunk(sealed, key), plain);
    EXPECT_EQ(encryptCloudChunk({}, key).size(), 28);
    EXPECT_EQ(decryptCloudChunk(encryptCloudChunk({}, key), key), QByteArray());

    QByteArray tampered = sealed;
    tampered[14] = char(tampered[14] ^ 1);
    EXPECT_THROW(decryptCloudChunk(tampered, key), CryptoException);
    // 27 bytes is one less than an empty chunk once sealed. Too short to hold the overhead, it
    // ends in the same exception as a changed one.
    EXPECT_THROW(decryptCloudChunk(sealed.left(27), key), CryptoException);
    EXPECT_THROW(
        decryptCloudChunk(sealed, deriveCloudFileKey(QByteArray(32, '\x08'), QStringLiteral("tr_1"))),
        CryptoException);
}

// 500 doubles up to 16,000; the next step would be 32,000 and is cut to 30,000. Nine steps show
// that the cap then holds.
TEST(CloudChunkWait, LadderDoublesFromHalfASecondAndHoldsAtThirtySeconds) {
    QList<qint64> waits;
    qint64 delay = kCloudChunkWaitFirstMs;
    for (int i = 0; i < 9; ++i) {
        waits.append(delay);
        delay = nextChunkWaitMs(delay);
    }
    EXPECT_EQ(waits, (QList<qint64>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

// The waits are whole milliseconds: 3375 * 1.5 is 5062.5 and becomes 5063, and that rounded value
// feeds the next step, where 7594.5 becomes 7595. After 25,635 the step would pass 38,000, so the
// cap takes over.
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

// The text with the receiver's name needs both the status 404 and the words in the body, matched
// without regard to case. A 404 without the words falls back to the general text with its number,
// while 401 and 403 share one text.
TEST(CloudSendFailureText, StatusesMapToTheirTexts) {
    struct Case {
        int status;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {404, R"({"error":"Receiver NOT registered"})", "Bob is not available in Cloud Mode right now."},
        {404, R"({"error":"no such thing"})", "Cloud transfer failed (404)."},
        // The words count only with the status that goes with them.
        {410, R"({"error":"receiver not registered"})", "Cloud transfer failed (410)."},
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
    // An error that is no answer from the service has no status to map, so its own message is
    // passed on.
    EXPECT_EQ(cloudSendFailureText(SocketException(QStringLiteral("refused")), QStringLiteral("Bob")),
              "refused");
}

TEST(CloudTransferErrors, CarryTheirTexts) {
    EXPECT_EQ(CloudTransferCancelled().message(), "Cloud transfer cancelled");
    const CloudTransferKeyExpired expired(QStringLiteral("tr_9"));
    EXPECT_EQ(expired.message(), "CloudTransferKeyExpired(tr_9)");
    EXPECT_EQ(expired.transferId(), "tr_9");
}

namespace {

// A device transfer's state as a service that adds both records answers it.
struct SignedState {
    test::TestDevice sender{QStringLiteral("Alice")};
    test::TestDevice receiver{QStringLiteral("Bob")};
    CloudTransferState state;

    // Ids, keys and records come from the same two devices, so the checks pass on a fresh state. A
    // case then changes something and the refusal can be traced to it.
    SignedState() {
        state.id = QStringLiteral("t_1");
        state.senderId = sender.id;
        state.receiverId = receiver.id;
        state.files = {
            CloudTransferFile{QStringLiteral("file-0-a"), QStringLiteral("a.pdf"), 5, 1'048'576, 1},
            CloudTransferFile{QStringLiteral("file-1-b"), QStringLiteral("b.txt"), 1'048'577, 1'048'576, 2}};
        state.encryption = CloudTransferEncryption{QString::fromLatin1(kEncryptionModeX25519),
                                                   sender.ephemeralKey(),
                                                   receiver.ephemeralKey(),
                                                   sender.identityKey(),
                                                   std::nullopt,
                                                   {}};
        state.sender = sender.record();
        state.receiver = receiver.record();
    }
};

// Turns a check into its text, so that a table can hold both outcomes. Other exception types pass
// through and fail the test.
QString untrustedText(const std::function<void()>& check) {
    try {
        check();
    } catch (const CloudTransferUntrusted& e) {
        return e.message();
    }
    return QStringLiteral("ok");
}

}  // namespace

// Each case checks both ends, with one expected text per end. Missing records pass when nothing is
// expected and are refused when an identity is; a record that is there has to hold either way.
TEST(CloudTransferRecords, EachEndsRecordMustBeSignedByItAndHoldTheKeysTheBlockNames) {
    const QString other = test::TestDevice().identityKey();
    struct Case {
        const char* name;
        std::function<void(SignedState&)> change;
        std::optional<QString> expectedSender;  // "" stands for the sender's own identity
        std::optional<QString> expectedReceiver;
        QString senderText;
        QString receiverText;
    };
    const QString ok = QStringLiteral("ok");
    const Case cases[] = {
        {"as signed", [](SignedState&) {}, QString(), QString(), ok, ok},
        {"neither record, nothing expected",
         [](SignedState& s) {
             s.state.sender.reset();
             s.state.receiver.reset();
         },
         std::nullopt, std::nullopt, ok, ok},
        {"neither record, both expected",
         [](SignedState& s) {
             s.state.sender.reset();
             s.state.receiver.reset();
         },
         QString(), QString(), kCloudSenderUnsignedText, kCloudReceiverUnsignedText},
        {"signatures that do not hold",
         [](SignedState& s) {
             // The name is part of what the device signed, so changing it afterwards breaks the
             // signature.
             s.state.sender->name = QStringLiteral("Mallory");
             s.state.receiver->name = QStringLiteral("Mallory");
         },
         std::nullopt, std::nullopt, kCloudSenderRecordText, kCloudReceiverRecordText},
        {"records of other devices",
         [](SignedState& s) {
             s.state.sender = test::TestDevice().record();
             s.state.receiver = test::TestDevice().record();
         },
         std::nullopt, std::nullopt, kCloudSenderRecordText, kCloudReceiverRecordText},
        {"the service's own keys in the block",
         [](SignedState& s) {
             // The records stay true and the block no longer matches them, so the failure is about
             // the keys and not the record.
             s.state.encryption->senderEphemeral = test::TestDevice().ephemeralKey();
             s.state.encryption->receiverEphemeral = test::TestDevice().ephemeralKey();
         },
         std::nullopt, std::nullopt, kCloudSenderKeysText, kCloudReceiverKeyText},
        {"another identity named for the sender",
         [&](SignedState& s) { s.state.encryption->senderIdentityKey = other; }, std::nullopt, std::nullopt,
         kCloudSenderKeysText, ok},
        {"other devices expected", [](SignedState&) {}, other, other, kCloudSenderIdentityText,
         kCloudReceiverIdentityText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedState s;
        // A device's identity exists once the case's SignedState is built, so the table holds an
        // empty string that is filled in here. Nullopt stays nullopt.
        const auto expected = [](const std::optional<QString>& e, const test::TestDevice& d) {
            return e && e->isEmpty() ? std::optional(d.identityKey()) : e;
        };
        const std::optional<QString> sender = expected(c.expectedSender, s.sender);
        const std::optional<QString> receiver = expected(c.expectedReceiver, s.receiver);
        c.change(s);
        EXPECT_EQ(untrustedText([&] { checkSenderRecord(s.state, sender); }), c.senderText);
        EXPECT_EQ(untrustedText([&] { checkReceiverRecord(s.state, s.receiver.id, receiver); }),
                  c.receiverText);
    }
    // An untouched state, so the two refusals below come from what the caller asks for: another
    // receiving device, then another transfer.
    SignedState s;
    EXPECT_EQ(untrustedText([&] { checkReceiverRecord(s.state, test::TestDevice().id, std::nullopt); }),
              kCloudReceiverIdentityText);
    EXPECT_EQ(untrustedText([&] { checkStateIsFor(s.state, QStringLiteral("t_2")); }),
              kCloudOtherTransferText);
}

// verified() has three outcomes: a manifest, an empty result for a transfer that carries none, or
// a throw. An altered text fails as a signature, while a plan or key changed beside an untouched
// text fails as a plan.
TEST(CloudManifest, IsTakenOnlyWhenTheSendersKeySignedThisBlockAndPlan) {
    const auto digest = [](int n) { return crypto::sha256(QByteArray::number(n)); };
    // One entry per file, with the 32-byte digests of its chunks joined in order: one digest for
    // the first file and two, 64 bytes, for the second. This must fit the chunk counts in
    // SignedState.
    const SealedDigests digests{digest(0), digest(1) + digest(2)};
    const auto signedBy = [&](SignedState& s, const test::TestDevice& signer) {
        // The payload is built from the block, so the mode has to be set before it. The signer may
        // be another device than the one the block names, which is how the case with a wrong key
        // is made.
        s.state.encryption->mode = QString::fromLatin1(kEncryptionModeEnvelope);
        const QString payload = manifestPayload(*s.state.encryption, s.state.files, digests);
        s.state.encryption->manifestSignature = manifestSignatureText(payload, signer.sign(payload));
    };
    struct Case {
        const char* name;
        std::function<void(SignedState&)> change;
        bool noIdentity;
        QString text;  // "none": taken as a transfer without a manifest
    };
    const Case cases[] = {
        {"as signed", [&](SignedState& s) { signedBy(s, s.sender); }, false, QStringLiteral("ok")},
        {"signed by another key", [&](SignedState& s) { signedBy(s, test::TestDevice()); }, false,
         kCloudManifestSignatureText},
        {"nothing to check it with", [&](SignedState& s) { signedBy(s, s.sender); }, true,
         kCloudManifestSignatureText},
        {"its text altered",
         [&](SignedState& s) {
             signedBy(s, s.sender);
             QString& text = *s.state.encryption->manifestSignature;
             // An A becomes B and anything else becomes A, so the text changes whatever stood
             // there.
             text[text.indexOf(QLatin1Char('.')) + 5] =
                 text[text.indexOf(QLatin1Char('.')) + 5] == 'A' ? 'B' : 'A';
         },
         false, kCloudManifestSignatureText},
        {"a file renamed after signing",
         [&](SignedState& s) {
             signedBy(s, s.sender);
             s.state.files[1].name = QStringLiteral("b.exe");
         },
         false, kCloudManifestPlanText},
        {"a file dropped after signing",
         [&](SignedState& s) {
             signedBy(s, s.sender);
             s.state.files.removeLast();
         },
         false, kCloudManifestPlanText},
        {"the block's key changed after signing",
         [&](SignedState& s) {
             signedBy(s, s.sender);
             s.state.encryption->senderEphemeral = test::TestDevice().ephemeralKey();
         },
         false, kCloudManifestPlanText},
        {"no manifest", [](SignedState&) {}, false, QStringLiteral("none")},
        {"a value of another form", [](SignedState& s) { s.state.encryption->manifestSignature = "sig"; },
         false, QStringLiteral("none")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedState s;
        c.change(s);
        std::optional<CloudManifest> manifest;
        const QString text = untrustedText([&] {
            manifest = CloudManifest::verified(
                s.state, c.noIdentity ? std::nullopt : std::optional(s.sender.identityKey()));
        });
        // No throw and no manifest reads as none, which covers both a missing value and one that
        // does not have the form of a manifest.
        EXPECT_EQ(text == QLatin1String("ok") && !manifest ? QStringLiteral("none") : text, c.text);
    }
    SignedState s;
    signedBy(s, s.sender);
    const CloudManifest manifest = *CloudManifest::verified(s.state, s.sender.identityKey());
    // The arguments are file index, chunk index and digest. digest(2) belongs to the second file's
    // second chunk, so it fits at (1, 1) and is refused at (1, 0).
    EXPECT_EQ(untrustedText([&] { manifest.checkChunk(1, 1, digest(2)); }), QStringLiteral("ok"));
    EXPECT_EQ(untrustedText([&] { manifest.checkChunk(1, 0, digest(2)); }), kCloudManifestChunkText);
    EXPECT_EQ(untrustedText([&] { manifest.checkChunk(0, 0, digest(1)); }), kCloudManifestChunkText);
    // The second file has chunks 0 and 1, so index 2 lies past its digests and has to be refused
    // as a mismatch.
    EXPECT_EQ(untrustedText([&] { manifest.checkChunk(1, 2, digest(2)); }), kCloudManifestChunkText);
}

// Time is passed in as milliseconds, so the test moves the clock without waiting. The queue
// remembers that something was dropped and tells when to look again.
TEST(CloudAnnouncements, AFloodIsBoundedPerSenderAndHeardAgainOnceItIsOver) {
    CloudAnnouncementLimits limits;
    limits.burstPerSender = 8;
    limits.perSecondPerSender = 2;
    limits.lookAgainQuietMs = 5'000;
    limits.lookAgainEveryMs = 60'000;
    CloudTransferAnnouncements queue(limits);
    const auto event = [](const QString& id, const QString& sender) {
        return CloudTransferCreatedEvent{id, sender, QStringLiteral("Alice"), 1, 3};
    };
    using Offer = CloudTransferAnnouncements::Offer;
    EXPECT_EQ(queue.lookAgainInMs(0), std::nullopt);

    // 10,000 a second for 10 s, all naming one sender: a burst, then its rate.
    int queued = 0;
    // Of 100,000 offers the sender gets its burst of 8 plus 2 a second, so at most 28; the lower
    // bound of 26 allows for a last second that is not complete. The ids differ, so none is merged
    // as a repeat.
    for (qint64 ms = 0; ms < 10'000; ++ms) {
        for (int i = 0; i < 10; ++i) {
            queued +=
                queue.offer(event(QStringLiteral("flood-%1-%2").arg(ms).arg(i), QStringLiteral("kovra-a")),
                            ms) == Offer::queued;
        }
        queue.take(64);  // a screen that keeps up
    }
    EXPECT_LE(queued, 8 + 2 * 10);
    EXPECT_GE(queued, 8 + 2 * 9);
    // Another sender is not held back by it; a repeat of a waiting
    // transfer is coalesced and costs nothing.
    EXPECT_EQ(queue.offer(event(QStringLiteral("b1"), QStringLiteral("kovra-b")), 10'000), Offer::queued);
    EXPECT_EQ(queue.offer(event(QStringLiteral("b1"), QStringLiteral("kovra-b")), 10'000), Offer::coalesced);
    EXPECT_EQ(queue.size(), 1);

    // Heard again once no drop came for the quiet period, then not again
    // for a while.
    EXPECT_TRUE(queue.hasDropped());
    // The last drop came at 9,999, and 5,000 quiet milliseconds after it make 14,999, which is
    // 4,999 from now.
    EXPECT_EQ(queue.lookAgainInMs(10'000), 4'999);
    EXPECT_FALSE(queue.lookAgainDue(14'998));
    EXPECT_TRUE(queue.lookAgainDue(14'999));
    queue.lookedAgain(14'999);
    EXPECT_EQ(queue.lookAgainInMs(15'000), std::nullopt);
    EXPECT_EQ(queue.offer(event(QStringLiteral("late"), QStringLiteral("kovra-a")), 15'000), Offer::queued);
    // Twenty more in the same millisecond exceed the burst of 8, so some are dropped and another
    // look is wanted.
    for (int i = 0; i < 20; ++i) {
        queue.offer(event(QStringLiteral("again-%1").arg(i), QStringLiteral("kovra-a")), 15'000);
    }
    // The quiet period ends at 20,000, but the look at 14,999 holds the next one back for 60,000,
    // until 74,999; that leaves 54,999.
    EXPECT_EQ(queue.lookAgainInMs(20'000), 14'999 + 60'000 - 20'000);

    // A full queue takes nothing more, and is not looked at again until it has room.
    CloudTransferAnnouncements full(CloudAnnouncementLimits{.maxQueued = 2, .lookAgainQuietMs = 10});
    // Three senders with one offer each stay within the limit per sender, so the third is dropped
    // because the queue holds 2.
    for (int i = 0; i < 3; ++i) {
        full.offer(event(QStringLiteral("s%1").arg(i), QStringLiteral("kovra-s%1").arg(i)), 0);
    }
    EXPECT_EQ(full.size(), 2);
    EXPECT_FALSE(full.lookAgainDue(100));
    // The quiet period ended long ago, yet the answer is 10 and not 0, so a caller that sets a
    // timer by it does not spin while the queue is full.
    EXPECT_EQ(full.lookAgainInMs(100), 10);
    full.take(1);
    // The drop is still remembered, so one free place makes the look due at once.
    EXPECT_TRUE(full.lookAgainDue(100));
}
