// Device-to-device transfers: creation, chunks while they upload, the strict
// chunk size, completion by both ends, cancel, expiry and the replay of
// pending transfers to a socket that opens.
#include "emulator_fixture.h"

using namespace kovra;
using namespace kovra::test;

namespace {

class Transfers : public EmulatorTest {
protected:
    Transfers() {
        EXPECT_EQ(registerDevice(a).status, 200);
        EXPECT_EQ(registerDevice(b).status, 200);
    }
    // A transfer from a to b of one file in three chunks (16, 16 and 8 bytes).
    CloudTransferState create() {
        const Answer answer = createTransfer(a, b, {file});
        EXPECT_EQ(answer.status, 200) << answer;
        return parseCloudTransferState(QString::fromUtf8(answer.body));
    }
    Answer put(const QString& transferId, qint64 index, const QByteArray& body, const TestDevice& who) {
        return call("PUT", chunkPath(transferId, file, index), body, who.actor(), "application/octet-stream");
    }
    Answer get(const QString& transferId, qint64 index, const TestDevice& who) {
        return call("GET", chunkPath(transferId, file, index), QByteArray(), who.actor());
    }
    Answer state(const QString& transferId, const TestDevice& who) {
        return call("GET", "/v1/transfers/" + transferId.toLatin1(), QByteArray(), who.actor());
    }
    Answer post(const QString& transferId, const char* what, const TestDevice& who) {
        return call("POST", "/v1/transfers/" + transferId.toLatin1() + "/" + what, QByteArray(), who.actor());
    }
    void uploadAll(const QString& transferId) {
        for (qint64 i = 0; i < file.chunkCount; ++i) {
            ASSERT_EQ(put(transferId, i, sealedChunk(file, i), a).status, 200);
        }
    }

    TestDevice a, b;
    CloudTransferFile file = planFile(0, 40);
};

}  // namespace

