// The cloud engines against a service that lies: the stand-in serves the
// routes truthfully except for the one lie a case tells, and the devices'
// own signed records and manifests are what the engines check it against.
#include <gtest/gtest.h>

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_device.h"
#include "cloud_test_peer.h"
#include "expect_throws.h"
#include "qt_printers.h"
#include "new_transfers.h"
#include "run_task.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"

using namespace kovra;
using test::expectThrows;
using test::InstantTime;
using test::patternBytes;
using test::readAll;
using test::runTask;
using Peer = test::CloudPeer;

namespace {

constexpr qint64 kMiB = 1'048'576;

// Every test gets its own emulator and two registered peers. Where a receive is tested, the upload
// is done while the service is truthful, then lie() adds the false answer, and the receive must
// throw. The checks are on its text, the files it left behind and the transfer's state at the
// service.
class LyingService : public ::testing::Test {
protected:
    LyingService() {
        // A fatal assertion returns from its function, which a constructor does not allow, so a
        // failure is recorded here and the setup goes on.
        EXPECT_TRUE(host.isListening());
        for (Peer* p : {&alice, &bob}) {
            runTask(p->api->registerDevice(p->actor()));
        }
        runTask(bob.api->publishPrekey(bob.actor(), runTask(bob.identity->currentSignedPrekey())));
    }

    static OutgoingFile memoryFile(const QString& name, qint64 size, int seed) {
        return OutgoingFile{{}, name, size, patternBytes(size, seed)};
    }
    emu::CloudEmulator& emulator() { return host.emulator(); }
    // Faults add up until clearFaults(), so a loop over cases clears them first, or the last
    // case's lie is still told in the next.
    void lie(emu::Lie lie, QByteArray method, QString path, QString otherTransfer = {}) {
        emu::FaultRule rule;
        rule.method = std::move(method);
        rule.path = std::move(path);
        rule.action = emu::FaultAction::lie;
        rule.lie = lie;
        rule.otherTransfer = std::move(otherTransfer);
        emulator().addFault(rule);
    }
    // Counts over the whole log, and checks the method because downloads use chunk paths too.
    int chunkPuts() {
        int n = 0;
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            n += e.method == "PUT" && e.path.contains("/chunks/") ? 1 : 0;
        }
        return n;
    }
    // Hidden files are listed as well, so a partial file under a dotted name would not go
    // unnoticed.
    static QStringList names(const QTemporaryDir& dir) {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    }
    // The id comes from the emulator through seen, which works while the transfer just sent is the
    // one not yet seen. Helpers that learn an id another way therefore mark it.
    QString sendToBob(const QList<OutgoingFile>& files) {
        runTask(engine.send(*alice.api, files, *alice.identity, {}, {}, {}, bob.id(), alice.actor()));
        return seen.next();
    }
    QString envelopeToBob(const QList<OutgoingFile>& files) {
        QString id;
        runTask(engine.sendEnvelope(
                    *alice.api, files, *alice.identity, {}, [&](const CloudTransferState& s) { id = s.id; },
                    {}, {{bob.id(), bob.identity->identityPublicKey()}}, alice.actor()),
                30'000);
        seen.markSeen(id);
        return id;
    }
    // The receive's failure text, with what it left in a folder of its own.
    std::pair<QString, QStringList> receiveFails(bool envelope, const QString& transferId) {
        // The folder is removed when inbox goes out of scope. The names are read while the return
        // value is built, which is before that.
        QTemporaryDir inbox;
        const KovraException e = expectThrows<KovraException>([&] {
            runTask(envelope ? engine.receiveEnvelope(*bob.api, *bob.identity, {}, {}, bob.actor(),
                                                      transferId, inbox.path())
                             : engine.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), transferId,
                                              inbox.path()),
                    30'000);
        });
        return {e.message(), names(inbox)};
    }

    // Members are built in the order they are declared. The peers and seen take their endpoint or
    // emulator from host, so it must stay ahead of them.
    emu::CloudEmulatorThread host;
    Peer alice{QStringLiteral("Alice"), host.endpoint()};
    Peer bob{QStringLiteral("Bob"), host.endpoint()};
    CloudTransferService engine;
    test::NewTransfers seen{host.emulator()};
};

}  // namespace

