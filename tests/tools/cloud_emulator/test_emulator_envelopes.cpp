// Envelope transfers: one upload for several recipients, each completing or
// declining on its own.
#include "emulator_fixture.h"

using namespace kovra;
using namespace kovra::test;

namespace {

class Envelopes : public EmulatorTest {
protected:
    Envelopes() {
        for (const TestDevice* d : {&a, &b, &c}) {
            EXPECT_EQ(registerDevice(*d).status, 200);
        }
    }
    static RecipientEnvelope recipient(const TestDevice& d) {
        return RecipientEnvelope{d.id, d.identityKey(), QStringLiteral("pk_") + randomToken(),
                                 base64UrlNoPadding(crypto::randomBytes(60))};
    }
    Json body(QList<RecipientEnvelope> recipients) {
        Json j = plan(a.record(), {file});
        j["encryption"] =
            CloudTransferEncryption{"kovra-envelope-v1", a.ephemeralKey(), std::nullopt,
                                    a.identityKey(),     std::nullopt,     std::move(recipients)}
                .toJson();
        return j;
    }
    Answer create(const Json& j) { return call("POST", "/v1/e-transfers", j); }
    QString createForBoth() {
        const Answer answer = create(body({recipient(b), recipient(c)}));
        EXPECT_EQ(answer.status, 200) << answer;
        return parseCloudTransferState(QString::fromUtf8(answer.body)).id;
    }
    Answer state(const QString& id, const TestDevice& who, const char* family = "e-transfers") {
        return call("GET", QStringLiteral("/v1/%1/%2").arg(QLatin1String(family), id).toLatin1(),
                    QByteArray(), who.actor());
    }
    Answer post(const QString& id, const char* family, const char* what, const TestDevice& who) {
        return call(
            "POST",
            QStringLiteral("/v1/%1/%2/%3").arg(QLatin1String(family), id, QLatin1String(what)).toLatin1(),
            QByteArray(), who.actor());
    }

    TestDevice a, b, c;
    CloudTransferFile file = planFile(0, 10);
};

}  // namespace

TEST_F(Envelopes, CreateChecksEveryRecipientAndTheSendersKeys) {
    RecipientEnvelope wrongKey = recipient(b);
    wrongKey.identityKey = TestDevice().identityKey();
    RecipientEnvelope shortKey = recipient(b);
    shortKey.encryptedContentKey = base64UrlNoPadding(crypto::randomBytes(32));
    Json otherEphemeral = body({recipient(b)});
    otherEphemeral["encryption"]["senderEphemeral"] = utf8(TestDevice().ephemeralKey());
    Json otherIdentity = body({recipient(b)});
    otherIdentity["encryption"]["senderIdentityKey"] = utf8(TestDevice().identityKey());
    Json deviceMode = body({recipient(b)});
    deviceMode["encryption"]["mode"] = "x25519-aesgcm";
    const struct {
        const char* what;
        Json body;
        int status;
    } cases[] = {
        {"no recipient", body({}), 400},
        {"a recipient twice", body({recipient(b), recipient(b)}), 400},
        {"a recipient never seen", body({recipient(TestDevice())}), 404},
        {"a recipient under another key", body({wrongKey}), 403},
        {"a wrapped key of the wrong size", body({shortKey}), 400},
        {"an ephemeral key not the sender's", otherEphemeral, 403},
        {"an identity key not the sender's", otherIdentity, 403},
        {"the device mode", deviceMode, 400},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(create(k.body).status, k.status) << k.what;
    }
    EXPECT_TRUE(emulator().transfers().isEmpty());
}