TEST_F(Transfers, CreateRefusesWhatNoSoundClientSends) {
    const auto patched = [](Json j, const char* key, Json value) {
        j[key] = std::move(value);
        return j;
    };
    const auto body = [&](const QList<CloudTransferFile>& files) {
        Json j = plan(a.record(), files);
        j["receiverId"] = utf8(b.id);
        j["encryptionMode"] = "x25519-aesgcm";
        return j;
    };
    CloudTransferFile badCount = planFile(0, 40);
    badCount.chunkCount = 2;
    CloudTransferFile badId = planFile(0, 1);
    badId.id = QStringLiteral("file/0");
    CloudTransferFile zeroChunk = planFile(0, 1);
    zeroChunk.chunkSize = 0;
    CloudTransferFile huge = planFile(0, 100LL * 1024 * 1024 * 1024, 8 * 1024 * 1024);
    TestDevice impostor;
    impostor.id = a.id;
    SignedDeviceEnvelope unsigned_ = a.record();
    unsigned_.name = QStringLiteral("changed");
    const struct {
        const char* what;
        Json body;
        int status;
        const char* error;
    } cases[] = {
        {"receiver never registered", patched(body({file}), "receiverId", "kovra-nobody"), 404,
         "receiver not registered"},
        {"plaintext", patched(body({file}), "encryptionMode", "none"), 400, nullptr},
        {"no files", body({}), 400, nullptr},
        {"chunk count off", body({badCount}), 400, nullptr},
        {"file id with a slash", body({badId}), 400, nullptr},
        {"same file id twice", body({file, file}), 400, nullptr},
        {"zero chunk size", body({zeroChunk}), 400, nullptr},
        {"beyond the quota", body({huge}), 413, nullptr},
        {"sender record altered", patched(body({file}), "sender", unsigned_.toJson()), 401, nullptr},
        {"sender id bound to another key", patched(body({file}), "sender", impostor.record().toJson()), 403,
         nullptr},
    };
    for (const auto& c : cases) {
        const Answer answer = call("POST", "/v1/transfers", c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer;
        if (c.error) {
            EXPECT_EQ(answer.error(), c.error) << c.what;
        }
    }
    EXPECT_TRUE(emulator().transfers().isEmpty());
}

TEST_F(Transfers, TheReceiverHearsOfItAndReadsEachChunkOnceItIsStored) {
    EventsClient events;
    ASSERT_TRUE(events.open(port(), b.id, b.actor()));
    const CloudTransferFile second = planFile(1, 0);
    const Answer created = createTransfer(a, b, {file, second});
    ASSERT_EQ(created.status, 200) << created;
    const CloudTransferState s = parseCloudTransferState(QString::fromUtf8(created.body));
    EXPECT_TRUE(s.id.startsWith("t_"));
    EXPECT_EQ(s.senderId, a.id);
    EXPECT_EQ(s.receiverId, b.id);
    EXPECT_EQ(s.files, (QList<CloudTransferFile>{file, second}));
    ASSERT_TRUE(s.encryption);
    EXPECT_EQ(*s.encryption,
              (CloudTransferEncryption{
                  "x25519-aesgcm", a.ephemeralKey(), b.ephemeralKey(), a.identityKey(), std::nullopt, {}}));
    // The signed records of both ends ride along.
    EXPECT_EQ(SignedDeviceEnvelope::fromJson(created.json()["sender"]).identity, a.identityKey());
    EXPECT_EQ(SignedDeviceEnvelope::fromJson(created.json()["receiver"]).ephemeral, b.ephemeralKey());

    ASSERT_TRUE(events.waitFrames(1));
    EXPECT_EQ(events.frame(0), (Json{{"type", "transfer.created"},
                                     {"transferId", utf8(s.id)},
                                     {"senderId", utf8(a.id)},
                                     {"senderName", "PC"},
                                     {"fileCount", 2},
                                     {"totalBytes", 40},
                                     {"expiresAt", s.expiresAt}}));

    ASSERT_EQ(put(s.id, 1, sealedChunk(file, 1, 'b'), a).status, 200);
    const CloudTransferState partial = parseCloudTransferState(QString::fromUtf8(state(s.id, b).body));
    EXPECT_TRUE(partial.hasChunk(file.id, 1));
    EXPECT_FALSE(partial.hasChunk(file.id, 0));
    EXPECT_EQ(get(s.id, 1, b).body, sealedChunk(file, 1, 'b'));
    const Answer missing = get(s.id, 0, b);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "chunk not found");
    // A second upload of a chunk replaces the first.
    ASSERT_EQ(put(s.id, 1, sealedChunk(file, 1, 'c'), a).status, 200);
    EXPECT_EQ(get(s.id, 1, b).body, sealedChunk(file, 1, 'c'));
    EXPECT_EQ(*emulator().chunk(s.id, file.id, 1), sealedChunk(file, 1, 'c'));
}