// Five sends go to Bob's device and one through a claimed code. A file sealed to a key the service
// chose could be read by the service, so the refusal has to come before the first PUT.
TEST_F(LyingService, AReceiverKeyItsDeviceDidNotSignStopsTheUploadBeforeAnyChunk) {
    const OutgoingFile file = memoryFile(QStringLiteral("secret.bin"), kMiB + 1, 1);
    // A code is claimed first, so the sender's wait finds the claim at its first poll.
    const auto claimedCode = [&] {
        const CloudStrangerTransferSession session =
            runTask(engine.createStrangerTransfer(*alice.api, {file}, alice.actor()));
        seen.markSeen(session.transfer.id);
        runTask(bob.api->claimStrangerTransfer(session.code, bob.actor()));
        // This state dates from the creation, before Bob's claim, so the sender has to ask the
        // service again for the receiver. That GET is where the case by code puts its lie.
        return session.transfer;
    };
    struct Case {
        const char* name;
        bool byCode;
        std::optional<emu::FaultRule> lie;  // on the answer that hands the sender the receiver's key
        std::optional<QString> receiverIdentity;
        QString text;
    };
    emu::FaultRule onCreate;
    onCreate.method = "POST";
    onCreate.path = QStringLiteral("/v1/transfers");
    onCreate.action = emu::FaultAction::lie;
    onCreate.lie = emu::Lie::swapReceiverKey;
    emu::FaultRule onClaimWait = onCreate;
    onClaimWait.method = "GET";
    onClaimWait.path = QStringLiteral("/v1/transfers/*");
    emu::FaultRule dropped = onCreate;
    dropped.lie = emu::Lie::dropRecords;
    emu::FaultRule replaced = onCreate;
    replaced.lie = emu::Lie::replaceReceiver;
    const QString favourite = bob.identity->identityPublicKey();
    // A swapped key beside a true record contradicts that record, and a missing record is refused
    // because a favourite is expected. The case without a lie gets a truthful answer but expects
    // the identity of a fresh device, so it fails on the identity.
    const Case cases[] = {
        {"the service's key in the create answer", false, onCreate, std::nullopt,
         QString::fromLatin1(kCloudReceiverKeyText)},
        {"the service's key to the favourite", false, onCreate, favourite,
         QString::fromLatin1(kCloudReceiverKeyText)},
        {"the favourite's record left out", false, dropped, favourite,
         QString::fromLatin1(kCloudReceiverUnsignedText)},
        {"the service's key to the favourite, its record left out", false, replaced, favourite,
         QString::fromLatin1(kCloudReceiverUnsignedText)},
        {"another device than the favourite", false, std::nullopt, test::TestDevice().identityKey(),
         QString::fromLatin1(kCloudReceiverIdentityText)},
        {"the service's key for whoever claimed the code", true, onClaimWait, std::nullopt,
         QString::fromLatin1(kCloudReceiverKeyText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        InstantTime time;
        CloudTransferService sender(time, time);
        // The code is created and claimed before the lie is added, so the setup gets true answers
        // and the sender's own wait is the first to meet the lie.
        const std::optional<CloudTransferState> created =
            c.byCode ? std::optional(claimedCode()) : std::nullopt;
        if (c.lie) {
            emulator().addFault(*c.lie);
        }
        const KovraException e = expectThrows<KovraException>([&] {
            if (created) {
                runTask(sender.uploadCreatedTransfer(*alice.api, {file}, *alice.identity, {}, {}, {},
                                                     alice.actor(), *created));
            } else {
                runTask(sender.send(*alice.api, {file}, *alice.identity, {}, {}, {}, bob.id(), alice.actor(),
                                    c.receiverIdentity));
            }
        });
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(chunkPuts(), 0);
        // A direct send creates its transfer itself and must cancel it on refusal. Taking the id
        // here also leaves the next case with one new transfer to find; the transfer by code was
        // already marked seen.
        if (!created) {
            EXPECT_EQ(emulator().transfer(seen.next())->state, "cancelled");
        }
    }
}

// Both transfers are real ones from Alice to Bob, so the signed data in the false answer holds.
// The id gives it away, and both kinds of receive must compare it.
TEST_F(LyingService, AStateOfAnotherTransferIsRefusedForTheOneAskedFor) {
    for (const bool envelope : {false, true}) {
        SCOPED_TRACE(envelope ? "envelope" : "device transfer");
        emulator().clearFaults();
        const QList<OutgoingFile> asked{memoryFile(QStringLiteral("asked.txt"), 100, 2)};
        const QList<OutgoingFile> other{memoryFile(QStringLiteral("other.txt"), 200, 3)};
        const QString askedId = envelope ? envelopeToBob(asked) : sendToBob(asked);
        const QString otherId = envelope ? envelopeToBob(other) : sendToBob(other);
        lie(emu::Lie::otherState, "GET",
            QStringLiteral("/v1/%1/%2").arg(envelope ? "e-transfers" : "transfers", askedId), otherId);
        const auto [text, left] = receiveFails(envelope, askedId);
        EXPECT_EQ(text, "Cloud transfer state is for another transfer");
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }
}

// The service makes up a transfer with Alice as sender and its own key in the block. Bob must
// refuse it with or without her record beside it, while a transfer she did send must still pass.
TEST_F(LyingService, ATransferForgedFromADeviceIsNeverTakenForThatDevicesOwn) {
    const crypto::X25519KeyPair serviceKey = crypto::x25519Generate();
    const OutgoingFile file = memoryFile(QStringLiteral("invoice.pdf"), 5000, 4);
    const QList<CloudTransferFile> plan = cloudFilePlan({file});
    const std::optional<QString> id = emulator().forgeTransfer(
        emu::ForgedTransfer{alice.id(), bob.id(), base64UrlNoPadding(serviceKey.publicKey), plan});
    ASSERT_TRUE(id);
    seen.markSeen(*id);
    // Sealed so that a receive that trusts the block opens it.
    const QByteArray secret = crypto::x25519SharedSecret(
        serviceKey.privateKey, base64UrlNoPaddingDecode(bob.identity->ephemeralPublicKey()));
    ASSERT_TRUE(emulator().plantChunk(*id, plan[0].id, 0,
                                      encryptCloudChunk(*file.bytes, deriveCloudFileKey(secret, *id))));
    struct Case {
        const char* name;
        bool dropRecords;  // as a service that never adds them
        std::optional<QString> senderIdentity;
        QString text;
    };
    const QString aliceIdentity = alice.identity->identityPublicKey();
    const Case cases[] = {
        {"beside the device's own record", false, std::nullopt, QString::fromLatin1(kCloudSenderKeysText)},
        {"beside the device's own record, taken as the favourite's", false, aliceIdentity,
         QString::fromLatin1(kCloudSenderKeysText)},
        {"without a record, taken as the favourite's", true, aliceIdentity,
         QString::fromLatin1(kCloudSenderUnsignedText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        if (c.dropRecords) {
            lie(emu::Lie::dropRecords, "GET", QStringLiteral("/v1/transfers/") + *id);
        }
        // This lookup reports a sender it cannot confirm as an empty result, where receive()
        // throws.
        EXPECT_FALSE(runTask(fetchVerifiedSender(*bob.api, bob.actor(), *id)));
        QTemporaryDir inbox;
        const CloudTransferUntrusted e = expectThrows<CloudTransferUntrusted>([&] {
            runTask(engine.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), *id, inbox.path(),
                                   c.senderIdentity));
        });
        EXPECT_EQ(e.message(), c.text);
        EXPECT_TRUE(names(inbox).isEmpty());
        // The refused receive leaves the state as it was, so one forged transfer can serve the
        // three cases.
        EXPECT_EQ(emulator().transfer(*id)->state, "created");
    }
    // What a true transfer of that device carries is taken for its own.
    const std::optional<SignedDeviceEnvelope> sender =
        runTask(fetchVerifiedSender(*bob.api, bob.actor(), sendToBob({file})));
    // The last case's lie is still in place, but its path names the forged transfer, so this
    // answer keeps its records. The check is fatal because the next line reads through the
    // optional.
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->identity, aliceIdentity);
}

// The file is read from a path and rewritten between signing and upload. Its size stays at 3000,
// so a check of the length would pass and the digest has to catch the change.
TEST_F(LyingService, AFileThatChangesAfterItsManifestWasSignedIsNeverSent) {
    QTemporaryDir sources;
    const QString path = sources.filePath(QStringLiteral("draft.txt"));
    const auto write = [&](int seed) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(patternBytes(3000, seed));
    };
    write(7);
    QString id;
    const StateError e = expectThrows<StateError>([&] {
        runTask(engine.sendEnvelope(
            *alice.api, {OutgoingFile{path, QStringLiteral("draft.txt"), 3000, {}}}, *alice.identity, {},
            [&](const CloudTransferState& s) {
                // The callback runs after the manifest is signed and before the first chunk goes
                // out. A second call would do no harm, as it writes the same bytes again.
                id = s.id;
                write(8);  // same size, other bytes: the signed digest no longer fits
            },
            {}, {{bob.id(), bob.identity->identityPublicKey()}}, alice.actor()));
    });
    EXPECT_EQ(e.message(), "File changed while it was being sent");
    EXPECT_EQ(chunkPuts(), 0);
    EXPECT_EQ(emulator().transfer(id)->state, "cancelled");
}

