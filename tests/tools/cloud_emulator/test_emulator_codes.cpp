// Transfers by code: creation without a receiver, the claim rules and the
// limit on failed claims.
#include <QRegularExpression>

#include "emulator_fixture.h"

using namespace kovra;
using namespace kovra::test;

namespace {

class Codes : public EmulatorTest {
protected:
    Codes() {
        EXPECT_EQ(registerDevice(a).status, 200);
        EXPECT_EQ(registerDevice(b).status, 200);
    }
    CloudStrangerTransferSession create() {
        Json body = plan(a.record(), {file});
        body["encryptionMode"] = "x25519-aesgcm";
        const Answer answer = call("POST", "/v1/stranger-transfers", body);
        EXPECT_EQ(answer.status, 200) << answer;
        return parseCloudStrangerTransferSession(QString::fromUtf8(answer.body));
    }
    Answer claim(const QString& code, const TestDevice& who) {
        return call("POST", "/v1/stranger-transfers/" + code.toLatin1() + "/claim", QByteArray(),
                    who.actor());
    }

    TestDevice a, b;
    CloudTransferFile file = planFile(0, 20);
};

}  // namespace

TEST_F(Codes, AnUnclaimedCodeHasAPendingReceiverAndNoReceiverKey) {
    const CloudStrangerTransferSession session = create();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(session.code).hasMatch());
    EXPECT_TRUE(session.transfer.receiverId.startsWith("pending:"));
    EXPECT_FALSE(session.transfer.receiverId.contains(session.code));
    ASSERT_TRUE(session.transfer.encryption);
    EXPECT_EQ(session.transfer.encryption->mode, "x25519-aesgcm");
    EXPECT_FALSE(session.transfer.encryption->receiverEphemeral);
    EXPECT_EQ(session.transfer.encryption->senderEphemeral, a.ephemeralKey());
    // Nothing can be sealed for a receiver nobody knows yet.
    const Answer early =
        call("PUT", chunkPath(session.transfer.id, file, 0), sealedChunk(file, 0), a.actor());
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(emulator().transfer(session.transfer.id)->state, "pending");
}

TEST_F(Codes, TheClaimMakesTheClaimerTheReceiverOnceAndTellsItNothing) {
    EventsClient events;
    ASSERT_TRUE(events.open(port(), b.id, b.actor()));
    const CloudStrangerTransferSession session = create();
    const SignedDeviceEnvelope claimer = b.record();
    const Answer claimed = call("POST", "/v1/stranger-transfers/" + session.code.toLatin1() + "/claim",
                                QByteArray(), claimer.actorHeader().toLatin1());
    ASSERT_EQ(claimed.status, 200) << claimed;
    const CloudStrangerTransferSession after =
        parseCloudStrangerTransferSession(QString::fromUtf8(claimed.body));
    EXPECT_EQ(after.code, session.code);
    EXPECT_EQ(after.transfer.id, session.transfer.id);
    EXPECT_EQ(after.transfer.receiverId, b.id);
    EXPECT_EQ(after.transfer.encryption->receiverEphemeral, claimer.ephemeral);
    // The claimer started this receive itself: no event, or it would start a second one.
    ASSERT_EQ(emulator().pushFrame(b.id, QStringLiteral("marker")), 1);
    ASSERT_TRUE(events.waitFrames(1));
    EXPECT_EQ(events.frames, QStringList{"marker"});

    // Now an ordinary device transfer for both ends.
    const Answer polled =
        call("GET", "/v1/transfers/" + session.transfer.id.toLatin1(), QByteArray(), a.actor());
    EXPECT_EQ(parseCloudTransferState(QString::fromUtf8(polled.body)).receiverId, b.id);
    EXPECT_EQ(call("PUT", chunkPath(session.transfer.id, file, 0), sealedChunk(file, 0), a.actor()).status,
              200);
    EXPECT_EQ(claim(session.code, b).status, 200);
    const Answer taken = claim(session.code, TestDevice());
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.error(), "code already claimed");
}

TEST_F(Codes, ClaimsOfCodesThatDoNotExistOrAreGoneAreRefused) {
    emulator().setLifetimes({emu::kHourMs, emu::kHourMs, 1000});
    const CloudStrangerTransferSession expiring = create();
    const CloudStrangerTransferSession cancelled = create();
    ASSERT_EQ(
        call("POST", "/v1/transfers/" + cancelled.transfer.id.toLatin1() + "/cancel", QByteArray(), a.actor())
            .status,
        200);
    const struct {
        const char* what;
        QString code;
        int status;
    } cases[] = {
        {"lower case", expiring.code.toLower(), 404},
        {"no dash", QString(expiring.code).remove('-'), 404},
        {"unknown", QStringLiteral("ZZZZ-ZZZZ"), 404},
        {"cancelled", cancelled.code, 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claim(c.code, b).status, c.status) << c.what;
    }
    EXPECT_EQ(call("POST", "/v1/stranger-transfers/" + expiring.code.toLatin1() + "/claim").status, 401);
    ASSERT_TRUE(
        waitUntil([&] { return emulator().transfer(expiring.transfer.id)->state == "expired"; }, 5000));
    const Answer late = claim(expiring.code, b);
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(late.error(), "code expired");
}

TEST_F(Codes, TenFailedClaimsInAMinuteStopTheClaimer) {
    const CloudStrangerTransferSession session = create();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(claim(QStringLiteral("AAAA-%1").arg(1000 + i), b).status, 404) << i;
    }
    const Answer stopped = claim(session.code, b);
    EXPECT_EQ(stopped.status, 429);
    EXPECT_EQ(stopped.error(), "too many failed claims");
    EXPECT_TRUE(emulator().transfer(session.transfer.id)->receiverId.startsWith("pending:"));
    // Another claimer is not held back by b's failures.
    TestDevice c;
    EXPECT_EQ(claim(session.code, c).status, 200);
}