TEST_F(Transfers, AChunkBeingUploadedIsNotListedUntilItsBodyIsComplete) {
    const CloudTransferState s = create();
    ASSERT_EQ(put(s.id, 0, sealedChunk(file, 0, 'o'), a).status, 200);
    // Half of a first copy of chunk 1 and half of a new copy of chunk 0.
    const QByteArray fresh = sealedChunk(file, 1, 'f');
    const QByteArray replacement = sealedChunk(file, 0, 'n');
    RawHttpClient first, second;
    ASSERT_TRUE(first.connect(port()));
    ASSERT_TRUE(second.connect(port()));
    const auto startUpload = [&](RawHttpClient& client, qint64 index, const QByteArray& body) {
        client.send("PUT " + chunkPath(s.id, file, index) + " HTTP/1.1\r\nx-kovra-actor: " + a.actor() +
                    "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body.left(10));
    };
    startUpload(first, 1, fresh);
    startUpload(second, 0, replacement);
    ASSERT_TRUE(waitUntil([&] { return emulator().stats().inFlight == 2; }));
    const CloudTransferState during = parseCloudTransferState(QString::fromUtf8(state(s.id, b).body));
    EXPECT_FALSE(during.hasChunk(file.id, 1));
    EXPECT_EQ(get(s.id, 1, b).status, 404);
    EXPECT_EQ(get(s.id, 0, b).body, sealedChunk(file, 0, 'o'));

    first.send(fresh.mid(10));
    second.send(replacement.mid(10));
    EXPECT_EQ(first.read().status, 200);
    EXPECT_EQ(second.read().status, 200);
    EXPECT_TRUE(parseCloudTransferState(QString::fromUtf8(state(s.id, b).body)).hasChunk(file.id, 1));
    EXPECT_EQ(get(s.id, 1, b).body, fresh);
    EXPECT_EQ(get(s.id, 0, b).body, replacement);
}

TEST_F(Transfers, EveryChunkMustHaveItsExactSealedSize) {
    const CloudTransferState s = create();
    const QByteArray chunk0 = chunkPath(s.id, file, 0);
    const QByteArray head = "PUT " + chunk0 + " HTTP/1.1\r\nx-kovra-actor: " + a.actor() +
                            "\r\nContent-Type: application/octet-stream\r\n";
    const struct {
        const char* what;
        QByteArray request;
        int status;
    } cases[] = {
        {"one byte short", head + "Content-Length: 43\r\n\r\n" + QByteArray(43, 'x'), 400},
        {"one byte over", head + "Content-Length: 45\r\n\r\n" + QByteArray(45, 'x'), 400},
        {"chunked, too long",
         head + "Transfer-Encoding: chunked\r\n\r\n2d\r\n" + QByteArray(45, 'x') + "\r\n0\r\n\r\n", 400},
        {"chunked, too short",
         head + "Transfer-Encoding: chunked\r\n\r\n2b\r\n" + QByteArray(43, 'x') + "\r\n0\r\n\r\n", 400},
        {"chunked, exact",
         head + "Transfer-Encoding: chunked\r\n\r\n2c\r\n" + QByteArray(44, 'x') + "\r\n0\r\n\r\n", 200},
        {"not octet-stream",
         "PUT " + chunk0 + " HTTP/1.1\r\nx-kovra-actor: " + a.actor() +
             "\r\nContent-Type: application/json\r\nContent-Length: 44\r\n\r\n" + QByteArray(44, 'x'),
         415},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw(c.request).status, c.status) << c.what;
    }
    const struct {
        const char* what;
        QByteArray path;
        QByteArray body;
        const TestDevice* who;
        int status;
    } routed[] = {
        {"the last chunk is shorter", chunkPath(s.id, file, 2), QByteArray(36, 'x'), &a, 200},
        {"the last chunk at full size", chunkPath(s.id, file, 2), QByteArray(44, 'x'), &a, 400},
        {"past the last chunk", chunkPath(s.id, file, 3), QByteArray(36, 'x'), &a, 400},
        {"a leading zero", "/v1/transfers/" + s.id.toLatin1() + "/files/" + file.id.toLatin1() + "/chunks/01",
         QByteArray(44, 'x'), &a, 400},
        {"an unknown file", "/v1/transfers/" + s.id.toLatin1() + "/files/file-9-x/chunks/0",
         QByteArray(44, 'x'), &a, 404},
        {"uploaded by the receiver", chunk0, QByteArray(44, 'x'), &b, 403},
    };
    for (const auto& c : routed) {
        EXPECT_EQ(call("PUT", c.path, c.body, c.who->actor(), "application/octet-stream").status, c.status)
            << c.what;
    }
}

TEST_F(Transfers, SenderAndReceiverBothCompleteInEitherOrder) {
    const CloudTransferState s = create();
    ASSERT_EQ(put(s.id, 0, sealedChunk(file, 0), a).status, 200);
    const Answer early = post(s.id, "complete", a);
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.error(), "chunks missing");
    EXPECT_FALSE(emulator().transfer(s.id)->state == "uploaded");
    uploadAll(s.id);
    // The receiver may finish first: its last chunk is listed before the sender hears back.
    ASSERT_EQ(post(s.id, "complete", b).status, 200);
    EXPECT_TRUE(emulator().transfer(s.id)->chunksFreed);
    const Answer late = put(s.id, 0, sealedChunk(file, 0), a);
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(late.error(), "transfer completed");
    EXPECT_EQ(get(s.id, 0, b).status, 410);
    EXPECT_EQ(post(s.id, "complete", a).status, 200);
    EXPECT_EQ(post(s.id, "complete", b).status, 200);
    EXPECT_EQ(emulator().transfer(s.id)->state, "delivered");
}

