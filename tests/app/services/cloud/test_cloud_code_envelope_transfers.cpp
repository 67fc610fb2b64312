// Transfers by code and envelope transfers against the stand-in: every
// device has its own identity, client and engine; a code is claimed by
// whoever holds it, an envelope goes to several devices at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <memory>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_peer.h"
#include "expect_throws.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/envelope_send.h"

using namespace kovra;
using test::expectThrows;
using test::InstantTime;
using test::patternBytes;
using test::readAll;
using test::runTask;
using test::TimeWithEvent;
using Peer = test::CloudPeer;

namespace {

constexpr qint64 kMiB = 1'048'576;
constexpr quint32 kJitter = 7;

QString outcomeText(const std::exception_ptr& error) {
    return error ? errorText(error) : QStringLiteral("ok");
}

class CodeAndEnvelopeTransfers : public ::testing::Test {
protected:
    CodeAndEnvelopeTransfers() {
        EXPECT_TRUE(host.isListening());
        for (Peer* p : {&alice, &bob, &carol, &dave}) {
            runTask(p->api->registerDevice(p->actor()));
        }
        for (Peer* p : {&bob, &carol, &dave}) {
            runTask(p->api->publishPrekey(p->actor(), runTask(p->identity->currentSignedPrekey())));
        }
    }

    static OutgoingFile memoryFile(const QString& name, qint64 size, int seed) {
        return OutgoingFile{{}, name, size, patternBytes(size, seed)};
    }
    static EnvelopeRecipientRef ref(const Peer& p) {
        return {p.identity->deviceId(), p.identity->identityPublicKey()};
    }
    emu::CloudEmulator& emulator() { return host.emulator(); }
    emu::EmulatorTransfer stored(const QString& id) { return *emulator().transfer(id); }

    QList<QByteArray> requests(const QString& transferId = {}) {
        QList<QByteArray> out;
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            if (transferId.isEmpty() || e.path.contains(transferId.toUtf8())) {
                out.append(e.method + ' ' + e.path);
            }
        }
        return out;
    }
    int count(const QString& transferId, const QByteArray& method, const QByteArray& pathPart) {
        int n = 0;
        for (const QByteArray& r : requests(transferId)) {
            n += r.startsWith(method + ' ') && r.contains(pathPart) ? 1 : 0;
        }
        return n;
    }
    static QStringList names(const QTemporaryDir& dir) {
        QStringList out = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        out.sort();
        return out;
    }
    // A slow sender, so that a receiver or a cancel meets it mid-file.
    // Parallel chunks finish together, so a cancel taken on seeing progress
    // would race the rest of the upload; one chunk this slow keeps the upload
    // open long enough for the cancel to land on any machine.
    void slowChunk(const QString& path) {
        emu::FaultRule slow;
        slow.method = "PUT";
        slow.path = path;
        slow.action = emu::FaultAction::bandwidth;
        slow.requestBody = true;
        slow.bytesPerSecond = kMiB / 2;
        emulator().addFault(slow);
    }
    void slowUploads() {
        emu::FaultRule slow;
        slow.method = "PUT";
        slow.path = QStringLiteral("**/chunks/*");
        slow.action = emu::FaultAction::bandwidth;
        slow.requestBody = true;
        slow.bytesPerSecond = 4 * kMiB;
        emulator().addFault(slow);
    }

    emu::CloudEmulatorThread host;
    Peer alice{QStringLiteral("Alice"), host.endpoint()};
    Peer bob{QStringLiteral("Bob"), host.endpoint(), CloudHttpLimits{.inactivityTimeoutMs = 1500}};
    Peer carol{QStringLiteral("Carol"), host.endpoint(), CloudHttpLimits{.inactivityTimeoutMs = 1500}};
    Peer dave{QStringLiteral("Dave"), host.endpoint()};
    CloudTransferService engine;
};

// ---- By code ----------------------------------------------------------------

TEST_F(CodeAndEnvelopeTransfers, ACodeIsClaimedByTheReceiverWhoGetsEveryFileByteForByte) {
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("a.bin"), 2 * kMiB + 17, 1),
                                    memoryFile(QStringLiteral("b.txt"), 0, 2)};
    QTemporaryDir inbox;
    std::optional<QCoro::Task<CloudReceiveResult>> receiving;
    QString code;
    QList<CloudTransferState> connected;
    std::optional<CloudStrangerTransferSession> claimed;
    CodeSendHooks hooks;
    hooks.onCreated = [&](const CloudStrangerTransferSession& session) {
        code = session.code;
        EXPECT_TRUE(session.transfer.receiverId.startsWith(QStringLiteral("pending:")));
        receiving.emplace(runCodeReceive(
            engine, *bob.api, *bob.identity, {}, [&](const CloudStrangerTransferSession& s) { claimed = s; },
            {}, bob.actor(), session.code.toLower(), inbox.path()));
    };
    hooks.onReceiverConnected = [&](const CloudTransferState& s) { connected.append(s); };
    hooks.onReconnecting = [] { ADD_FAILURE() << "reconnected"; };
    CloudTransferService sender;
    const double bps =
        runTask(runCodeSend(sender, *alice.api, files, *alice.identity, {}, hooks, alice.actor()), 30'000);
    ASSERT_TRUE(receiving);
    const CloudReceiveResult received = runTask(std::move(*receiving), 30'000);

    EXPECT_GT(bps, 0);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->code, code);
    ASSERT_EQ(connected.size(), 1);
    EXPECT_EQ(connected[0].receiverId, bob.id());
    // Saved in the order the files finished, which the parallel receive decides.
    QStringList saved = received.savedPaths;
    saved.sort();
    EXPECT_EQ(saved, (QStringList{inbox.filePath(QStringLiteral("a.bin")),
                                  inbox.filePath(QStringLiteral("b.txt"))}));
    for (const OutgoingFile& f : files) {
        EXPECT_EQ(readAll(inbox.filePath(f.name)), *f.bytes);
    }
    EXPECT_EQ(stored(claimed->transfer.id).state, "delivered");
    EXPECT_EQ(count(claimed->transfer.id, "POST", "/cancel"), 0);
}