// One uploaded envelope serves six lies. Those told on the state are caught when the plan is
// compared with the manifest, those told on a chunk when its digest is compared.
TEST_F(LyingService, EachChunkOrPlanLieFailsTheEnvelopeWithItsTextAndLeavesNoFile) {
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("report.pdf"), 3 * kMiB, 5),
                                    memoryFile(QStringLiteral("notes.txt"), 2 * kMiB, 6)};
    const QString id = envelopeToBob(files);
    const QString first = emulator().transfer(id)->files[0].id;
    const QString state = QStringLiteral("/v1/e-transfers/") + id;
    const QString firstChunks = QStringLiteral("/v1/e-transfers/%1/files/%2/chunks/*").arg(id, first);
    const QString planText = QStringLiteral("Cloud transfer files do not match the sender's signed manifest");
    const QString chunkText = QStringLiteral("Cloud chunk does not match the sender's signed manifest");
    struct Case {
        const char* name;
        emu::Lie lie;
        QString path;
        QString text;
    };
    const Case cases[] = {
        {"two chunks swapped", emu::Lie::swapChunks, firstChunks, chunkText},
        {"a chunk served twice", emu::Lie::repeatChunk, firstChunks, chunkText},
        {"a chunk of another file", emu::Lie::moveChunk, firstChunks, chunkText},
        {"the plan cut to half", emu::Lie::halvePlan, state, planText},
        {"a file dropped", emu::Lie::dropFile, state, planText},
        {"a file renamed", emu::Lie::renameFile, state, planText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        lie(c.lie, "GET", c.path);
        const auto [text, left] = receiveFails(true, id);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        // Bob's entry must stay pending, or the next case would ask for an envelope already taken.
        EXPECT_EQ(emulator().transfer(id)->recipients.value(bob.id()), "pending");
    }
}

