// The client against the cloud stand-in: every route end to end, driven the
// way the engines and flows will drive it.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_device.h"
#include "expect_throws.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using test::expectThrows;
using test::runTask;

namespace {

using test::nowMs;

// A device whose actor provider signs a fresh record for every request, as
// the service container's does.
struct Device : test::TestDevice {
    using TestDevice::TestDevice;
    ActorProvider actor() {
        return [this](bool) {
            return [](SignedDeviceEnvelope r) -> QCoro::Task<SignedDeviceEnvelope> { co_return r; }(record());
        };
    }
};

// A small plan: chunks of 16 bytes keep the bodies tiny.
CloudTransferFile planFile(int index, qint64 size, qint64 chunkSize = 16) {
    return CloudTransferFile{
        QStringLiteral("file-%1-").arg(index) + randomToken().replace('_', 'x').replace('-', 'y'),
        QStringLiteral("f%1.bin").arg(index), size, chunkSize,
        std::max<qint64>(1, (size + chunkSize - 1) / chunkSize)};
}

QByteArray sealedChunk(const CloudTransferFile& file, qint64 index, char fill) {
    const qint64 plain = index < file.chunkCount - 1 ? file.chunkSize : file.size - index * file.chunkSize;
    return QByteArray(qsizetype(plain + kCloudChunkSealOverhead), fill);
}

int statusOf(const std::function<void()>& run) {
    return expectThrows<CloudApiException>(run).statusCode();
}

class AgainstStandIn : public ::testing::Test {
protected:
    AgainstStandIn() {
        EXPECT_TRUE(host.isListening());
        for (Device* d : {&alice, &bob, &carol}) {
            runTask(api->registerDevice(d->actor()));
        }
    }
    std::unique_ptr<CloudApiService> client(CloudHttpLimits limits = {}) {
        return std::make_unique<CloudApiService>(
            QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")),
            limits);
    }
    emu::CloudEmulator& emulator() { return host.emulator(); }

    emu::CloudEmulatorThread host;
    std::unique_ptr<CloudApiService> api = client();
    Device alice{QStringLiteral("Alice")}, bob{QStringLiteral("Bob")}, carol{QStringLiteral("Carol")};
    CloudTransferFile file = planFile(0, 20);  // two chunks: 16 and 4 bytes
};

}  // namespace