TEST_F(CodeAndEnvelopeTransfers, AClaimThatCannotSucceedFailsWithItsTextAndKeepsNothing) {
    struct Case {
        const char* name;
        const char* code;  // "": the live code
        bool claimedByBobFirst;
        bool cancelledBySender;
        bool expired;
        const char* text;
    };
    const Case cases[] = {
        {"claimed by someone else", "", true, false, false, "Cloud receive failed (409)."},
        {"an unknown code", "ZZZZ-ZZZ9", false, false, false, "This cloud transfer is not available."},
        {"not a code", "ab-c1", false, false, false, "This cloud transfer is not available."},
        {"a code whose send was cancelled", "", false, true, false, "This cloud transfer is not available."},
        {"an expired code", "", false, false, true, "This cloud transfer has expired."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().setLifetimes(emu::EmulatorLifetimes{.codeMs = c.expired ? 1 : emu::kHourMs});
        const CloudStrangerTransferSession session = runTask(engine.createStrangerTransfer(
            *alice.api, {memoryFile(QStringLiteral("c.bin"), 10, 3)}, alice.actor()));
        if (c.claimedByBobFirst) {
            runTask(bob.api->claimStrangerTransfer(session.code, bob.actor()));
        }
        if (c.cancelledBySender) {
            runTask(alice.api->cancelTransfer(alice.actor(), session.transfer.id));
        }
        while (c.expired && stored(session.transfer.id).state != "expired") {
        }
        QTemporaryDir inbox;
        bool claimed = false;
        std::exception_ptr error;
        try {
            runTask(runCodeReceive(
                engine, *carol.api, *carol.identity, {},
                [&](const CloudStrangerTransferSession&) { claimed = true; }, {}, carol.actor(),
                *c.code ? QString::fromLatin1(c.code) : session.code, inbox.path()));
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            EXPECT_EQ(cloudReceiveFailureText(e), QString::fromLatin1(c.text)) << errorText(e).toStdString();
        }
        EXPECT_FALSE(claimed);
        EXPECT_TRUE(names(inbox).isEmpty());
    }
}

TEST_F(CodeAndEnvelopeTransfers, TheClaimWaitGrowsByHalfAgainAndSeesAClaimAtItsThirdPoll) {
    const OutgoingFile file = memoryFile(QStringLiteral("w.bin"), kMiB + 5, 4);
    test::LogCapture log;
    const CloudStrangerTransferSession session =
        runTask(engine.createStrangerTransfer(*alice.api, {file}, alice.actor()));
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("CloudTransferService: createStrangerTransfer: sender=%1 files=1").arg(alice.id())));
    emulator().clearRequestLog();
    TimeWithEvent time;
    time.eventAtMs = 4000;
    time.event = [&]() -> QCoro::Task<void> {
        QCoro::Task<CloudStrangerTransferSession> claiming =
            bob.api->claimStrangerTransfer(session.code, bob.actor());
        co_await std::move(claiming);
    };
    CloudTransferService sender(time, time, [](quint32 bound) {
        EXPECT_EQ(bound, 250u);
        return kJitter;
    });
    int chunkPutsAtClaim = -1;
    std::optional<CloudTransferState> claimed;
    runTask(sender.uploadCreatedTransfer(
        *alice.api, {file}, *alice.identity, {},
        [&](const CloudTransferState& s) {
            claimed = s;
            chunkPutsAtClaim = count(session.transfer.id, "PUT", "/chunks/");
        },
        {}, alice.actor(), session.transfer));

    EXPECT_EQ(time.waits(), (QList<qint64>{1007, 1507, 2257}));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudTransferService: _waitForEncryptedTransferClaim: "
                                              "transferId=%1 requireEncryption=true")
                                   .arg(session.transfer.id)));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->receiverId, bob.id());
    EXPECT_EQ(chunkPutsAtClaim, 0);
    EXPECT_EQ(count(session.transfer.id, "GET", session.transfer.id.toUtf8()), 3);
    EXPECT_EQ(count(session.transfer.id, "PUT", "/chunks/"), 2);
    EXPECT_EQ(stored(session.transfer.id).state, "uploaded");
}