TEST_F(Transfers, ACancelIsFinalForBothEnds) {
    TestDevice stranger;
    const struct {
        const char* what;
        const TestDevice* canceller;
    } cases[] = {{"by the receiver", &b}, {"by the sender", &a}};
    for (const auto& c : cases) {
        const CloudTransferState s = create();
        ASSERT_EQ(put(s.id, 0, sealedChunk(file, 0), a).status, 200);
        EXPECT_EQ(post(s.id, "cancel", stranger).status, 403) << c.what;
        ASSERT_EQ(post(s.id, "cancel", *c.canceller).status, 200) << c.what;
        for (const TestDevice* who : {&a, &b}) {
            const Answer gone = state(s.id, *who);
            EXPECT_EQ(gone.status, 404) << c.what;
            EXPECT_EQ(gone.error(), "transfer cancelled") << c.what;
        }
        EXPECT_EQ(get(s.id, 0, b).status, 404) << c.what;
        EXPECT_EQ(put(s.id, 1, sealedChunk(file, 1), a).status, 410) << c.what;
        EXPECT_EQ(post(s.id, "complete", a).status, 410) << c.what;
        EXPECT_EQ(post(s.id, "cancel", *c.canceller).status, 200) << c.what;
        EXPECT_TRUE(emulator().transfer(s.id)->chunksFreed);
    }
}

TEST_F(Transfers, OnlyItsTwoEndsSeeATransfer) {
    const CloudTransferState s = create();
    EXPECT_EQ(state(s.id, a).status, 200);
    EXPECT_EQ(state(s.id, b).status, 200);
    EXPECT_EQ(state(s.id, TestDevice()).status, 403);
    EXPECT_EQ(get(s.id, 0, TestDevice()).status, 403);
    EXPECT_EQ(state(QStringLiteral("t_unknown"), a).status, 404);
}

TEST_F(Transfers, AnExpiredTransferIsGoneOnEveryRoute) {
    emulator().setLifetimes({emu::kHourMs, 1000, emu::kHourMs});
    const CloudTransferState s = create();
    ASSERT_EQ(put(s.id, 0, sealedChunk(file, 0), a).status, 200);
    EXPECT_LE(s.expiresAt, nowMs() + 1000);
    ASSERT_TRUE(waitUntil([&] { return state(s.id, b).status == 410; }, 5000));
    EXPECT_EQ(state(s.id, b).error(), "transfer expired");
    EXPECT_EQ(get(s.id, 0, b).status, 410);
    EXPECT_EQ(put(s.id, 1, sealedChunk(file, 1), a).status, 410);
    EXPECT_EQ(post(s.id, "complete", b).status, 410);
    EXPECT_EQ(post(s.id, "cancel", a).status, 410);
    EXPECT_TRUE(waitUntil([&] { return emulator().transfer(s.id)->chunksFreed; }));
    EXPECT_EQ(emulator().transfer(s.id)->state, "expired");
}

TEST_F(Transfers, ASocketThatOpensHearsOfEveryTransferStillWaitingForIt) {
    const CloudTransferState waiting = create();
    const CloudTransferState delivered = create();
    ASSERT_EQ(post(delivered.id, "complete", b).status, 200);
    const CloudTransferState cancelled = create();
    ASSERT_EQ(post(cancelled.id, "cancel", a).status, 200);
    const CloudTransferState uploaded = create();
    uploadAll(uploaded.id);
    ASSERT_EQ(post(uploaded.id, "complete", a).status, 200);

    EventsClient events;
    ASSERT_TRUE(events.open(port(), b.id, b.actor()));
    // The marker shows the replay is over.
    ASSERT_EQ(emulator().pushFrame(b.id, QStringLiteral("marker")), 1);
    ASSERT_TRUE(events.waitFrames(3));
    ASSERT_EQ(events.frames.size(), 3) << events.frames.join(' ').toStdString();
    EXPECT_EQ(jsonText(events.frame(0)["transferId"]), waiting.id);
    EXPECT_EQ(jsonText(events.frame(1)["transferId"]), uploaded.id);
    EXPECT_EQ(events.frames[2], "marker");
}