TEST_F(Envelopes, RecipientsReadThemOnTheirOwnRoutesOnlyAndTheBlockComesBackAsSent) {
    EventsClient forB, forC;
    ASSERT_TRUE(forB.open(port(), b.id, b.actor()));
    ASSERT_TRUE(forC.open(port(), c.id, c.actor()));
    const Json sent = body({recipient(b), recipient(c)});
    const Answer created = create(sent);
    ASSERT_EQ(created.status, 200) << created;
    const QString id = jsonText(created.json()["id"]);
    EXPECT_FALSE(created.json().contains("receiverId"));
    EXPECT_EQ(created.json()["encryption"], sent["encryption"]);
    ASSERT_TRUE(forB.waitFrames(1));
    ASSERT_TRUE(forC.waitFrames(1));
    EXPECT_EQ(jsonText(forC.frame(0)["transferId"]), id);

    // 403, not 404, on the device route: that is how a receiver finds the envelope route.
    const Answer onDeviceRoute = state(id, b, "transfers");
    EXPECT_EQ(onDeviceRoute.status, 403);
    EXPECT_EQ(state(id, b).status, 200);
    EXPECT_EQ(state(id, a).status, 200);
    EXPECT_EQ(state(id, TestDevice()).status, 403);
    EXPECT_EQ(parseCloudTransferState(QString::fromUtf8(state(id, c).body)).encryption->recipients.size(), 2);
}

TEST_F(Envelopes, ADeclineEndsTheTransferForThatRecipientAlone) {
    const QString id = createForBoth();
    ASSERT_EQ(call("PUT", chunkPath(id, file, 0, "e-transfers"), sealedChunk(file, 0), a.actor()).status,
              200);
    // The decline goes through the device cancel route.
    ASSERT_EQ(post(id, "transfers", "cancel", b).status, 200);
    EXPECT_EQ(state(id, b).status, 404);
    EXPECT_EQ(call("GET", chunkPath(id, file, 0, "e-transfers"), QByteArray(), b.actor()).status, 404);
    EXPECT_EQ(post(id, "e-transfers", "complete", b).status, 410);
    EXPECT_EQ(state(id, c).status, 200);
    EXPECT_EQ(call("GET", chunkPath(id, file, 0, "e-transfers"), QByteArray(), c.actor()).body,
              sealedChunk(file, 0));
    EXPECT_EQ(post(id, "e-transfers", "complete", a).status, 200);
    EXPECT_FALSE(emulator().transfer(id)->chunksFreed);
    // The last recipient done: the bodies go.
    ASSERT_EQ(post(id, "e-transfers", "complete", c).status, 200);
    const emu::EmulatorTransfer t = *emulator().transfer(id);
    EXPECT_TRUE(t.chunksFreed);
    EXPECT_EQ(t.recipients, (QMap<QString, QString>{{b.id, "declined"}, {c.id, "done"}}));
    EXPECT_EQ(call("PUT", chunkPath(id, file, 0, "e-transfers"), sealedChunk(file, 0), a.actor()).status,
              410);
}

TEST_F(Envelopes, TheSendersCancelEndsItForEveryoneAndOnlyPendingRecipientsHearOfIt) {
    const QString cancelled = createForBoth();
    ASSERT_EQ(post(cancelled, "transfers", "cancel", a).status, 200);
    EXPECT_EQ(state(cancelled, b).status, 404);
    EXPECT_EQ(state(cancelled, c).status, 404);

    const QString open = createForBoth();
    ASSERT_EQ(post(open, "transfers", "cancel", b).status, 200);  // b declines
    EventsClient forB, forC;
    ASSERT_TRUE(forB.open(port(), b.id, b.actor()));
    ASSERT_TRUE(forC.open(port(), c.id, c.actor()));
    emulator().pushFrame(b.id, QStringLiteral("marker"));
    emulator().pushFrame(c.id, QStringLiteral("marker"));
    ASSERT_TRUE(forB.waitFrames(1));
    ASSERT_TRUE(forC.waitFrames(2));
    EXPECT_EQ(forB.frames, QStringList{"marker"});
    EXPECT_EQ(jsonText(forC.frame(0)["transferId"]), open);
    EXPECT_EQ(forC.frames.size(), 2);
}