TEST_F(CodeAndEnvelopeTransfers, AnAlreadyClaimedStateIsUploadedAtOnceWithoutAStateRequest) {
    const OutgoingFile file = memoryFile(QStringLiteral("n.bin"), 100, 5);
    const CloudStrangerTransferSession session =
        runTask(engine.createStrangerTransfer(*alice.api, {file}, alice.actor()));
    const CloudStrangerTransferSession claim =
        runTask(bob.api->claimStrangerTransfer(session.code, bob.actor()));
    emulator().clearRequestLog();
    InstantTime time;
    CloudTransferService sender(time, time);
    bool stateCalled = false;
    runTask(sender.uploadCreatedTransfer(
        *alice.api, {file}, *alice.identity, {}, [&](const CloudTransferState&) { stateCalled = true; }, {},
        alice.actor(), claim.transfer));
    EXPECT_FALSE(stateCalled);
    EXPECT_TRUE(time.slices.isEmpty());
    const QString id = session.transfer.id;
    EXPECT_EQ(requests(id), (QList<QByteArray>{"PUT /v1/transfers/" + id.toUtf8() + "/files/" +
                                                   claim.transfer.files[0].id.toUtf8() + "/chunks/0",
                                               "POST /v1/transfers/" + id.toUtf8() + "/complete"}));
}

TEST_F(CodeAndEnvelopeTransfers, ACreatedStateOfAnotherModeIsRefusedWithoutARequest) {
    const OutgoingFile file = memoryFile(QStringLiteral("m.bin"), 10, 19);
    const CloudStrangerTransferSession session =
        runTask(engine.createStrangerTransfer(*alice.api, {file}, alice.actor()));
    for (const bool withBlock : {false, true}) {
        SCOPED_TRACE(withBlock);
        CloudTransferState forged = session.transfer;
        if (withBlock) {
            forged.encryption->mode = QString::fromLatin1(kEncryptionModeEnvelope);
        } else {
            forged.encryption.reset();
        }
        emulator().clearRequestLog();
        const StateError e = expectThrows<StateError>([&] {
            runTask(engine.uploadCreatedTransfer(*alice.api, {file}, *alice.identity, {}, {}, {},
                                                 alice.actor(), forged));
        });
        EXPECT_EQ(e.message(), "Encrypted cloud transfer was not created");
        EXPECT_TRUE(requests().isEmpty());
    }
}