TEST_F(LyingService, APlanSwollenPastItsFileEndsTheReceiveAtOnceAndLeavesNoFile) {
    // 2^20 chunks declared for what the sender planned and uploaded whole.
    const struct {
        const char* name;
        // 5 * kMiB / 2 is 2,621,440 bytes: two full chunks and one of 524,288. In the swollen plan
        // index 2 is no longer the last, so its short length is refused. 3 * kMiB gives three full
        // chunks, which pass, and then index 3 is missing although the sender is done.
        qint64 size;
        const char* text;
    } cases[] = {
        {"a short chunk before the file's last", 5 * kMiB / 2, kCloudChunkLengthText},
        {"the sender done with chunks still missing", 3 * kMiB, kCloudChunksMissingText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        const QString id = sendToBob({memoryFile(QStringLiteral("photo.raw"), c.size, 9)});
        lie(emu::Lie::swellPlan, "GET", QStringLiteral("/v1/transfers/") + id);
        // Drops the sender's requests from the log, so the count below holds the receiver's.
        emulator().clearRequestLog();
        InstantTime time;
        CloudTransferService receiver(time, time);
        QTemporaryDir inbox;
        const FormatException e = expectThrows<FormatException>([&] {
            runTask(receiver.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), id, inbox.path()),
                    60'000);
        });
        EXPECT_EQ(e.message(), QString::fromLatin1(c.text));
        EXPECT_TRUE(names(inbox).isEmpty()) << names(inbox).join(' ').toStdString();
        // One look at the state starts the receive, and one more may tell that the sender is done.
        int stateRequests = 0;
        for (const emu::RequestLogEntry& entry : emulator().requestLog()) {
            stateRequests += entry.method == "GET" && !entry.path.contains("/chunks/") ? 1 : 0;
        }
        EXPECT_LE(stateRequests, 2) << "no wait for a chunk that never comes";
        EXPECT_NE(emulator().transfer(id)->state, "delivered");
    }
}