TEST_F(AgainstStandIn, DevicesRegisterAreLookedUpAndPublishTheirPrekeys) {
    const qint64 before = nowMs();
    const CloudDeviceRecord registered = runTask(api->registerDevice(alice.actor()));
    EXPECT_EQ(registered.device,
              (CloudDevice{alice.id, alice.name, QStringLiteral("linux"), alice.identityKey()}));
    EXPECT_GE(registered.expiresAt, before + 3500'000);
    EXPECT_LE(registered.expiresAt, nowMs() + 3700'000);
    EXPECT_EQ(runTask(api->getDevice(bob.id)).device.identity, bob.identityKey());
    EXPECT_EQ(statusOf([&] { runTask(api->getDevice(QStringLiteral("kovra-nobody00000000"))); }), 404);

    const SignedPrekey prekey = alice.prekey();
    runTask(api->publishPrekey(alice.actor(), prekey));
    const SignedPrekey fetched = runTask(api->getDevicePrekey(alice.id));
    EXPECT_EQ(fetched, prekey);
    EXPECT_TRUE(runTask(fetched.verify(alice.identityKey())));
    EXPECT_EQ(statusOf([&] { runTask(api->getDevicePrekey(carol.id)); }), 404);
}

TEST_F(AgainstStandIn, DeviceAndPrekeyAnswersAreReadOnlyWithinTheirBounds) {
    const SignedPrekey prekey = alice.prekey();
    runTask(api->publishPrekey(alice.actor(), prekey));
    enum class Op { registerDevice, getDevice, getPrekey };
    struct Case {
        const char* name;
        Op op;
        emu::FaultAction action;
        qint64 padTo;
        QString error;  // empty: read as if unpadded
    };
    const Case cases[] = {
        {"a prekey with room to spare", Op::getPrekey, emu::FaultAction::padBody, 8 * 1024, {}},
        {"a prekey padded to 1 MiB", Op::getPrekey, emu::FaultAction::padBody, 1024 * 1024,
         QStringLiteral("Cloud answer is larger than 16384 bytes")},
        {"a device record with room to spare", Op::getDevice, emu::FaultAction::padBody, 32 * 1024, {}},
        {"a device record padded to 1 MiB", Op::getDevice, emu::FaultAction::padBody, 1024 * 1024,
         QStringLiteral("Cloud answer is larger than 65536 bytes")},
        {"a registration padded to 1 MiB", Op::registerDevice, emu::FaultAction::padBody, 1024 * 1024,
         QStringLiteral("Cloud answer is larger than 65536 bytes")},
        {"a device record under a 200 KiB head", Op::getDevice, emu::FaultAction::padHead, 200 * 1024,
         QStringLiteral("The answer's head could not be read")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emu::FaultRule pad;
        pad.method = c.op == Op::registerDevice ? "POST" : "GET";
        pad.path = c.op == Op::registerDevice ? QStringLiteral("/v1/devices/register")
                   : c.op == Op::getDevice    ? QStringLiteral("/v1/devices/*")
                                              : QStringLiteral("/v1/devices/*/prekey");
        pad.action = c.action;
        pad.afterBytes = c.padTo;
        emulator().addFault(pad);
        const auto run = [&] {
            switch (c.op) {
                case Op::registerDevice:
                    EXPECT_EQ(runTask(api->registerDevice(alice.actor())).device.id, alice.id);
                    break;
                case Op::getDevice:
                    EXPECT_EQ(runTask(api->getDevice(alice.id)).device.identity, alice.identityKey());
                    break;
                case Op::getPrekey:
                    EXPECT_EQ(runTask(api->getDevicePrekey(alice.id)), prekey);
                    break;
            }
        };
        if (c.error.isEmpty()) {
            run();
        } else {
            EXPECT_EQ(expectThrows<KovraException>(run).message(), c.error);
        }
    }
}

TEST_F(AgainstStandIn, AMailboxMessageGoesFromPostToListToDelete) {
    const qint64 expiresAt = nowMs() + 7LL * 24 * 3600 * 1000;
    runTask(api->postMailboxMessage(alice.actor(), QStringLiteral("sealed-invite"), expiresAt, bob.id,
                                    QStringLiteral("group.invite")));
    const QList<MailboxMessage> inbox = runTask(api->getMailboxMessages(bob.actor()));
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_EQ(inbox[0].fromDeviceId, alice.id);
    EXPECT_EQ(inbox[0].toDeviceId, bob.id);
    EXPECT_EQ(inbox[0].type, "group.invite");
    EXPECT_EQ(inbox[0].ciphertext, "sealed-invite");
    EXPECT_EQ(inbox[0].expiresAt, expiresAt);
    EXPECT_TRUE(runTask(api->getMailboxMessages(alice.actor())).isEmpty());

    runTask(api->deleteMailboxMessage(bob.actor(), inbox[0].id));
    EXPECT_TRUE(runTask(api->getMailboxMessages(bob.actor())).isEmpty());
    EXPECT_EQ(statusOf([&] { runTask(api->deleteMailboxMessage(bob.actor(), inbox[0].id)); }), 404);
}

TEST_F(AgainstStandIn, ADeviceTransferIsUploadedReadWhileItUploadsAndCompletedByBothEnds) {
    emulator().clearRequestLog();
    const int builtBefore = alice.recordsBuilt + bob.recordsBuilt;

    const CloudTransferState created = runTask(api->createTransfer({file}, bob.id, alice.actor()));
    EXPECT_EQ(created.senderId, alice.id);
    EXPECT_EQ(created.receiverId, bob.id);
    EXPECT_EQ(created.files, QList<CloudTransferFile>{file});
    ASSERT_TRUE(created.encryption);
    EXPECT_EQ(created.encryption->mode, "x25519-aesgcm");
    EXPECT_EQ(created.encryption->receiverEphemeral, bob.ephemeralKey());

    runTask(api->uploadChunk(sealedChunk(file, 0, 'a'), 0, file.id, alice.actor(), created.id));
    const CloudTransferState partial = runTask(api->getTransfer(bob.actor(), created.id));
    EXPECT_TRUE(partial.hasChunk(file.id, 0));
    EXPECT_FALSE(partial.hasChunk(file.id, 1));
    EXPECT_EQ(runTask(api->downloadChunk(0, file.id, bob.actor(), created.id, file.chunkSize)),
              sealedChunk(file, 0, 'a'));
    EXPECT_EQ(
        statusOf([&] { runTask(api->downloadChunk(1, file.id, bob.actor(), created.id, file.chunkSize)); }),
        404);

    runTask(api->uploadChunk(sealedChunk(file, 1, 'b'), 1, file.id, alice.actor(), created.id));
    EXPECT_EQ(runTask(api->downloadChunk(1, file.id, bob.actor(), created.id, file.chunkSize)),
              sealedChunk(file, 1, 'b'));
    runTask(api->completeTransfer(alice.actor(), created.id));
    runTask(api->completeTransfer(bob.actor(), created.id));

    // One request per operation, each with a record of its own.
    EXPECT_EQ(emulator().requestLog().size(), 9);
    EXPECT_EQ(alice.recordsBuilt + bob.recordsBuilt - builtBefore, 9);
}

TEST_F(AgainstStandIn, OnlyTheTwoEndsSeeATransferAndACancelIsFinal) {
    const CloudTransferState created = runTask(api->createTransfer({file}, bob.id, alice.actor()));
    EXPECT_EQ(statusOf([&] { runTask(api->getTransfer(carol.actor(), created.id)); }), 403);
    runTask(api->cancelTransfer(alice.actor(), created.id));
    EXPECT_EQ(statusOf([&] { runTask(api->getTransfer(bob.actor(), created.id)); }), 404);
    EXPECT_EQ(statusOf([&] {
                  runTask(api->uploadChunk(sealedChunk(file, 0, 'a'), 0, file.id, alice.actor(), created.id));
              }),
              410);
}

TEST_F(AgainstStandIn, AnEnvelopeTransferIsReadOnItsOwnRoutesAndCancelledThroughTheDeviceRoute) {
    CloudTransferEncryption encryption{QStringLiteral("kovra-envelope-v1"),
                                       alice.ephemeralKey(),
                                       std::nullopt,
                                       alice.identityKey(),
                                       std::nullopt,
                                       {RecipientEnvelope{bob.id, bob.identityKey(), QStringLiteral("pk_1"),
                                                          base64UrlNoPadding(crypto::randomBytes(60))}}};
    const CloudTransferState created =
        runTask(api->createEnvelopeTransfer(encryption, {file}, alice.actor()));
    ASSERT_TRUE(created.encryption);
    EXPECT_EQ(*created.encryption, encryption);

    runTask(api->uploadEnvelopeChunk(sealedChunk(file, 0, 'e'), 0, file.id, alice.actor(), created.id));
    EXPECT_TRUE(runTask(api->getEnvelopeTransfer(bob.actor(), created.id)).hasChunk(file.id, 0));
    // The device route answers 403 for an envelope: the receiver's cue to read it as one.
    EXPECT_EQ(statusOf([&] { runTask(api->getTransfer(bob.actor(), created.id)); }), 403);
    EXPECT_EQ(runTask(api->downloadEnvelopeChunk(0, file.id, bob.actor(), created.id, file.chunkSize)),
              sealedChunk(file, 0, 'e'));
    runTask(api->uploadEnvelopeChunk(sealedChunk(file, 1, 'f'), 1, file.id, alice.actor(), created.id));
    runTask(api->completeEnvelopeTransfer(alice.actor(), created.id));
    runTask(api->completeEnvelopeTransfer(bob.actor(), created.id));

    const CloudTransferState second = runTask(api->createEnvelopeTransfer(encryption, {file}, alice.actor()));
    runTask(api->cancelTransfer(alice.actor(), second.id));
    EXPECT_EQ(statusOf([&] { runTask(api->getEnvelopeTransfer(bob.actor(), second.id)); }), 404);
}

TEST_F(AgainstStandIn, ACodeIsClaimedByItsNormalisedFormAndNeverLoggedWhole) {
    const test::LogCapture log;
    const CloudStrangerTransferSession session = runTask(api->createStrangerTransfer({file}, alice.actor()));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(session.code).hasMatch())
        << session.code.toStdString();
    EXPECT_TRUE(session.transfer.receiverId.startsWith(QStringLiteral("pending:")));
    ASSERT_TRUE(session.transfer.encryption);
    EXPECT_FALSE(session.transfer.encryption->receiverEphemeral);

    const QString typed = QStringLiteral("  ") + session.code.toLower().remove('-') + QStringLiteral(" ");
    const CloudStrangerTransferSession claimed = runTask(api->claimStrangerTransfer(typed, bob.actor()));
    EXPECT_EQ(claimed.transfer.id, session.transfer.id);
    EXPECT_EQ(claimed.transfer.receiverId, bob.id);
    EXPECT_EQ(claimed.transfer.encryption->receiverEphemeral, bob.ephemeralKey());
    // After the claim it is an ordinary device transfer for both ends.
    EXPECT_EQ(runTask(api->getTransfer(alice.actor(), session.transfer.id)).receiverId, bob.id);

    EXPECT_EQ(
        statusOf([&] { runTask(api->claimStrangerTransfer(QStringLiteral("zzzz-zzzz"), carol.actor())); }),
        404);
    EXPECT_FALSE(log.logged(session.code));
    EXPECT_FALSE(log.logged(session.code.toLower().remove('-')));
}

TEST_F(AgainstStandIn, AGroupCheckpointIsPublishedReadRelayedAndDeleted) {
    const QString scope = QStringLiteral("group-") + randomToken();
    EXPECT_EQ(runTask(api->getGroupCheckpoint(alice.actor(), scope)), std::nullopt);

    GroupCheckpoint first;
    first.scopeId = scope;
    first.type = QStringLiteral("equal_group");
    first.epoch = 1;
    first.createdAt = nowMs();
    first.name = QStringLiteral("Team");
    first.sendPolicy = QStringLiteral("open");
    first.members = {
        GroupCheckpointMember{alice.id, alice.identityKey(), QStringLiteral("owner"), alice.name, {}},
        GroupCheckpointMember{bob.id, bob.identityKey(), QStringLiteral("member"), bob.name, {}}};
    first.signedBy = alice.id;
    first = first.copyWith(alice.sign(first.payload()));
    runTask(api->putGroupCheckpoint(alice.actor(), first));

    EXPECT_EQ(runTask(api->getGroupCheckpoint(bob.actor(), scope)), first);
    EXPECT_EQ(statusOf([&] { runTask(api->getGroupCheckpoint(carol.actor(), scope)); }), 403);
    runTask(api->sendGroupMessage(alice.actor(), scope, QStringLiteral("Team"), QStringLiteral("hello"),
                                  {bob.id}, alice.name));
    runTask(api->notifyGroupMembershipChanged(QStringLiteral("added"), alice.actor(), bob.id, bob.name, scope,
                                              QStringLiteral("Team"), QStringLiteral(" welcome "), {bob.id}));

    runTask(api->deleteGroupCheckpoint(alice.actor(), scope, QStringLiteral("Team")));
    EXPECT_EQ(runTask(api->getGroupCheckpoint(bob.actor(), scope)), std::nullopt);
    EXPECT_EQ(
        statusOf([&] { runTask(api->deleteGroupCheckpoint(alice.actor(), scope, QStringLiteral("Team"))); }),
        404);
}

TEST_F(AgainstStandIn, TheLimitsHoldAgainstTheStandInsFaults) {
    const CloudTransferState created = runTask(api->createTransfer({file}, bob.id, alice.actor()));
    runTask(api->uploadChunk(sealedChunk(file, 0, 'a'), 0, file.id, alice.actor(), created.id));
    auto fast = client(CloudHttpLimits{2000, 300, 600, kCloudMaxJsonAnswerBytes});
    const QString chunks = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    auto fault = [&](emu::FaultAction action, const char* method, QString path, int delayMs = 0,
                     qint64 afterBytes = 0) {
        emulator().clearFaults();
        emu::FaultRule rule;
        rule.method = method;
        rule.path = std::move(path);
        rule.action = action;
        rule.delayMs = delayMs;
        rule.afterBytes = afterBytes;
        emulator().addFault(rule);
    };

    // A late head cuts a control route but not a chunk route.
    fault(emu::FaultAction::delayHead, "GET", QStringLiteral("/v1/transfers/*"), 500);
    EXPECT_THROW(runTask(fast->getTransfer(bob.actor(), created.id)), TimeoutException);
    fault(emu::FaultAction::delayHead, "GET", chunks, 500);
    EXPECT_EQ(runTask(fast->downloadChunk(0, file.id, bob.actor(), created.id, file.chunkSize)),
              sealedChunk(file, 0, 'a'));

    // A chunk body that stops is a time-out; one cut by a reset a socket error.
    fault(emu::FaultAction::stall, "GET", chunks, 0, 10);
    EXPECT_THROW(runTask(fast->downloadChunk(0, file.id, bob.actor(), created.id, file.chunkSize)),
                 TimeoutException);
    fault(emu::FaultAction::reset, "GET", chunks, 0, 10);
    EXPECT_THROW(runTask(fast->downloadChunk(0, file.id, bob.actor(), created.id, file.chunkSize)),
                 SocketException);

    // A chunk larger than its file's chunk size allows is refused.
    emulator().clearFaults();
    EXPECT_THROW(runTask(fast->downloadChunk(0, file.id, bob.actor(), created.id, file.chunkSize - 1)),
                 FormatException);

    emulator().clearFaults();
    emu::FaultRule unavailable;
    unavailable.status = 503;
    unavailable.body = R"({"error":"down"})";
    emulator().addFault(unavailable);
    const auto e =
        expectThrows<CloudApiException>([&] { runTask(fast->getTransfer(bob.actor(), created.id)); });
    EXPECT_EQ(e.statusCode(), 503);
    EXPECT_EQ(e.body(), R"({"error":"down"})");
}