TEST_F(CodeAndEnvelopeTransfers, AnUnclaimedCodeEndsWith410AtTheFirstCheckPastItsExpiry) {
    emulator().setLifetimes(emu::EmulatorLifetimes{.codeMs = 10'000});
    InstantTime time;  // starts before the code is made, so it expires 10 s on
    const CloudStrangerTransferSession session = runTask(engine.createStrangerTransfer(
        *alice.api, {memoryFile(QStringLiteral("e.bin"), 1, 6)}, alice.actor()));
    emulator().clearRequestLog();
    CloudTransferService sender(time, time, [](quint32) { return kJitter; });
    bool stateCalled = false;
    const CloudApiException e = expectThrows<CloudApiException>([&] {
        runTask(sender.uploadCreatedTransfer(
            *alice.api, {memoryFile(QStringLiteral("e.bin"), 1, 6)}, *alice.identity, {},
            [&](const CloudTransferState&) { stateCalled = true; }, {}, alice.actor(), session.transfer));
    });
    EXPECT_EQ(e.statusCode(), 410);
    EXPECT_EQ(e.body(), R"({"error":"transfer expired"})");
    EXPECT_EQ(time.waits(), (QList<qint64>{1007, 1507, 2257, 3382, 5070}));
    EXPECT_EQ(count(session.transfer.id, "GET", ""), 4);
    EXPECT_FALSE(stateCalled);
    // The engine leaves the ending to the sender's flow.
    EXPECT_EQ(count(session.transfer.id, "POST", "/cancel"), 0);
}

TEST_F(CodeAndEnvelopeTransfers, TheClaimWaitWaitsOutATimeoutButEndsOnAnyOtherFailure) {
    struct Case {
        const char* name;
        emu::FaultAction action;
        int status;
        const char* outcome;
    };
    const Case cases[] = {
        {"the answer is late", emu::FaultAction::delayHead, 0, "ok"},
        {"the connection is reset", emu::FaultAction::reset, 0, "socket"},
        {"the cloud answers 500", emu::FaultAction::respond, 500, "CloudApiException(500): "},
    };
    Peer impatient{QStringLiteral("Ann"), host.endpoint(), CloudHttpLimits{.responseHeadTimeoutMs = 300}};
    runTask(impatient.api->registerDevice(impatient.actor()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        const OutgoingFile file = memoryFile(QStringLiteral("t.bin"), 10, 7);
        const CloudStrangerTransferSession session =
            runTask(engine.createStrangerTransfer(*impatient.api, {file}, impatient.actor()));
        // Claimed already, but the sender has yet to learn it.
        runTask(bob.api->claimStrangerTransfer(session.code, bob.actor()));
        emu::FaultRule rule;
        rule.method = "GET";
        rule.path = QStringLiteral("/v1/transfers/") + session.transfer.id;
        rule.action = c.action;
        rule.status = c.status;
        rule.delayMs = 1000;
        rule.times = 1;
        emulator().addFault(rule);
        InstantTime time;
        CloudTransferService sender(time, time);
        std::exception_ptr error;
        try {
            runTask(sender.uploadCreatedTransfer(*impatient.api, {file}, *impatient.identity, {}, {}, {},
                                                 impatient.actor(), session.transfer));
        } catch (...) {
            error = std::current_exception();
        }
        if (QByteArray(c.outcome) == "socket") {
            EXPECT_TRUE(error && [&] {
                try {
                    std::rethrow_exception(error);
                } catch (const SocketException&) {
                    return true;
                } catch (...) {
                    return false;
                }
            }()) << outcomeText(error).toStdString();
        } else {
            EXPECT_EQ(outcomeText(error), QString::fromLatin1(c.outcome));
        }
        EXPECT_EQ(stored(session.transfer.id).state, error ? "created" : "uploaded");
    }
}

TEST_F(CodeAndEnvelopeTransfers, ALinkFailureIsRetriedOnTheSameTransferButACloudAnswerEndsIt) {
    struct Case {
        const char* name;
        emu::FaultAction action;
        int status;
        int times;
        // The HTTP layer may resend a request cut on a reused connection once
        // by itself, so a reset shows up once or not before the second cut.
        int minReconnects;
        int maxReconnects;
        const char* senderOutcome;
        const char* receiverOutcome;
        const char* state;
    };
    const Case cases[] = {
        {"a stalled upload", emu::FaultAction::stall, 0, 1, 1, 1, "ok", "ok", "delivered"},
        {"a reset mid-upload", emu::FaultAction::reset, 0, 2, 1, 2, "ok", "ok", "delivered"},
        {"a 500 answer", emu::FaultAction::respond, 500, 1, 0, 0,
         "CloudApiException(500): ", "This cloud transfer is not available.", "cancelled"},
    };
    // A sender that gives up on a chunk upload that stops moving.
    Peer ann{QStringLiteral("Ann"), host.endpoint(), CloudHttpLimits{.inactivityTimeoutMs = 1000}};
    runTask(ann.api->registerDevice(ann.actor()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        emu::FaultRule rule;
        rule.method = "PUT";
        rule.path = QStringLiteral("/v1/transfers/*/files/*/chunks/0");
        rule.action = c.action;
        rule.status = c.status;
        rule.requestBody = c.action != emu::FaultAction::respond;
        rule.afterBytes = 1000;
        rule.times = c.times;
        emulator().addFault(rule);
        // One chunk: a retried upload never races the receiver's complete.
        const OutgoingFile file = memoryFile(QStringLiteral("r.bin"), 700'000, 8);
        QTemporaryDir inbox;
        std::optional<QCoro::Task<CloudReceiveResult>> receiving;
        QString transferId;
        int reconnects = 0;
        CodeSendHooks hooks;
        hooks.onCreated = [&](const CloudStrangerTransferSession& session) {
            transferId = session.transfer.id;
            receiving.emplace(runCodeReceive(engine, *bob.api, *bob.identity, {}, {}, {}, bob.actor(),
                                             session.code, inbox.path()));
        };
        hooks.onReconnecting = [&] {
            ++reconnects;
            // Alive on the server while the sender waits to try again.
            EXPECT_NE(stored(transferId).state, "cancelled");
        };
        InstantTime time;
        CloudTransferService sender(time, time);
        std::exception_ptr sendError;
        try {
            runTask(runCodeSend(sender, *ann.api, {file}, *ann.identity, {}, hooks, ann.actor()), 30'000);
        } catch (...) {
            sendError = std::current_exception();
        }
        ASSERT_TRUE(receiving);
        std::exception_ptr receiveError;
        std::optional<CloudReceiveResult> received;
        try {
            received = runTask(std::move(*receiving), 30'000);
        } catch (...) {
            receiveError = std::current_exception();
        }
        EXPECT_GE(reconnects, c.minReconnects);
        EXPECT_LE(reconnects, c.maxReconnects);
        EXPECT_EQ(outcomeText(sendError), QString::fromLatin1(c.senderOutcome));
        if (receiveError) {
            try {
                std::rethrow_exception(receiveError);
            } catch (const std::exception& e) {
                EXPECT_EQ(cloudReceiveFailureText(e), QString::fromLatin1(c.receiverOutcome));
            }
            EXPECT_TRUE(names(inbox).isEmpty());
        } else {
            EXPECT_EQ(QByteArray(c.receiverOutcome), "ok");
            ASSERT_EQ(received->savedPaths.size(), 1);
            EXPECT_EQ(readAll(received->savedPaths[0]), *file.bytes);
        }
        EXPECT_EQ(stored(transferId).state, c.state);
        // A transfer the cloud has ended is never uploaded to again.
        const QList<QByteArray> log = requests(transferId);
        const qsizetype cancelAt = log.indexOf("POST /v1/transfers/" + transferId.toUtf8() + "/cancel");
        for (qsizetype i = cancelAt + 1; cancelAt >= 0 && i < log.size(); ++i) {
            EXPECT_FALSE(log[i].startsWith("PUT ")) << log[i].toStdString();
        }
    }
}

// The upload leaves the ending to the code send, which cancels once.
TEST_F(CodeAndEnvelopeTransfers, ACloudAnswerDuringTheUploadCancelsTheTransferOnce) {
    emu::FaultRule forbidden;
    forbidden.method = "PUT";
    forbidden.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    forbidden.status = 403;
    emulator().addFault(forbidden);
    std::optional<QCoro::Task<CloudStrangerTransferSession>> claiming;
    QString transferId;
    CodeSendHooks hooks;
    hooks.onCreated = [&](const CloudStrangerTransferSession& session) {
        transferId = session.transfer.id;
        claiming.emplace(bob.api->claimStrangerTransfer(session.code, bob.actor()));
    };
    InstantTime time;
    CloudTransferService sender(time, time);
    const CloudApiException e = expectThrows<CloudApiException>([&] {
        runTask(runCodeSend(sender, *alice.api, {memoryFile(QStringLiteral("f.bin"), 5000, 13)},
                            *alice.identity, {}, hooks, alice.actor()),
                30'000);
    });
    ASSERT_TRUE(claiming);
    runTask(std::move(*claiming));
    EXPECT_EQ(e.statusCode(), 403);
    EXPECT_EQ(stored(transferId).state, "cancelled");
    EXPECT_EQ(count(transferId, "POST", "/cancel"), 1);
}

TEST_F(CodeAndEnvelopeTransfers, ACodeTransferStoppedByEitherSideLeavesNoFileAndNeverSucceeds) {
    struct Case {
        const char* name;
        bool senderCancels;
        const char* senderOutcome;
        const char* receiverOutcome;
    };
    const Case cases[] = {
        {"the sender cancels", true, "Cloud transfer cancelled", "This cloud transfer is not available."},
        {"the receiver cancels", false, "CloudApiException(410): {\"error\":\"transfer cancelled\"}",
         "Cloud transfer cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        if (!c.senderCancels) {
            slowChunk(QStringLiteral("**/chunks/5"));
        }
        slowUploads();
        QTemporaryDir inbox;
        std::optional<QCoro::Task<CloudReceiveResult>> receiving;
        QString transferId;
        bool uploading = false;
        CodeSendHooks hooks;
        hooks.onCreated = [&](const CloudStrangerTransferSession& session) {
            transferId = session.transfer.id;
            CloudReceiveHooks receiveHooks;
            receiving.emplace(runCodeReceive(
                engine, *bob.api, *bob.identity, [&] { return uploading && !c.senderCancels; }, {},
                receiveHooks, bob.actor(), session.code, inbox.path()));
        };
        hooks.onProgress = [&](const CloudTransferProgressReport& p) {
            uploading = uploading || p.bytesDone > 0;
        };
        std::exception_ptr sendError;
        try {
            runTask(runCodeSend(
                        engine, *alice.api, {memoryFile(QStringLiteral("big.bin"), 6 * kMiB, 9)},
                        *alice.identity, [&] { return uploading && c.senderCancels; }, hooks, alice.actor()),
                    30'000);
        } catch (...) {
            sendError = std::current_exception();
        }
        std::exception_ptr receiveError;
        try {
            runTask(std::move(*receiving), 30'000);
        } catch (...) {
            receiveError = std::current_exception();
        }
        EXPECT_EQ(outcomeText(sendError), QString::fromLatin1(c.senderOutcome));
        ASSERT_TRUE(receiveError);
        try {
            std::rethrow_exception(receiveError);
        } catch (const CloudTransferCancelled& e) {
            EXPECT_EQ(errorText(e), QString::fromLatin1(c.receiverOutcome));
        } catch (const std::exception& e) {
            EXPECT_EQ(cloudReceiveFailureText(e), QString::fromLatin1(c.receiverOutcome));
        }
        EXPECT_TRUE(names(inbox).isEmpty()) << names(inbox).join(',').toStdString();
        EXPECT_EQ(stored(transferId).state, "cancelled");
        EXPECT_EQ(count(transferId, "POST", "/complete"), 0);
    }
}

// ---- Envelopes --------------------------------------------------------------

TEST_F(CodeAndEnvelopeTransfers, AnEnvelopeReachesTheRecipientsWhoTakeItWhenAnotherDeclines) {
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("report.pdf"), 2 * kMiB + 300, 10),
                                    memoryFile(QStringLiteral("report.pdf"), 0, 11),
                                    memoryFile(QStringLiteral("notes.txt"), kMiB, 12)};
    QTemporaryDir bobInbox, carolInbox, daveInbox;
    std::optional<QCoro::Task<CloudReceiveResult>> bobReceiving, carolReceiving;
    QString transferId;
    std::optional<QCoro::Task<void>> declining;
    int envelopeSwitches = 0;
    QList<CloudTransferProgressReport> sendReports;
    runTask(engine.sendEnvelope(
                *alice.api, files, *alice.identity, {},
                [&](const CloudTransferState& created) {
                    transferId = created.id;
                    CloudReceiveHooks hooks;
                    hooks.onEnvelope = [&] { ++envelopeSwitches; };
                    bobReceiving.emplace(receiveCloudTransfer(engine, *bob.api, *bob.identity, {}, hooks,
                                                              bob.actor(), created.id, bobInbox.path()));
                    carolReceiving.emplace(engine.receiveEnvelope(
                        *carol.api, *carol.identity, {}, {}, carol.actor(), created.id, carolInbox.path()));
                    declining.emplace(
                        CloudTransferService::cancelTransferBestEffort(*dave.api, dave.actor(), created.id));
                },
                [&](const CloudTransferProgressReport& p) { sendReports.append(p); },
                {ref(bob), ref(carol), ref(dave)}, alice.actor()),
            30'000);
    const CloudReceiveResult bobGot = runTask(std::move(*bobReceiving), 30'000);
    const CloudReceiveResult carolGot = runTask(std::move(*carolReceiving), 30'000);
    runTask(std::move(*declining));

    EXPECT_EQ(envelopeSwitches, 1);
    const QStringList expected{QStringLiteral("report.pdf"), QStringLiteral("report (1).pdf"),
                               QStringLiteral("notes.txt")};
    for (const auto& [got, inbox] : {std::pair{&bobGot, &bobInbox}, std::pair{&carolGot, &carolInbox}}) {
        ASSERT_EQ(got->savedPaths.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got->savedPaths[i], inbox->filePath(expected[i]));
            EXPECT_EQ(readAll(got->savedPaths[i]), *files[i].bytes);
        }
        EXPECT_TRUE(got->exportedPaths.isEmpty());
    }
    const emu::EmulatorTransfer t = stored(transferId);
    EXPECT_EQ(t.recipients.value(bob.id()), "done");
    EXPECT_EQ(t.recipients.value(carol.id()), "done");
    EXPECT_EQ(t.recipients.value(dave.id()), "declined");
    EXPECT_NE(t.state, "cancelled");
    EXPECT_EQ(count(transferId, "PUT", "/chunks/"), 5);  // one chunk request per chunk, no retries
    ASSERT_FALSE(sendReports.isEmpty());
    EXPECT_EQ(sendReports.last().filesDone, 3);
    EXPECT_EQ(sendReports.last().bytesDone, 3 * kMiB + 300);

    // The decliner is refused what the others got.
    const CloudApiException e = expectThrows<CloudApiException>([&] {
        runTask(engine.receiveEnvelope(*dave.api, *dave.identity, {}, {}, dave.actor(), transferId,
                                       daveInbox.path()));
    });
    EXPECT_EQ(cloudReceiveFailureText(e), "This cloud transfer is not available.");
    EXPECT_TRUE(names(daveInbox).isEmpty());
}

TEST_F(CodeAndEnvelopeTransfers, AnAnnouncedEnvelopeGoesToItsRoutesAtOnceWhileAPassing403IsWaitedOut) {
    struct Case {
        const char* name;
        bool envelope;
        int forbidden;  // 403s served on the device state route first
        qint64 slept;
        QList<QByteArray> stateRequests;
    };
    const Case cases[] = {
        {"an envelope", true, 0, 0, {"GET /v1/transfers/", "GET /v1/e-transfers/", "GET /v1/e-transfers/"}},
        {"a device transfer refused twice",
         false,
         2,
         2000,
         {"GET /v1/transfers/", "GET /v1/e-transfers/", "GET /v1/transfers/", "GET /v1/e-transfers/",
          "GET /v1/transfers/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        const OutgoingFile file = memoryFile(QStringLiteral("r.bin"), kMiB + 5, 19);
        QString transferId;
        if (c.envelope) {
            runTask(engine.sendEnvelope(
                *alice.api, {file}, *alice.identity, {},
                [&](const CloudTransferState& s) { transferId = s.id; }, {}, {ref(bob)}, alice.actor()));
        } else {
            runTask(engine.send(
                *alice.api, {file}, *alice.identity, {},
                [&] {
                    for (const emu::EmulatorTransfer& t : emulator().transfers()) {
                        transferId = t.kind == emu::TransferKind::device ? t.id : transferId;
                    }
                },
                {}, bob.id(), alice.actor()));
        }
        emu::FaultRule refused;
        refused.method = "GET";
        refused.path = QStringLiteral("/v1/transfers/") + transferId;
        refused.status = 403;
        refused.times = c.forbidden;
        if (c.forbidden > 0) {
            emulator().addFault(refused);
        }
        emulator().clearRequestLog();
        InstantTime time;
        CloudTransferService receiving(time, time, [](quint32) { return kJitter; });
        int envelopeSwitches = 0;
        CloudReceiveHooks hooks;
        hooks.onEnvelope = [&] { ++envelopeSwitches; };
        QTemporaryDir inbox;
        const CloudReceiveResult got = runTask(receiveCloudTransfer(
            receiving, *bob.api, *bob.identity, {}, hooks, bob.actor(), transferId, inbox.path()));
        ASSERT_EQ(got.savedPaths.size(), 1);
        EXPECT_EQ(readAll(got.savedPaths[0]), *file.bytes);
        EXPECT_EQ(envelopeSwitches, c.envelope ? 1 : 0);
        EXPECT_EQ(time.slept(), c.slept);
        QList<QByteArray> stateRequests;
        for (const QByteArray& r : requests(transferId)) {
            if (r.startsWith("GET ") && r.endsWith(transferId.toUtf8())) {
                stateRequests.append(r.left(r.size() - transferId.size()));
            }
        }
        EXPECT_EQ(stateRequests, c.stateRequests);
    }
}

TEST_F(CodeAndEnvelopeTransfers, EachRecipientCompletesForItselfAndTheChunksGoWhenNobodyIsLeft) {
    const OutgoingFile file = memoryFile(QStringLiteral("one.bin"), kMiB + 1, 13);
    test::LogCapture log;
    QString transferId;
    runTask(engine.sendEnvelope(
        *alice.api, {file}, *alice.identity, {}, [&](const CloudTransferState& s) { transferId = s.id; }, {},
        {ref(bob), ref(carol)}, alice.actor()));
    EXPECT_EQ(stored(transferId).state, "uploaded");
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("CloudTransferService: sendEnvelope: sender=%1 recipients=2 files=1")
                           .arg(alice.id())));

    QTemporaryDir bobInbox, carolInbox;
    runTask(
        engine.receiveEnvelope(*bob.api, *bob.identity, {}, {}, bob.actor(), transferId, bobInbox.path()));
    emu::EmulatorTransfer t = stored(transferId);
    EXPECT_EQ(t.recipients.value(bob.id()), "done");
    EXPECT_EQ(t.recipients.value(carol.id()), "pending");
    EXPECT_FALSE(t.chunksFreed);
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("CloudTransferService: receiveEnvelope: receiver=%1 transferId=%2 "
                                      "exportAndroidDownloads=true")
                           .arg(bob.id(), transferId)));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudTransferService: _downloadEnvelopeChunkWhenReady: "
                                              "transferId=%1 fileId=%2 chunkIndex=1")
                                   .arg(transferId, t.files[0].id)));

    const CloudReceiveResult carolGot = runTask(engine.receiveEnvelope(
        *carol.api, *carol.identity, {}, {}, carol.actor(), transferId, carolInbox.path()));
    ASSERT_EQ(carolGot.savedPaths.size(), 1);
    EXPECT_EQ(readAll(carolGot.savedPaths[0]), *file.bytes);
    t = stored(transferId);
    EXPECT_EQ(t.recipients.value(carol.id()), "done");
    EXPECT_TRUE(t.chunksFreed);
    EXPECT_EQ(t.state, "delivered");
}

TEST_F(CodeAndEnvelopeTransfers, ARecipientWithoutAUsablePrekeyStopsTheSendBeforeAnythingIsCreated) {
    Peer eve{QStringLiteral("Eve"), host.endpoint()};
    runTask(eve.api->registerDevice(eve.actor()));
    emulator().clearRequestLog();
    bool created = false;
    const EnvelopeRecipientException e = expectThrows<EnvelopeRecipientException>([&] {
        runTask(engine.sendEnvelope(
            *alice.api, {memoryFile(QStringLiteral("p.bin"), 5, 14)}, *alice.identity, {},
            [&](const CloudTransferState&) { created = true; }, {}, {ref(bob), ref(eve)}, alice.actor()));
    });
    EXPECT_EQ(e.message(),
              QStringLiteral("EnvelopeRecipientException(%1): no published prekey").arg(eve.id()));
    EXPECT_FALSE(created);
    EXPECT_TRUE(emulator().transfers().isEmpty());
    for (const QByteArray& r : requests()) {
        EXPECT_FALSE(r.startsWith("POST /v1/e-transfers")) << r.toStdString();
    }
}

TEST_F(CodeAndEnvelopeTransfers, AnEnvelopeStoppedMidwayKeepsOnlyWholeFilesAndNeverSucceeds) {
    struct Case {
        const char* name;
        bool senderCancels;
        bool bobCancels;
        bool chunk500;
        const char* senderOutcome;
        const char* bobOutcome;
        const char* carolOutcome;
        QStringList bobKeeps;
    };
    const Case cases[] = {
        {"the sender cancels in the second file",
         true,
         false,
         false,
         "Cloud transfer cancelled",
         "This cloud transfer is not available.",
         "This cloud transfer is not available.",
         {QStringLiteral("first.bin")}},
        {"a chunk upload answers 500",
         false,
         false,
         true,
         "CloudApiException(500): ",
         "This cloud transfer is not available.",
         "This cloud transfer is not available.",
         {QStringLiteral("first.bin")}},
        {"one recipient cancels in the second file",
         false,
         true,
         false,
         "ok",
         "Cloud transfer cancelled",
         "ok",
         {QStringLiteral("first.bin")}},
    };
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("first.bin"), kMiB, 15),
                                    memoryFile(QStringLiteral("second.bin"), 8 * kMiB, 16)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        if (c.chunk500) {
            emu::FaultRule rule;
            rule.method = "PUT";
            rule.path = QStringLiteral("/v1/e-transfers/*/files/*/chunks/6");
            rule.times = 1;
            emulator().addFault(rule);
        }
        slowChunk(QStringLiteral("/v1/e-transfers/*/files/*/chunks/7"));
        slowUploads();
        QTemporaryDir bobInbox, carolInbox;
        std::optional<QCoro::Task<CloudReceiveResult>> bobReceiving, carolReceiving;
        QString transferId;
        qint64 sentBytes = 0;
        qint64 bobFiles = 0;
        qint64 carolFiles = 0;
        // Both recipients hold the first file whole, the sender is in the second.
        const auto inSecondFile = [&] { return sentBytes > 2 * kMiB && bobFiles >= 1 && carolFiles >= 1; };
        // What a quit would leave of the file being received: a hidden part.
        // Taken by whichever side looks first: a sender that stops may end Bob's
        // receive before his own check comes round again.
        std::optional<QStringList> bobMidway;
        const auto midway = [&] {
            if (!bobMidway && inSecondFile()) {
                bobMidway = names(bobInbox);
            }
            return inSecondFile();
        };
        const auto bobStops = [&] { return midway() && c.bobCancels; };
        std::exception_ptr sendError;
        try {
            runTask(engine.sendEnvelope(
                        *alice.api, files, *alice.identity, [&] { return midway() && c.senderCancels; },
                        [&](const CloudTransferState& created) {
                            transferId = created.id;
                            bobReceiving.emplace(engine.receiveEnvelope(
                                *bob.api, *bob.identity, bobStops,
                                [&](const CloudTransferProgressReport& p) { bobFiles = p.filesDone; },
                                bob.actor(), created.id, bobInbox.path()));
                            carolReceiving.emplace(engine.receiveEnvelope(
                                *carol.api, *carol.identity, {},
                                [&](const CloudTransferProgressReport& p) { carolFiles = p.filesDone; },
                                carol.actor(), created.id, carolInbox.path()));
                        },
                        [&](const CloudTransferProgressReport& p) { sentBytes = p.bytesDone; },
                        {ref(bob), ref(carol)}, alice.actor()),
                    30'000);
        } catch (...) {
            sendError = std::current_exception();
        }
        const auto finish = [](QCoro::Task<CloudReceiveResult> task) {
            try {
                runTask(std::move(task), 30'000);
            } catch (const CloudTransferCancelled& e) {
                return errorText(e);
            } catch (const std::exception& e) {
                return cloudReceiveFailureText(e);
            }
            return QStringLiteral("ok");
        };
        const QString bobOutcome = finish(std::move(*bobReceiving));
        const QString carolOutcome = finish(std::move(*carolReceiving));
        EXPECT_EQ(outcomeText(sendError), QString::fromLatin1(c.senderOutcome));
        EXPECT_EQ(bobOutcome, QString::fromLatin1(c.bobOutcome));
        EXPECT_EQ(carolOutcome, QString::fromLatin1(c.carolOutcome));
        EXPECT_EQ(names(bobInbox), c.bobKeeps);
        ASSERT_TRUE(bobMidway);
        EXPECT_EQ(bobMidway->filter(QStringLiteral("first.bin")).size(), 1)
            << bobMidway->join(',').toStdString();
        EXPECT_EQ(bobMidway->filter(QStringLiteral("second.bin")).size(), 0)
            << bobMidway->join(',').toStdString();
        if (sendError) {
            EXPECT_EQ(count(transferId, "POST", "/v1/transfers/" + transferId.toUtf8() + "/cancel"), 1);
            EXPECT_EQ(stored(transferId).state, "cancelled");
            EXPECT_EQ(count(transferId, "POST", "/e-transfers/" + transferId.toUtf8() + "/complete"), 0);
        } else {
            EXPECT_EQ(names(carolInbox),
                      (QStringList{QStringLiteral("first.bin"), QStringLiteral("second.bin")}));
            EXPECT_EQ(stored(transferId).recipients.value(carol.id()), "done");
        }
    }
}

TEST_F(CodeAndEnvelopeTransfers, AnEnvelopeReceiveRefusesWhatItCannotOpenAndRemovesThePartialFile) {
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("kept.bin"), 10, 17),
                                    memoryFile(QStringLiteral("torn.bin"), kMiB + 10, 18)};
    QString transferId;
    runTask(engine.sendEnvelope(
        *alice.api, files, *alice.identity, {}, [&](const CloudTransferState& s) { transferId = s.id; }, {},
        {ref(bob)}, alice.actor()));
    const emu::EmulatorTransfer t = stored(transferId);
    const QString plainState =
        QStringLiteral(R"({"id":"%1","senderId":"%2","createdAt":1,"expiresAt":%3,"chunks":null,"files":[]})")
            .arg(transferId, alice.id())
            .arg(t.expiresAt);
    const QString deviceModeState =
        QStringLiteral(R"({"id":"%1","senderId":"%2","createdAt":1,"expiresAt":%3,"chunks":null,"files":[],)"
                       R"("encryption":{"mode":"x25519-aesgcm","senderEphemeral":"%4"}})")
            .arg(transferId, alice.id())
            .arg(t.expiresAt)
            .arg(alice.identity->ephemeralPublicKey());
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QByteArray contentType;
        QString error;
        QStringList kept;
        int stateRequests;
    };
    const Case cases[] = {
        {"a state without an encryption block",
         QStringLiteral("/v1/e-transfers/") + transferId,
         plainState.toUtf8(),
         "application/json",
         QStringLiteral("Transfer %1 is not an envelope transfer").arg(transferId),
         {},
         1},
        {"a state of the device mode",
         QStringLiteral("/v1/e-transfers/") + transferId,
         deviceModeState.toUtf8(),
         "application/json",
         QStringLiteral("Transfer %1 is not an envelope transfer").arg(transferId),
         {},
         1},
        // The sender signed what it sealed: a chunk it did not seal fails
        // that check before anything tries to open it.
        {"a forged chunk",
         QStringLiteral("/v1/e-transfers/*/files/%1/chunks/1").arg(t.files[1].id),
         QByteArray(10 + 28, 'x'),
         "application/octet-stream",
         QString::fromLatin1(kCloudManifestChunkText),
         {QStringLiteral("kept.bin")},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        emu::FaultRule rule;
        rule.method = "GET";
        rule.path = c.path;
        rule.status = 200;
        rule.body = c.body;
        rule.contentType = c.contentType;
        emulator().addFault(rule);
        QTemporaryDir inbox;
        const KovraException e = expectThrows<KovraException>([&] {
            runTask(engine.receiveEnvelope(*bob.api, *bob.identity, {}, {}, bob.actor(), transferId,
                                           inbox.path()));
        });
        EXPECT_EQ(e.message(), c.error);
        EXPECT_EQ(names(inbox), c.kept);
        int stateRequests = 0;
        for (const QByteArray& r : requests(transferId)) {
            stateRequests += r == "GET /v1/e-transfers/" + transferId.toUtf8() ? 1 : 0;
        }
        EXPECT_EQ(stateRequests, c.stateRequests);
        EXPECT_EQ(stored(transferId).recipients.value(bob.id()), "pending");
    }
}

}  // namespace
