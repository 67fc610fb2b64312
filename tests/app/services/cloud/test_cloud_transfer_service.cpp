// The cloud send and receive engines against the stand-in: two devices with
// identities of their own, each with its own client and engine.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_peer.h"
#include "expect_throws.h"
#include "fake_secure_key_store.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/envelope_send.h"
#include "services/device/identity_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"

using namespace kovra;
using test::expectThrows;
using test::runTask;

namespace {

// Plaintext bytes in a full chunk: the hand-written states below give chunkSize 1048576. Sizes are
// written against it to place the chunk borders, so 3 * kMiB + 123 makes four chunks and kMiB
// exactly makes one.
constexpr qint64 kMiB = 1'048'576;

using test::InstantTime;
using test::patternBytes;
using test::readAll;
using Peer = test::CloudPeer;

class CloudEngines : public ::testing::Test {
protected:
    CloudEngines() {
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(host.isListening());
        runTask(alice.api->registerDevice(alice.actor()));
        runTask(bob.api->registerDevice(bob.actor()));
    }

    // The path depends on the seed alone, not on the name. Two files of one test therefore need
    // different seeds, or the second overwrites the first on disk before it is sent.
    OutgoingFile diskFile(const QString& name, qint64 size, int seed) {
        const QString path = sources.filePath(QStringLiteral("src-%1").arg(seed));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(patternBytes(size, seed));
        // The bytes member stays empty, which is what makes contentOf read the file back from
        // disk.
        return OutgoingFile{path, name, size, {}};
    }
    static OutgoingFile memoryFile(const QString& name, qint64 size, int seed) {
        // The path stays empty and the bytes are set even for size 0, so contentOf answers an
        // empty array here and does not try to read a file.
        return OutgoingFile{{}, name, size, patternBytes(size, seed)};
    }
    static QByteArray contentOf(const OutgoingFile& f) { return f.bytes ? *f.bytes : readAll(f.path); }

    // Hidden files are listed too, so a part file left behind makes the checks for an empty inbox
    // fail.
    QStringList receivedNames() const { return QDir(inbox.path()).entryList(QDir::Files | QDir::Hidden); }
    bool sawComplete(const QString& transferId) {
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            // The id is part of the match, so the completion of an earlier transfer still in the
            // log does not count for this one.
            if (e.method == "POST" && e.path.endsWith(transferId.toUtf8() + "/complete")) {
                return true;
            }
        }
        return false;
    }
    // The transfer the stand-in made since the last call.
    QString newTransferId() {
        // A transfer counts as new until this method has returned its id once. Call it for each
        // transfer whose id matters, in its created callback: one that was made and not asked for
        // can be returned later in place of the wanted one.
        for (const emu::EmulatorTransfer& t : emulator().transfers()) {
            if (!seenTransfers.contains(t.id)) {
                seenTransfers.insert(t.id);
                return t.id;
            }
        }
        // FAIL() would return without a value, which a function that returns a string cannot do;
        // the empty id then makes the checks that follow fail as well.
        ADD_FAILURE() << "no new transfer";
        return {};
    }
    // Sends the files whole before anyone receives; the transfer's id.
    QString uploaded(const QList<OutgoingFile>& files) {
        // The engine's send returns the throughput and not the id, so the id is picked up in the
        // callback that runs once the transfer exists.
        QString transferId;
        runTask(sender.send(
            *alice.api, files, *alice.identity, {}, [&] { transferId = newTransferId(); }, {}, bob.id(),
            alice.actor()));
        return transferId;
    }
    QString stateOf(const QString& transferId) {
        const std::optional<emu::EmulatorTransfer> t = emulator().transfer(transferId);
        // An unknown id becomes a readable text and not an empty one, so a failed comparison shows
        // which transfer was looked for.
        return t ? t->state : QStringLiteral("<no transfer %1>").arg(transferId);
    }
    emu::CloudEmulator& emulator() { return host.emulator(); }

    // Sends on alice's engine; bob's receive starts the moment the transfer
    // exists, before any chunk is up.
    struct RoundTrip {
        // The two sides are recorded apart because one may fail while the other succeeds: a
        // receiver's cancel leaves sendError null. The received member is set only when the
        // receive returned a result.
        std::exception_ptr sendError;
        std::exception_ptr receiveError;
        std::optional<CloudReceiveResult> received;
        QString transferId;
    };
    // The receive is started inside the sender's created callback. A QCoro task runs at once up to
    // its first suspension, and from there it advances on the event loop that runTask turns for
    // the send, so both flows overlap in one thread. Once the send has ended, a second runTask
    // drives the receive to its own end.
    RoundTrip sendWhileReceiving(QList<OutgoingFile> files, CloudCancelTest senderCancel = {},
                                 CloudCancelTest receiverCancel = {}) {
        RoundTrip trip;
        std::optional<QCoro::Task<CloudReceiveResult>> receiving;
        std::function<void()> onCreated = [&] {
            trip.transferId = newTransferId();
            receiving.emplace(receiver.receive(
                *bob.api, *bob.identity, receiverCancel,
                [&](const QString& path, const QString& name, bool exported) {
                    // Entries are appended in the order the engine announces the files, across all
                    // calls within a test, so a looping test has to clear the list itself.
                    saved.append({path, name});
                    // The tests receive into a plain folder, so no file may be reported as
                    // exported.
                    EXPECT_FALSE(exported);
                },
                [&](const CloudTransferProgressReport& p) { receiveReports.append(p); }, bob.actor(),
                trip.transferId, inbox.path()));
        };
        try {
            runTask(sender.send(
                        *alice.api, std::move(files), *alice.identity, senderCancel, onCreated,
                        [&](const CloudTransferProgressReport& p) { sendReports.append(p); }, bob.id(),
                        alice.actor()),
                    60'000);
        } catch (...) {
            // Kept and not rethrown: the receive is still under way with references to this
            // function's locals, and how it ends is half of what the callers check.
            trip.sendError = std::current_exception();
        }
        // Empty when the send failed before the transfer existed; then there is no receive to wait
        // for.
        if (receiving) {
            try {
                trip.received = runTask(std::move(*receiving), 60'000);
            } catch (...) {
                trip.receiveError = std::current_exception();
            }
        }
        return trip;
    }

    emu::CloudEmulatorThread host;
    Peer alice{QStringLiteral("Alice"), host.endpoint()};
    // The short inactivity limit lets a stalled download end after 1.5 s and not hold up the test.
    // Faults that are meant to stay within the limit must pause for less than that, as the 1000 ms
    // delays below do.
    Peer bob{QStringLiteral("Bob"), host.endpoint(), CloudHttpLimits{.inactivityTimeoutMs = 1500}};
    CloudTransferService sender;
    CloudTransferService receiver;
    QTemporaryDir sources;
    QTemporaryDir inbox;
    QList<std::pair<QString, QString>> saved;
    QList<CloudTransferProgressReport> sendReports;
    QList<CloudTransferProgressReport> receiveReports;
    // Ids that newTransferId has already handed out.
    QSet<QString> seenTransfers;
};

}  // namespace

// The four files cover the borders of the chunk plan: a partial last chunk (four chunks), an empty
// file (one chunk), one byte over a full chunk (two chunks) and an exact chunk (one). The test
// then acts as the receiver by hand, without the receive engine, so an error made alike by both
// engines would still show.
TEST_F(CloudEngines, SentChunksOpenWithTheReceiversKeyAndHoldTheFilesExactly) {
    const QList<OutgoingFile> files{
        diskFile(QStringLiteral("big.bin"), 3 * kMiB + 123, 1), diskFile(QStringLiteral("empty.txt"), 0, 2),
        memoryFile(QStringLiteral("mem.bin"), kMiB + 1, 3), diskFile(QStringLiteral("exact.bin"), kMiB, 4)};
    emulator().resetStats();
    QString transferId;
    const double bps = runTask(sender.send(
        *alice.api, files, *alice.identity, {}, [&] { transferId = newTransferId(); },
        [&](const CloudTransferProgressReport& p) { sendReports.append(p); }, bob.id(), alice.actor()));
    EXPECT_GT(bps, 0);

    const emu::EmulatorTransfer stored = *emulator().transfer(transferId);
    EXPECT_EQ(stored.state, "uploaded");
    ASSERT_EQ(stored.files.size(), files.size());
    // Derived on bob's side, from his own key and alice's public one. If the chunks open with it,
    // the sender sealed them for the key that bob registered.
    const std::optional<QByteArray> secret = runTask(bob.identity->deriveWanSharedSecretForReceiver(
        bob.identity->ephemeralPublicKey(), alice.identity->ephemeralPublicKey()));
    ASSERT_TRUE(secret);
    // The transfer id goes into the key, so the same two devices get another key for their next
    // transfer.
    const QByteArray key = deriveCloudFileKey(*secret, transferId);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const CloudTransferFile& f = stored.files[i];
        EXPECT_EQ(f.name, files[i].name);
        QByteArray joined;
        for (qint64 c = 0; c < f.chunkCount; ++c) {
            // Chunks are fetched and joined by index, so a chunk stored under the wrong index
            // shows up as wrong content even though it opens.
            const std::optional<QByteArray> chunk = emulator().chunk(transferId, f.id, c);
            ASSERT_TRUE(chunk) << f.name.toStdString() << " chunk " << c;
            joined += decryptCloudChunk(*chunk, key);
        }
        EXPECT_EQ(joined, contentOf(files[i])) << f.name.toStdString();
    }
    // An empty file still has one chunk. It holds no plaintext, so its length is just the 28 bytes
    // that sealing adds, as in kMiB + 28 for a full chunk.
    EXPECT_EQ(emulator().chunk(transferId, stored.files[1].id, 0)->size(), 28);

    ASSERT_FALSE(sendReports.isEmpty());
    EXPECT_EQ(sendReports.last().filesDone, 4);
    EXPECT_EQ(sendReports.last().bytesDone, sendReports.last().bytesTotal);
    // Progress counts plaintext: 3 MiB + 123, 0, 1 MiB + 1 and 1 MiB add up to 5 MiB + 124,
    // without the 28 bytes added to each chunk.
    EXPECT_EQ(sendReports.last().bytesTotal, 5 * kMiB + 124);
    const int peak = emulator().stats().peakInFlightByRoute.value(
        QStringLiteral("PUT /v1/transfers/{transferId}/files/{fileId}/chunks/{index}"));
    // The lookup answers 0 for an unknown route, so this also catches a route text that no longer
    // matches, which would make the upper limit pass for nothing. That limit is three files at
    // once times three chunks per file.
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 9);
}

// Whatever ends the send early, the engine has to tell the server before it raises the error, and
// must not report the transfer complete. The cases end it by an error answer, by a cancel between
// chunks and by a cancel while uploads hang.
TEST_F(CloudEngines, ASendThatFailsOrIsCancelledCancelsOnTheServerAndNeverCompletes) {
    struct Case {
        const char* name;
        std::optional<emu::FaultRule> fault;
        bool cancelOnFirstProgress;
        bool cancelOnceAChunkStalls;
        int expectedStatus;  // 0: CloudTransferCancelled
    };
    emu::FaultRule secondChunk500;
    secondChunk500.method = "PUT";
    secondChunk500.path = QStringLiteral("/v1/transfers/*/files/*/chunks/1");
    // The fault hits a single request. An engine that sent the chunk again would succeed and run
    // into the failure after the send, so the case also shows that a 500 is not retried.
    secondChunk500.times = 1;
    secondChunk500.status = 500;
    emu::FaultRule stalledPut;
    stalledPut.method = "PUT";
    stalledPut.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    stalledPut.action = emu::FaultAction::stall;
    // The stall applies to the upload's body, after its first 1000 bytes, so the request hangs
    // half sent and not while waiting for an answer.
    stalledPut.requestBody = true;
    stalledPut.afterBytes = 1000;
    const Case cases[] = {
        {"500 on a second chunk", secondChunk500, false, false, 500},
        {"cancel after the first chunk", std::nullopt, true, false, 0},
        {"cancel while every chunk stalls", stalledPut, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        // Peaks last until they are reset. Without this, the uploads of an earlier case would make
        // aChunkStalls true at once, and the cancel would come before any chunk of this case was
        // under way.
        emulator().resetStats();
        if (c.fault) {
            emulator().addFault(*c.fault);
        }
        bool cancelled = false;
        // In the case that uses this, the fault matches every chunk upload, so one request in
        // flight is one that will hang. It reads the peak and not the current count, so it cannot
        // turn false again.
        const auto aChunkStalls = [&] {
            return emulator().stats().peakInFlightByRoute.value(
                       QStringLiteral("PUT /v1/transfers/{transferId}/files/{fileId}/chunks/{index}")) > 0;
        };
        QString transferId;
        QElapsedTimer took;
        took.start();
        try {
            // Four chunks, one more than a file uploads at once, so work is left to start when the
            // failure or the cancel arrives.
            runTask(sender.send(
                        *alice.api, {diskFile(QStringLiteral("a.bin"), 4 * kMiB, 5)}, *alice.identity,
                        [&] {
                            // Once true the answer stays true. The engine asks repeatedly, and a
                            // cancel that took itself back could let the send go on.
                            cancelled = cancelled || (c.cancelOnceAChunkStalls && aChunkStalls());
                            return cancelled;
                        },
                        [&] { transferId = newTransferId(); },
                        [&](const CloudTransferProgressReport&) {
                            // This only sets the flag; the send learns of it the next time it asks
                            // its cancel test.
                            cancelled = cancelled || c.cancelOnFirstProgress;
                        },
                        bob.id(), alice.actor()),
                    20'000);
            // Reached only when nothing was thrown, which is wrong in all the cases.
            ADD_FAILURE() << "the send succeeded";
        } catch (const CloudApiException& e) {
            EXPECT_EQ(e.statusCode(), c.expectedStatus);
        } catch (const CloudTransferCancelled&) {
            // A cancel has an exception type of its own, without a status; the 0 in the table
            // stands for it, so a case that expects 500 fails here.
            EXPECT_EQ(c.expectedStatus, 0);
        }
        // Matters for the stalled uploads: the cancel has to break them off and not wait for them.
        EXPECT_LT(took.elapsed(), 10'000);
        EXPECT_EQ(stateOf(transferId), "cancelled");
        EXPECT_FALSE(sawComplete(transferId));
    }
}

// The names are chosen to need changing. The characters ':' and '?' become '_'; photo.jpg is
// already taken, so the two files of that name get (1) and (2); and a name of blanks and control
// characters leaves nothing to use, so it becomes received_file.
TEST_F(CloudEngines, AReceiveStartedBeforeTheUploadGetsEveryFileByteForByteUnderFreshNames) {
    QFile existing(inbox.filePath(QStringLiteral("photo.jpg")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();
    const QList<OutgoingFile> files{
        diskFile(QStringLiteral("a:b?.txt"), 3 * kMiB + 5, 6), memoryFile(QStringLiteral("photo.jpg"), 0, 7),
        memoryFile(QStringLiteral("photo.jpg"), kMiB + 1, 8), diskFile(QStringLiteral("  \x01\x02 "), 7, 9)};
    const RoundTrip trip = sendWhileReceiving(files);
    ASSERT_FALSE(trip.sendError) << errorText(trip.sendError).toStdString();
    ASSERT_FALSE(trip.receiveError) << errorText(trip.receiveError).toStdString();

    // Listed in the order of the files sent. The numbers have to follow that order and not the
    // order in which downloads finish, so the empty photo.jpg gets (1) and the larger one gets
    // (2).
    const QStringList expectedNames{QStringLiteral("a_b_.txt"), QStringLiteral("photo (1).jpg"),
                                    QStringLiteral("photo (2).jpg"), QStringLiteral("received_file")};
    for (int i = 0; i < files.size(); ++i) {
        EXPECT_EQ(readAll(inbox.filePath(expectedNames[i])), contentOf(files[i]))
            << expectedNames[i].toStdString();
    }
    // A received file must take a free name and never replace what the user already has.
    EXPECT_EQ(readAll(inbox.filePath(QStringLiteral("photo.jpg"))), "keep me");
    // The four received files and the photo.jpg that was there before.
    EXPECT_EQ(receivedNames().size(), 5);  // nothing else, no part files

    ASSERT_EQ(trip.received->savedPaths.size(), 4);
    EXPECT_TRUE(trip.received->exportedPaths.isEmpty());
    ASSERT_EQ(saved.size(), 4);
    for (int i = 0; i < 4; ++i) {
        // The callback for each saved file and the final result must name the same paths in the
        // same order.
        EXPECT_EQ(saved[i].first, trip.received->savedPaths[i]);
    }
    EXPECT_EQ(stateOf(trip.transferId), "delivered");
    ASSERT_FALSE(receiveReports.isEmpty());
    EXPECT_EQ(receiveReports.last().filesDone, 4);
    EXPECT_EQ(receiveReports.last().filesTotal, 4);
    // The sum of 3 MiB + 5, 0, 1 MiB + 1 and 7 bytes.
    EXPECT_EQ(receiveReports.last().bytesDone, 4 * kMiB + 13);
    EXPECT_EQ(receiveReports.last().bytesTotal, 4 * kMiB + 13);
    EXPECT_GT(trip.received->throughputBps, 0);
}

// Both engines run at once here, and one of the three causes stops the transfer midway. In each
// case the receiver has to fail and clean up, while the sender fails only when the cause lies on
// its own side.
TEST_F(CloudEngines, ATransferStoppedByEitherSideLeavesNoFileAndNeverSucceeds) {
    struct Case {
        const char* name;
        bool senderCancels;
        bool receiverCancels;
        bool chunkPut500;
    };
    const Case cases[] = {
        {"sender cancels", true, false, false},
        {"receiver cancels", false, true, false},
        {"a chunk upload answers 500", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        saved.clear();
        // The cancel tests below fire as soon as this list is not empty, so reports left from the
        // previous case would cancel before anything was sent.
        sendReports.clear();
        if (c.chunkPut500) {
            emu::FaultRule rule;
            rule.method = "PUT";
            // A chunk from the middle of the six, so that earlier ones may already have reached
            // the receiver. This rule is added ahead of the slowing rule, whose path matches the
            // same chunk.
            rule.path = QStringLiteral("/v1/transfers/*/files/*/chunks/2");
            rule.times = 1;
            emulator().addFault(rule);
        }
        // The sender moves slowly enough for the receiver to be mid-file.
        emu::FaultRule slow;
        slow.method = "PUT";
        slow.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
        slow.action = emu::FaultAction::bandwidth;
        slow.requestBody = true;
        // At this rate a full chunk takes about a quarter of a second.
        slow.bytesPerSecond = 4 * kMiB;
        emulator().addFault(slow);
        bool senderCancelled = false;
        bool receiverCancelled = false;
        // Both cancels hang on the sender's first progress report, so they strike after the upload
        // has begun and well before six slowed chunks are through.
        const RoundTrip trip = sendWhileReceiving(
            {diskFile(QStringLiteral("big.bin"), 6 * kMiB, 10)},
            [&] { return senderCancelled || (c.senderCancels && !sendReports.isEmpty()); },
            [&] { return receiverCancelled || (c.receiverCancels && !sendReports.isEmpty()); });
        // A receiver's cancel is its own; the sender's flow learns of it
        // from the server once the flow cancels there.
        EXPECT_EQ(bool(trip.sendError), !c.receiverCancels);
        ASSERT_TRUE(trip.receiveError);
        EXPECT_FALSE(trip.received);
        // When only the receiver stops, the sender carries on and completes its upload, so the
        // absence of a completion is checked for the other cases alone.
        if (c.receiverCancels) {
            EXPECT_EQ(errorText(trip.receiveError), "Cloud transfer cancelled");
        } else {
            EXPECT_FALSE(sawComplete(trip.transferId));
        }
        EXPECT_TRUE(receivedNames().isEmpty()) << receivedNames().join(',').toStdString();
        // No file may be announced as saved either, since a listener would take it for a whole
        // one.
        EXPECT_TRUE(saved.isEmpty());
        EXPECT_NE(stateOf(trip.transferId), "delivered");
    }
}

// The cancel test doubles as a probe: the engine calls it throughout the receive, and at the right
// moment it records what lies in the folder and then cancels. The first case stops a file half
// way, the second has a thousand files of which no chunk ever arrives.
TEST_F(CloudEngines, AFileIsHiddenUntilWholeAndMadeOnlyOnceItsFirstChunkIsIn) {
    // What a quit or a crash at this moment would leave in the folder.
    struct Case {
        const char* name;
        int files;
        qint64 size;
        bool upload;
        int stalledChunk;  // -1: none
        int hiddenFiles;   // while stalled
    };
    const Case cases[] = {
        {"chunk 2 of 4 stalls", 1, 4 * kMiB, true, 2, 1},
        {"a thousand files that never come", 1000, 10, false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        QList<OutgoingFile> files;
        for (int i = 0; i < c.files; ++i) {
            files.append(memoryFile(QStringLiteral("f%1.bin").arg(i), c.size, 40 + i));
        }
        QString transferId;
        if (c.upload) {
            // The upload is finished before the fault is set, so the stall is the one thing that
            // holds the receiver back.
            runTask(sender.send(
                        *alice.api, files, *alice.identity, {}, [&] { transferId = newTransferId(); }, {},
                        bob.id(), alice.actor()),
                    30'000);
        } else {
            // Only announced, never uploaded: the receiver learns of all the files and waits for
            // chunks that do not come. It must not create a thousand empty part files meanwhile.
            transferId = runTask(alice.api->createTransfer(cloudFilePlan(files), bob.id(), alice.actor())).id;
        }
        if (c.stalledChunk >= 0) {
            emu::FaultRule stall;
            stall.method = "GET";
            stall.path = QStringLiteral("/v1/transfers/*/files/*/chunks/%1").arg(c.stalledChunk);
            stall.action = emu::FaultAction::stall;
            stall.afterBytes = 1000;
            emulator().addFault(stall);
        }
        emulator().clearRequestLog();
        // Held once the stall is reached and the chunks before it are on disk (chunk requests
        // overlap, so the one before the stall may still be arriving, and the one after it may be
        // in, unwritten), or after a few rounds of waiting.
        const auto onDisk = [&] {
            qint64 bytes = 0;
            for (const QString& name : receivedNames()) {
                bytes += QFileInfo(inbox.filePath(name)).size();
            }
            return bytes;
        };
        const auto held = [&] {
            int stateFetches = 0;
            int chunksServed = 0;
            for (const emu::RequestLogEntry& e : emulator().requestLog()) {
                // The path of a state fetch ends with the id, whereas a chunk request goes on
                // after it, so the two are not mixed up.
                stateFetches += e.method == "GET" && e.path.endsWith(transferId.toUtf8()) ? 1 : 0;
                // Counts the chunks before the stalled one. Chunk 3 may have been served too while
                // chunk 2 hangs, and counting it would make the exact comparison below miss its
                // moment.
                chunksServed += e.method == "GET" && e.path.contains("/chunks/") &&
                                        e.path.mid(e.path.lastIndexOf('/') + 1).toInt() < c.stalledChunk
                                    ? 1
                                    : 0;
            }
            // For the stall, three things must hold together: chunks 0 and 1 were answered, a
            // request still hangs, and 2 MiB are on disk. An answer in the log does not yet mean
            // that its bytes were written, hence the look at the folder. Without a stall, three
            // state fetches stand for a few rounds of waiting.
            return c.stalledChunk >= 0 ? chunksServed == c.stalledChunk && emulator().stats().inFlight > 0 &&
                                             onDisk() == c.stalledChunk * kMiB
                                       : stateFetches >= 3;
        };
        QStringList whileHeld;
        QList<qint64> heldSizes;
        bool cancelled = false;
        // Waits pass at once on this clock, so the rounds of the second case do not cost real
        // seconds.
        InstantTime time;
        CloudTransferService engine(time, time);
        expectThrows<CloudTransferCancelled>([&] {
            runTask(engine.receive(
                        *bob.api, *bob.identity,
                        [&] {
                            // The folder is recorded once, before the cancel takes effect. Later
                            // calls must not repeat it, because the engine may already be deleting
                            // the part file by then.
                            if (!cancelled && held()) {
                                whileHeld = receivedNames();
                                for (const QString& name : whileHeld) {
                                    heldSizes.append(QFileInfo(inbox.filePath(name)).size());
                                }
                                cancelled = true;
                            }
                            return cancelled;
                        },
                        {}, {}, bob.actor(), transferId, inbox.path()),
                    30'000);
        });
        EXPECT_EQ(whileHeld.size(), c.hiddenFiles) << whileHeld.mid(0, 5).join(',').toStdString();
        // The names and sizes are looked at only if the count was right; otherwise a wrong count
        // in the thousand-file case would bury its own message under many others.
        for (qsizetype i = 0; i < whileHeld.size() && whileHeld.size() == c.hiddenFiles; ++i) {
            EXPECT_TRUE(whileHeld[i].startsWith(QLatin1String(kPartFilePrefix)))
                << whileHeld[i].toStdString();
            EXPECT_EQ(heldSizes[i], 2 * kMiB);  // chunks 0 and 1
        }
        // After the cancel the part file must be gone as well, not just hidden.
        EXPECT_TRUE(receivedNames().isEmpty()) << receivedNames().join(',').toStdString();
    }
}

// Each case plants one kind of fault on chunk 1 of three, in a transfer that is already uploaded.
// Interrupted answers and a passing 404 have to be retried until the file is whole, while a 500 or
// a lasting 404 has to end the receive.
TEST_F(CloudEngines, ChunkDownloadFaultsAreWaitedOutOrFailTheReceiveWithoutAPartialFile) {
    struct Case {
        const char* name;
        emu::FaultAction action;
        int status;
        qint64 afterBytes;
        int times;
        int expectedStatus;  // 0: received
    };
    // The two 404 rows fix the limit: after two of them the third request succeeds, but a third
    // 404 is raised. The 500 is set for a single request and still fails the receive, so it is not
    // retried. The stalled answer ends through bob's inactivity limit of 1.5 s.
    const Case cases[] = {
        {"a stalled answer", emu::FaultAction::stall, 0, 4096, 1, 0},
        {"a reset mid-body", emu::FaultAction::reset, 0, 4096, 1, 0},
        {"404 twice", emu::FaultAction::respond, 404, 0, 2, 0},
        {"404 three times", emu::FaultAction::respond, 404, 0, 3, 404},
        {"500", emu::FaultAction::respond, 500, 0, 1, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        const OutgoingFile file = memoryFile(QStringLiteral("f.bin"), 2 * kMiB + 9, 11);
        QString transferId;
        runTask(sender.send(
            *alice.api, {file}, *alice.identity, {}, [&] { transferId = newTransferId(); }, {}, bob.id(),
            alice.actor()));
        emu::FaultRule rule;
        rule.method = "GET";
        rule.path = QStringLiteral("/v1/transfers/*/files/*/chunks/1");
        rule.action = c.action;
        rule.status = c.status;
        rule.afterBytes = c.afterBytes;
        rule.times = c.times;
        emulator().addFault(rule);
        // A folder for each case, so a file received in one does not disturb the check for an
        // empty folder in the next.
        QTemporaryDir folder;
        try {
            const CloudReceiveResult r = runTask(
                receiver.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), transferId, folder.path()),
                30'000);
            EXPECT_EQ(c.expectedStatus, 0);
            ASSERT_EQ(r.savedPaths.size(), 1);
            EXPECT_EQ(readAll(r.savedPaths[0]), *file.bytes);
        } catch (const CloudApiException& e) {
            EXPECT_EQ(e.statusCode(), c.expectedStatus);
            EXPECT_TRUE(QDir(folder.path()).isEmpty());
            // A failed receive must not mark the transfer delivered, nor cancel it on the server.
            EXPECT_EQ(stateOf(transferId), "uploaded");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// The transfer is announced and never uploaded, so the receiver is still waiting for its chunk
// when the timer sets the flag.
TEST_F(CloudEngines, AReceiverCancelDuringAChunkWaitIsNoticedWithinAPoll) {
    const CloudTransferState created = runTask(alice.api->createTransfer(
        cloudFilePlan({memoryFile(QStringLiteral("never.bin"), 10, 12)}), bob.id(), alice.actor()));
    bool cancelled = false;
    QElapsedTimer since;
    // The timer is tied to this object. If the test ends before the 700 ms are over, the object
    // goes first and the callback, which refers to locals, is not run.
    QObject guard;
    QTimer::singleShot(700, &guard, [&] {
        cancelled = true;
        since.start();
    });
    expectThrows<CloudTransferCancelled>([&] {
        runTask(receiver.receive(
            *bob.api, *bob.identity, [&] { return cancelled; }, {}, {}, bob.actor(), created.id,
            inbox.path()));
    });
    // The waits of an idle chunk start at 500 ms and grow, as the virtual-time test below shows. A
    // limit of 400 ms leaves time for a poll but not for sleeping through a whole wait.
    EXPECT_LT(since.elapsed(), 400);
    EXPECT_TRUE(receivedNames().isEmpty());
    EXPECT_FALSE(sawComplete(created.id));
}

// The cancel has to break off a request that is being answered, not just a sleep between requests.
// Both places where the receive fetches the state are tried, since each could overlook the cancel
// on its own.
TEST_F(CloudEngines, AReceiverCancelStopsAStateFetchThatIsDrippedIn) {
    // One byte a second keeps the fetch within the inactivity limit for as
    // long as the server likes.
    struct Case {
        const char* name;
        bool firstFetch;  // else a fetch of the chunk wait
    };
    const Case cases[] = {{"the first state fetch", true}, {"a state fetch of the chunk wait", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        const CloudTransferState created = runTask(alice.api->createTransfer(
            cloudFilePlan({memoryFile(QStringLiteral("never.bin"), 10, 22)}), bob.id(), alice.actor()));
        emu::FaultRule drip;
        drip.method = "GET";
        // The exact path of the state, without a wildcard, so requests for chunks are not slowed.
        drip.path = QStringLiteral("/v1/transfers/") + created.id;
        drip.action = emu::FaultAction::trickle;
        // Less than bob's inactivity limit of 1500 ms, so the client does not end the fetch by
        // itself.
        drip.delayMs = 1000;
        if (c.firstFetch) {
            emulator().addFault(drip);
        }
        // Once the log is cleared, its first entry means that the receiver's first fetch has
        // finished; isCancelled relies on this to tell when to start dripping.
        emulator().clearRequestLog();
        bool dripping = c.firstFetch;
        bool cancelled = false;
        QElapsedTimer since;
        const auto isCancelled = [&] {
            if (!dripping && !emulator().requestLog().isEmpty()) {
                emulator().addFault(drip);  // the first fetch is through: drip the next
                dripping = true;
            }
            // Marks the moment at which a request is known to hang. The clock starts here, not
            // when the receive was called.
            if (!cancelled && dripping && emulator().stats().inFlight > 0) {
                cancelled = true;
                since.start();
            }
            // The cancel is held back for 300 ms so that it falls in the middle of the dripped
            // answer. The order of the condition matters: elapsed() has no meaning before the
            // timer was started.
            return cancelled && since.elapsed() > 300;
        };
        expectThrows<CloudTransferCancelled>([&] {
            runTask(receiver.receive(*bob.api, *bob.identity, isCancelled, {}, {}, bob.actor(), created.id,
                                     inbox.path()),
                    20'000);
        });
        // The 300 ms that the cancel was held back, plus 600 ms for the engine to notice it and
        // give up the fetch.
        EXPECT_LT(since.elapsed(), 300 + 600);
        EXPECT_TRUE(receivedNames().isEmpty());
    }
}

TEST_F(CloudEngines, TheWaitsOfSeveralFilesShareEachStateFetch) {
    // Each fetch answers a whole state, chunk map and all; three files
    // waiting at once must not hold three of them.
    const CloudTransferState created =
        runTask(alice.api->createTransfer(cloudFilePlan({memoryFile(QStringLiteral("a.bin"), 10, 23),
                                                         memoryFile(QStringLiteral("b.bin"), 10, 24),
                                                         memoryFile(QStringLiteral("c.bin"), 10, 25)}),
                                          bob.id(), alice.actor()));
    emu::FaultRule slow;
    slow.method = "GET";
    slow.path = QStringLiteral("/v1/transfers/") + created.id;
    slow.action = emu::FaultAction::delayHead;
    // Real time, while the engine's own waits take none. Every fetch stays open for 200 ms, so
    // files that fetched separately would overlap and show up as a peak of two or three.
    slow.delayMs = 200;
    emulator().addFault(slow);
    emulator().clearRequestLog();
    emulator().resetStats();
    const auto stateFetches = [&] {
        int n = 0;
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            n += e.method == "GET" && e.path.endsWith(created.id.toUtf8()) ? 1 : 0;
        }
        return n;
    };
    InstantTime time;
    CloudTransferService engine(time, time);
    expectThrows<CloudTransferCancelled>([&] {
        // The sixth fetch ends the receive, which gives the three waits several rounds in which to
        // overlap. Without this the files would wait until the transfer expires.
        runTask(engine.receive(
                    *bob.api, *bob.identity, [&] { return stateFetches() >= 6; }, {}, {}, bob.actor(),
                    created.id, inbox.path()),
                20'000);
    });
    EXPECT_EQ(emulator().stats().peakInFlightByRoute.value(QStringLiteral("GET /v1/transfers/{transferId}")),
              1);
}

TEST_F(CloudEngines, TheChunkWaitBacksOffInVirtualTimeUntilTheTransferExpires) {
    // Long enough for the waits to reach their cap, short enough for the list below to stay small.
    emulator().setLifetimes(emu::EmulatorLifetimes{.transferMs = 100'000});
    const CloudTransferState created = runTask(alice.api->createTransfer(
        cloudFilePlan({memoryFile(QStringLiteral("never.bin"), 10, 13)}), bob.id(), alice.actor()));
    emulator().clearRequestLog();
    InstantTime time;
    // The third argument supplies the random part of a wait, given its bound. A fixed 7 makes the
    // waits exact, and the check fixes the bound at 250 ms.
    CloudTransferService engine(time, time, [](quint32 bound) {
        EXPECT_EQ(bound, 250u);
        return 7u;
    });
    const CloudApiException e = expectThrows<CloudApiException>([&] {
        runTask(engine.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), created.id, inbox.path()));
    });
    // The engine finds the expiry by its own clock: virtual time has passed the limit, and no
    // further state fetch was made after the last wait.
    EXPECT_EQ(e.statusCode(), 410);
    EXPECT_EQ(e.body(), R"({"error":"transfer expired"})");
    // 500 ms doubled each time up to a cap of 30 s, plus the fixed 7. The first eight waits add up
    // to 91,556 ms, still within the lifetime of 100,000; the ninth brings the sum to 121,563, so
    // the engine gives up there.
    EXPECT_EQ(time.waits(), (QList<qint64>{507, 1007, 2007, 4007, 8007, 16007, 30007, 30007, 30007}));
    int stateFetches = 0;
    for (const emu::RequestLogEntry& entry : emulator().requestLog()) {
        stateFetches += entry.method == "GET" && entry.path.endsWith(created.id.toUtf8()) ? 1 : 0;
    }
    // The first, one before the first sleep, and one after every wait but the last.
    EXPECT_EQ(stateFetches, 10);
    EXPECT_TRUE(receivedNames().isEmpty());
}

// Calls the wait for a single chunk directly, with a state the caller already holds, and counts
// sleeps and fetches. The chunk waited for is number 1 of two, which leaves chunk 0 free to show
// whether the sender is moving. The rows run over both routes, as both have to behave alike.
TEST_F(CloudEngines, AChunkWaitAsksOnceBeforeItSleepsAndBacksOffOnlyWhileTheSenderIsBehind) {
    using Route = CloudTransferService::Route;
    runTask(bob.api->publishPrekey(bob.actor(), runTask(bob.identity->currentSignedPrekey())));
    constexpr int kBeforeTheHeldState = -1;
    struct Case {
        const char* name;
        Route route;
        int upAfterWaits;  // the chunk goes up once this many waits have passed
        // The expected sleeps; they also set the time of the upload, so a changed row moves both.
        QList<qint64> waits;
        // Fetches made during the wait, without the one for the held state: none if that state
        // lists the chunk, otherwise one before the first sleep and one after each.
        int stateFetches;
        // The chunk before it goes up after the held state was fetched: the
        // sender is seen uploading.
        bool senderMoving = false;
    };
    // If a fetch shows a chunk that was not there before, the next sleep is short, 150 + 7 ms. If
    // it shows nothing new, the sleeps are 500 + 7, then 1000 + 7. In the stalled rows the first
    // fetch sees chunk 0 arrive and sleeps 157, the second sees no change and sleeps 507.
    const Case cases[] = {
        {"listed in the held state", Route::device, kBeforeTheHeldState, {}, 0},
        {"up after the held state was fetched", Route::device, 0, {}, 1},
        {"up during the second wait", Route::device, 2, {507, 1007}, 3},
        {"sender uploading, up during the first wait", Route::device, 1, {157}, 2, true},
        {"sender uploading, then stalled", Route::device, 2, {157, 507}, 3, true},
        {"envelope, listed in the held state", Route::envelope, kBeforeTheHeldState, {}, 0},
        {"envelope, up after the held state was fetched", Route::envelope, 0, {}, 1},
        {"envelope, up during the second wait", Route::envelope, 2, {507, 1007}, 3},
        {"envelope, sender uploading, up during the first wait", Route::envelope, 1, {157}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool envelope = c.route == Route::envelope;
        // Two chunks: a full one and a last one of 300 bytes.
        const QList<CloudTransferFile> plan =
            cloudFilePlan({memoryFile(QStringLiteral("w.bin"), kMiB + 300, 16)});
        CloudTransferState created;
        if (envelope) {
            const EnvelopeContent content = runTask(buildEnvelopeContent(
                *alice.api, *alice.identity, {{bob.id(), bob.identity->identityPublicKey()}}));
            created = runTask(alice.api->createEnvelopeTransfer(content.encryption, plan, alice.actor()));
        } else {
            created = runTask(alice.api->createTransfer(plan, bob.id(), alice.actor()));
        }
        const CloudTransferFile file = created.files.at(0);
        // Pattern bytes of the right length are enough, because downloadChunkWhenReady hands the
        // chunk back without opening it.
        const QByteArray sealed = patternBytes(300 + 28, 17);  // the last chunk as sealed
        // A coroutine lambda keeps its captures in the lambda object and not in the coroutine, so
        // this has to be a named local that outlives the uploads it starts. The bytes are taken by
        // value, so they last as long as the coroutine does.
        auto uploadChunk = [&, id = created.id](QByteArray bytes, qint64 index) -> QCoro::Task<void> {
            QCoro::Task<void> uploading =
                envelope ? alice.api->uploadEnvelopeChunk(bytes, index, file.id, alice.actor(), id)
                         : alice.api->uploadChunk(bytes, index, file.id, alice.actor(), id);
            co_await std::move(uploading);
        };
        auto upload = [&] { return uploadChunk(sealed, 1); };
        // The order of the next steps makes the cases: what goes up before the state is fetched is
        // listed in it, and what goes up after is news to the engine.
        if (c.upAfterWaits == kBeforeTheHeldState) {
            runTask(upload());
        }
        // Shared because the engine puts the newer state into it; the last check of the loop reads
        // it through the caller's pointer.
        auto held = std::make_shared<CloudTransferState>(
            runTask(envelope ? bob.api->getEnvelopeTransfer(bob.actor(), created.id)
                             : bob.api->getTransfer(bob.actor(), created.id)));
        if (c.senderMoving) {
            // Uploaded after the held state was taken, so the engine's first fetch finds one chunk
            // more than it knew of.
            runTask(uploadChunk(patternBytes(kMiB + 28, 18), 0));
        }
        test::TimeWithEvent time;
        if (c.upAfterWaits == 0) {
            runTask(upload());
        } else if (c.upAfterWaits > 0) {
            for (int i = 0; i < c.upAfterWaits; ++i) {
                // The sum of the waits up to the one meant: for {507, 1007} and two waits the
                // chunk goes up at 1514 ms, so the fetch after the second sleep is the first to
                // list it.
                time.eventAtMs += c.waits[i];
            }
            time.event = upload;
        }
        // Cleared as late as this so that the fetch of the held state is not counted.
        emulator().clearRequestLog();
        CloudTransferService engine(time, time, [](quint32) { return 7u; });

        const QByteArray got = runTask(
            engine.downloadChunkWhenReady(*bob.api, c.route, 1, file, {}, held, bob.actor(), std::nullopt));
        EXPECT_EQ(got, sealed);
        EXPECT_EQ(time.waits(), c.waits);
        int stateFetches = 0;
        for (const emu::RequestLogEntry& entry : emulator().requestLog()) {
            stateFetches += entry.method == "GET" && entry.path.endsWith(created.id.toUtf8()) ? 1 : 0;
        }
        EXPECT_EQ(stateFetches, c.stateFetches);
        EXPECT_TRUE(held->hasChunk(file.id, 1));  // the caller holds the state that listed it
    }
}

// The two counts sit on either side of the limit: after three 404 answers the fourth request finds
// the transfer, while a fourth 404 is raised to the caller. The upload is complete, so these
// retries are the only sleeps in the receive.
TEST_F(CloudEngines, TheFirstStateFetchRetriesNotFoundThreeTimes) {
    for (const int notFound : {3, 4}) {
        SCOPED_TRACE(notFound);
        emulator().clearFaults();
        QString transferId;
        runTask(sender.send(
            *alice.api, {memoryFile(QStringLiteral("s.bin"), 5, 14)}, *alice.identity, {},
            [&] { transferId = newTransferId(); }, {}, bob.id(), alice.actor()));
        emu::FaultRule rule;
        rule.method = "GET";
        rule.path = QStringLiteral("/v1/transfers/") + transferId;
        rule.status = 404;
        rule.times = notFound;
        emulator().addFault(rule);
        InstantTime time;
        CloudTransferService engine(time, time);
        QTemporaryDir folder;
        try {
            runTask(
                engine.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), transferId, folder.path()));
            EXPECT_EQ(notFound, 3);
        } catch (const CloudApiException& e) {
            EXPECT_EQ(notFound, 4);
            EXPECT_EQ(e.statusCode(), 404);
        }
        qint64 slept = 0;
        // A sleep is cut into slices so that a cancel can be noticed in between; the sum is the
        // time slept, however it was cut.
        for (qint64 ms : time.slices) {
            slept += ms;
        }
        EXPECT_EQ(slept, 3 * 1000);  // three retries a second apart, then found or raised
    }
}

// One good transfer is uploaded, then each case replaces a single answer, the state or one chunk,
// with a false one. The error text shows which check caught it, so the false answers are made to
// pass the checks before that one.
TEST_F(CloudEngines, UntrustworthyStatesAndChunksAreRefusedBeforeAnythingIsKept) {
    QString transferId;
    const OutgoingFile file = memoryFile(QStringLiteral("t.bin"), kMiB + 3, 15);
    runTask(sender.send(
        *alice.api, {file}, *alice.identity, {}, [&] { transferId = newTransferId(); }, {}, bob.id(),
        alice.actor()));
    const CloudTransferFile planned = emulator().transfer(transferId)->files[0];
    // Follows the real transfer in its ids, size and chunk plan and lies an hour from expiry; what
    // it lacks is the encryption block, so nothing else can be the reason for refusing it.
    const QString plainState =
        QStringLiteral(
            R"({"id":"%1","senderId":"%2","receiverId":"%3","createdAt":1,"expiresAt":%4,"chunks":null,"files":[)"
            R"({"id":"%5","name":"t.bin","size":%6,"chunkSize":1048576,"chunkCount":2}]})")
            .arg(transferId, alice.id(), bob.id())
            .arg(QDateTime::currentMSecsSinceEpoch() + 3'600'000)
            .arg(planned.id)
            .arg(planned.size);
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QByteArray contentType;
        QString error;
    };
    // 2^63 - 1 bytes in one chunk passes the plan check only where the
    // chunk count overflows on the way.
    const QString overflowingState = QString(plainState)
                                         .replace(QStringLiteral(R"("size":%1,)").arg(planned.size),
                                                  QStringLiteral(R"("size":9223372036854775807,)"));
    // The huge size really needs 2^43 chunks, so a count of 1 is false. That state has no
    // encryption block either, yet the plan error is expected, so the plan is checked first. The
    // short chunk has 40 bytes where a full one has kMiB + 28. The forged one has the right
    // length, 3 + 28, and so gets as far as the decryption.
    const Case cases[] = {
        {"a plaintext state", QStringLiteral("/v1/transfers/") + transferId, plainState.toUtf8(),
         "application/json", QString::fromLatin1(kCloudNotEncryptedText)},
        {"a size at the end of the integers", QStringLiteral("/v1/transfers/") + transferId,
         QString(overflowingState)
             .replace(QStringLiteral(R"("chunkCount":2)"), QStringLiteral(R"("chunkCount":1)"))
             .toUtf8(),
         "application/json", QStringLiteral("Cloud transfer file has an invalid chunk plan")},
        {"a short chunk", QStringLiteral("/v1/transfers/*/files/*/chunks/0"), QByteArray(40, 'x'),
         "application/octet-stream", QStringLiteral("Cloud chunk has the wrong length")},
        {"a forged chunk", QStringLiteral("/v1/transfers/*/files/*/chunks/1"), QByteArray(3 + 28, 'x'),
         "application/octet-stream", QStringLiteral("AES-GCM authentication failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emu::FaultRule rule;
        rule.method = "GET";
        rule.path = c.path;
        rule.status = 200;
        rule.body = c.body;
        rule.contentType = c.contentType;
        emulator().addFault(rule);
        QTemporaryDir folder;
        const KovraException e = expectThrows<KovraException>([&] {
            runTask(receiver.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), transferId,
                                     folder.path()));
        });
        EXPECT_EQ(e.message(), c.error);
        EXPECT_TRUE(QDir(folder.path()).isEmpty());
    }
    // None of the refusals may change the transfer on the server.
    EXPECT_EQ(stateOf(transferId), "uploaded");
}

// The sender seals for whatever key the device has registered. If the receiver no longer holds the
// private half, it has to say so by a distinct error and not fail later on the first chunk.
TEST_F(CloudEngines, AReceiverThatLostItsKeyFailsWithKeyExpiredBeforeCreatingFiles) {
    // Bob registers the public half of a fresh pair whose private half is dropped here, so his
    // identity cannot match the key alice will use.
    bob.ephemeralOverride = base64UrlNoPadding(crypto::x25519Generate().publicKey);
    runTask(bob.api->registerDevice(bob.actor()));
    QString transferId;
    runTask(sender.send(
        *alice.api, {memoryFile(QStringLiteral("k.bin"), 5, 16)}, *alice.identity, {},
        [&] { transferId = newTransferId(); }, {}, bob.id(), alice.actor()));
    const CloudTransferKeyExpired e = expectThrows<CloudTransferKeyExpired>([&] {
        runTask(receiver.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), transferId, inbox.path()));
    });
    EXPECT_EQ(e.message(), QStringLiteral("CloudTransferKeyExpired(") + transferId + ")");
    EXPECT_TRUE(receivedNames().isEmpty());
    EXPECT_EQ(stateOf(transferId), "uploaded");
}

// The answer to the creation request is replaced by a state that the sender cannot encrypt for. It
// has to stop before the first chunk, and still cancel the transfer that the server says it
// created.
TEST_F(CloudEngines, ACreatedStateWithoutAReceiverKeyFailsBeforeAnyChunkAndIsCancelled) {
    struct Case {
        const char* name;
        const char* encryption;  // the state's "encryption" member
        const char* error;
    };
    const QString senderKey = alice.identity->ephemeralPublicKey();
    const Case cases[] = {
        {"no encryption block", "null", kCloudNotCreatedText},
        {"another mode", R"({"mode":"kovra-envelope-v1","senderEphemeral":"%1"})", kCloudNotCreatedText},
        {"no receiver key", R"({"mode":"x25519-aesgcm","senderEphemeral":"%1"})", kCloudNotClaimedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        emulator().clearRequestLog();
        const OutgoingFile file = memoryFile(QStringLiteral("x.bin"), 10, 17);
        const CloudTransferFile planned = cloudFilePlan({file})[0];
        const QString state =
            QStringLiteral(R"({"id":"t_forged00000000","senderId":"%1","receiverId":"%2","createdAt":1,)"
                           R"("expiresAt":%3,"chunks":null,"encryption":%4,"files":[)"
                           R"({"id":"%5","name":"x.bin","size":10,"chunkSize":1048576,"chunkCount":1}]})")
                .arg(alice.id(), bob.id())
                .arg(QDateTime::currentMSecsSinceEpoch() + 3'600'000)
                .arg(QString::fromLatin1(c.encryption).replace(QStringLiteral("%1"), senderKey), planned.id);
        emu::FaultRule rule;
        rule.method = "POST";
        rule.path = QStringLiteral("/v1/transfers");
        rule.status = 200;
        rule.body = state.toUtf8();
        emulator().addFault(rule);
        const StateError e = expectThrows<StateError>([&] {
            runTask(sender.send(*alice.api, {file}, *alice.identity, {}, {}, {}, bob.id(), alice.actor()));
        });
        EXPECT_EQ(e.message(), QString::fromLatin1(c.error));
        // Comparing the whole list proves two things at once: no chunk was uploaded, and the
        // cancel used the id from the answer. The error checked above is the send's own, so the
        // outcome of the cancel must not replace it.
        QList<QByteArray> requests;
        for (const emu::RequestLogEntry& entry : emulator().requestLog()) {
            requests.append(entry.method + ' ' + entry.path);
        }
        EXPECT_EQ(requests,
                  (QList<QByteArray>{"POST /v1/transfers", "POST /v1/transfers/t_forged00000000/cancel"}));
    }
}

// On a clock that stands still the elapsed time is 0. The rate has to come out as 0 and not as the
// result of a division by zero.
TEST_F(CloudEngines, ThroughputIsZeroWhenNoTimePassed) {
    InstantTime time;
    CloudTransferService frozenSender(time, time);
    CloudTransferService frozenReceiver(time, time);
    QString transferId;
    const double sent = runTask(frozenSender.send(
        *alice.api, {memoryFile(QStringLiteral("z.bin"), 100, 18)}, *alice.identity, {},
        [&] { transferId = newTransferId(); }, {}, bob.id(), alice.actor()));
    EXPECT_EQ(sent, 0.0);
    const CloudReceiveResult received = runTask(
        frozenReceiver.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), transferId, inbox.path()));
    EXPECT_EQ(received.savedPaths.size(), 1);
    EXPECT_EQ(received.throughputBps, 0.0);
}

// Three files are downloaded side by side, and the middle one fails at its second and last chunk.
// Its part file must go, the other two must be completed and kept, and the error is still raised
// at the end.
TEST_F(CloudEngines, AFileThatFailsToOpenIsDeletedWhileTheFilesBesideItAreFinished) {
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("one.bin"), 2 * kMiB, 19),
                                    memoryFile(QStringLiteral("two.bin"), 2 * kMiB, 20),
                                    memoryFile(QStringLiteral("three.bin"), 2 * kMiB, 21)};
    QString transferId;
    runTask(sender.send(
        *alice.api, files, *alice.identity, {}, [&] { transferId = newTransferId(); }, {}, bob.id(),
        alice.actor()));
    const QString forgedId = emulator().transfer(transferId)->files[1].id;
    emu::FaultRule forged;
    forged.method = "GET";
    forged.path = QStringLiteral("/v1/transfers/*/files/%1/chunks/1").arg(forgedId);
    forged.status = 200;
    // The length of a real sealed chunk, so it passes the length check and fails only when it is
    // opened.
    forged.body = QByteArray(kMiB + 28, 'x');
    forged.contentType = "application/octet-stream";
    emulator().addFault(forged);

    const CryptoException e = expectThrows<CryptoException>([&] {
        runTask(receiver.receive(
            *bob.api, *bob.identity, {},
            [&](const QString& path, const QString& name, bool) {
                saved.append({path, name});
            },
            {}, bob.actor(), transferId, inbox.path()));
    });
    EXPECT_EQ(e.message(), "AES-GCM authentication failed");
    QStringList names = receivedNames();
    names.sort();
    // Hidden files are included in this list, so it also shows that no part file of two.bin is
    // left.
    EXPECT_EQ(names, (QStringList{QStringLiteral("one.bin"), QStringLiteral("three.bin")}));
    EXPECT_EQ(readAll(inbox.filePath(QStringLiteral("one.bin"))), *files[0].bytes);
    EXPECT_EQ(readAll(inbox.filePath(QStringLiteral("three.bin"))), *files[2].bytes);
    EXPECT_EQ(saved.size(), 2);
    // A receive that saved only some of the files must not count as delivered.
    EXPECT_EQ(stateOf(transferId), "uploaded");
}

// The peak of uploads in flight is measured for three shapes of transfer: the first can reach only
// the limit per file, the second only the limit of files, and the third needs both.
TEST_F(CloudEngines, UploadsRunThreeFilesAtOnceAndThreeChunksPerFile) {
    struct Case {
        const char* name;
        int files;
        qint64 size;
        int fewest;  // of the most chunk uploads in flight at once
        int most;
    };
    // Each request is slowed on its own, so whatever the engine starts
    // together is in flight together. The client keeps at most six
    // connections to one host, so two files of many chunks are the most that
    // can show both limits at once.
    const Case cases[] = {
        {"one file of many chunks", 1, 6 * kMiB, 3, 3},
        {"many files of one chunk", 8, 300'000, 3, 3},
        // All six at once also needs the client's sixth connection open in
        // time, which a loaded machine does not always give; more than three
        // still shows the two files running together.
        {"two files of many chunks", 2, 4 * kMiB, 4, 6},
    };
    emu::FaultRule slow;
    slow.method = "PUT";
    slow.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    slow.action = emu::FaultAction::bandwidth;
    slow.requestBody = true;
    // A chunk takes a second, which leaves a loaded machine time to start
    // everything the engine means to run together.
    slow.bytesPerSecond = kMiB;
    emulator().addFault(slow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<OutgoingFile> files;
        for (int i = 0; i < c.files; ++i) {
            files.append(memoryFile(QStringLiteral("f%1.bin").arg(i), c.size, 30 + i));
        }
        // Peaks are kept until reset, so without this the last row could pass on the numbers of a
        // row before it.
        emulator().resetStats();
        runTask(sender.send(*alice.api, files, *alice.identity, {}, {}, {}, bob.id(), alice.actor()), 60'000);
        const int peak = emulator().stats().peakInFlightByRoute.value(
            QStringLiteral("PUT /v1/transfers/{transferId}/files/{fileId}/chunks/{index}"));
        EXPECT_GE(peak, c.fewest);
        EXPECT_LE(peak, c.most);
    }
}

namespace {

constexpr char kChunkGetRoute[] = "GET /v1/transfers/{transferId}/files/{fileId}/chunks/{index}";

qint64 chunkIndexOf(const emu::RequestLogEntry& e) {
    // The text after the last slash: ".../chunks/5" gives 5. A path that does not end in a number
    // gives 0, the same as chunk 0, so pass in only chunk requests.
    return e.path.mid(e.path.lastIndexOf('/') + 1).toLongLong();
}

// Every chunk answer moved at this rate, so requests started together are
// in flight together.
emu::FaultRule slowChunkAnswers(qint64 bytesPerSecond) {
    emu::FaultRule slow;
    slow.method = "GET";
    slow.path = QStringLiteral("/v1/transfers/*/files/*/chunks/*");
    slow.action = emu::FaultAction::bandwidth;
    // The rate holds for each request by itself and for the answer's body, as requestBody is not
    // set here.
    slow.bytesPerSecond = bytesPerSecond;
    return slow;
}

// Chunk GETs in the order the stand-in finished them.
QList<const emu::RequestLogEntry*> chunkGets(const QList<emu::RequestLogEntry>& log) {
    QList<const emu::RequestLogEntry*> out;
    for (const emu::RequestLogEntry& e : log) {
        if (e.method == "GET" && e.route == QLatin1String(kChunkGetRoute)) {
            // The pointers lead into the caller's list, which has to be a named copy that outlives
            // the result; passing requestLog() directly would leave them dangling.
            out.append(&e);
        }
    }
    return out;
}

}  // namespace

// Chunks may arrive in any order, but the file and the progress have to grow in order. Eight
// chunks are downloaded with chunk 0 made the slowest, so the later ones must be kept until it is
// in.
TEST_F(CloudEngines, AFileDownloadsTheChunksItsStateListsAFewAtATimeAndWritesThemInOrder) {
    // Every chunk answer is slowed on its own, so whatever the worker starts
    // together is in flight together; chunk 0 is held back longer still, so
    // the ones behind it are in before it, and make room for more.
    const OutgoingFile file = memoryFile(QStringLiteral("w.bin"), 7 * kMiB + 3, 50);
    const QString transferId = uploaded({file});
    emu::FaultRule first;
    first.method = "GET";
    first.path = QStringLiteral("/v1/transfers/*/files/*/chunks/0");
    first.action = emu::FaultAction::delayHead;
    first.delayMs = 1000;  // within the client's inactivity limit
    // Added before the rule that slows all chunk answers, whose path matches chunk 0 as well.
    emulator().addFault(first);
    emulator().addFault(slowChunkAnswers(4 * kMiB));
    emulator().clearRequestLog();
    emulator().resetStats();

    const CloudReceiveResult r =
        runTask(receiver.receive(
                    *bob.api, *bob.identity, {}, {},
                    [&](const CloudTransferProgressReport& p) { receiveReports.append(p); }, bob.actor(),
                    transferId, inbox.path()),
                60'000);
    ASSERT_EQ(r.savedPaths.size(), 1);
    EXPECT_EQ(readAll(r.savedPaths[0]), *file.bytes);
    EXPECT_EQ(receivedNames(), QStringList{QStringLiteral("w.bin")});

    // As many at once as the sender uploads of one file, and no more.
    EXPECT_EQ(emulator().stats().peakInFlightByRoute.value(QLatin1String(kChunkGetRoute)), 3);
    // A copy with a name, because the pointers from chunkGets refer into it.
    const QList<emu::RequestLogEntry> log = emulator().requestLog();
    const QList<const emu::RequestLogEntry*> gets = chunkGets(log);
    // 7 MiB + 3 bytes make eight chunks, and each was asked for exactly once.
    ASSERT_EQ(gets.size(), 8);
    // Overtaken by several behind it, yet written first.
    qsizetype firstAt = -1;
    for (qsizetype i = 0; i < gets.size() && firstAt < 0; ++i) {
        firstAt = chunkIndexOf(*gets[i]) == 0 ? i : -1;
    }
    // Three downloads run at once. If a finished chunk kept its place until it was written, only
    // chunks 1 and 2 could overtake chunk 0, and it would finish at position 2. Position 3 or
    // later shows that a place is freed when the download ends.
    EXPECT_GE(firstAt, 3);
    for (const emu::RequestLogEntry* e : gets) {
        EXPECT_EQ(e->status, 200) << e->path.toStdString();
    }

    // Progress counts a chunk only once every chunk before it is in.
    ASSERT_FALSE(receiveReports.isEmpty());
    qint64 before = 0;
    for (const CloudTransferProgressReport& p : receiveReports) {
        EXPECT_GE(p.bytesDone, before);
        // Bytes are counted in whole chunks from the start of the file, so a report shows a
        // multiple of 1 MiB or, with the last 3 bytes, the total.
        EXPECT_TRUE(p.bytesDone % kMiB == 0 || p.bytesDone == p.bytesTotal) << p.bytesDone;
        // The loop runs over references into the list, so comparing addresses finds the last
        // report; no earlier one may call the file done.
        EXPECT_EQ(p.filesDone, &p == &receiveReports.last() ? 1 : 0);
        before = p.bytesDone;
    }
    EXPECT_EQ(receiveReports.last().bytesDone, 7 * kMiB + 3);
    EXPECT_EQ(receiveReports.last().filesDone, 1);
    EXPECT_EQ(stateOf(transferId), "delivered");
}

// The faults are placed so that several downloads hang when one fails or when the user cancels.
// The receive must give up those others, and not wait for them, before it reports the error and
// removes the file.
TEST_F(CloudEngines, AFailureOrCancelWithDownloadsInFlightEndsThemAndLeavesNoFile) {
    enum class Fault { fail500, forged, slow, stall };
    struct Case {
        const char* name;
        // The first entry decides which error the checks expect, so a new case has to name the
        // failing chunk first.
        QList<std::pair<int, Fault>> chunks;
        bool cancel = false;  // the receiver cancels once three chunk requests hang
    };
    // A stalled chunk ends only when the worker gives it up.
    const Case cases[] = {
        {"chunk 3 answers 500", {{3, Fault::fail500}, {4, Fault::stall}, {5, Fault::stall}}},
        {"chunk 3 does not open", {{3, Fault::forged}, {4, Fault::slow}, {5, Fault::stall}}},
        {"the receiver cancels", {{2, Fault::stall}, {3, Fault::stall}, {4, Fault::stall}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearFaults();
        const OutgoingFile file = memoryFile(QStringLiteral("f.bin"), 8 * kMiB, 51);
        const QString transferId = uploaded({file});
        for (const auto& [index, fault] : c.chunks) {
            emu::FaultRule rule;
            rule.method = "GET";
            rule.path = QStringLiteral("/v1/transfers/*/files/*/chunks/%1").arg(index);
            switch (fault) {
                case Fault::fail500:
                    rule.status = 500;
                    break;
                case Fault::forged:
                    rule.status = 200;
                    // The right length for a full chunk, so it is refused on opening and not for
                    // its size.
                    rule.body = QByteArray(kMiB + 28, 'x');
                    rule.contentType = "application/octet-stream";
                    break;
                case Fault::slow:
                    rule.action = emu::FaultAction::bandwidth;
                    rule.bytesPerSecond = kMiB;
                    break;
                case Fault::stall:
                    rule.action = emu::FaultAction::stall;
                    rule.afterBytes = 1000;
                    break;
            }
            emulator().addFault(rule);
        }
        emulator().clearRequestLog();
        emulator().resetStats();
        bool cancelled = false;
        QElapsedTimer sinceCancel;
        QTemporaryDir folder;
        std::exception_ptr error;
        try {
            runTask(receiver.receive(
                        *bob.api, *bob.identity,
                        [&] {
                            // Waits until the window of three is full, so the cancel has several
                            // requests to end.
                            if (c.cancel && !cancelled && emulator().stats().inFlight >= 3) {
                                cancelled = true;
                                sinceCancel.start();
                            }
                            return cancelled;
                        },
                        {}, {}, bob.actor(), transferId, folder.path()),
                    30'000);
        } catch (...) {
            error = std::current_exception();
        }
        // ASSERT, because rethrow_exception further down must not be given a null pointer.
        ASSERT_TRUE(error);
        const QString text = errorText(error);
        if (c.cancel) {
            EXPECT_EQ(text, "Cloud transfer cancelled");
            // Shorter than bob's inactivity limit of 1500 ms, so the stalled requests were ended
            // by the cancel and did not simply time out.
            EXPECT_LT(sinceCancel.elapsed(), 1000);
        } else if (c.chunks[0].second == Fault::fail500) {
            EXPECT_EQ(expectThrows<CloudApiException>([&] { std::rethrow_exception(error); }).statusCode(),
                      500);
        } else {
            EXPECT_EQ(text, "AES-GCM authentication failed");
        }
        EXPECT_TRUE(QDir(folder.path()).isEmpty())
            << QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).join(',').toStdString();
        EXPECT_EQ(stateOf(transferId), "uploaded");
        // Nothing the worker started is left running, and it never had more
        // running than its window.
        EXPECT_TRUE(test::waitUntil([&] { return emulator().stats().inFlight == 0; }, 5000));
        EXPECT_LE(emulator().stats().peakInFlightByRoute.value(QLatin1String(kChunkGetRoute)), 3);
    }
}

// The test uploads the chunks itself through the API, since the send engine would bring up the
// whole file. Seven chunks are planned and three are there at the start; the remaining four follow
// in one go while the receiver is in its first wait.
TEST_F(CloudEngines, AChunkListedLateIsWaitedForAloneAndTheChunksBehindItStillOverlap) {
    const OutgoingFile file = memoryFile(QStringLiteral("late.bin"), 6 * kMiB + 17, 52);
    const CloudTransferState created =
        runTask(alice.api->createTransfer(cloudFilePlan({file}), bob.id(), alice.actor()));
    const CloudTransferFile planned = created.files.at(0);
    const std::optional<QByteArray> secret = runTask(bob.identity->deriveWanSharedSecretForReceiver(
        bob.identity->ephemeralPublicKey(), alice.identity->ephemeralPublicKey()));
    ASSERT_TRUE(secret);
    // Derived on bob's side, yet used to seal alice's chunks: both sides come to the same key, so
    // the receiver can open them.
    const QByteArray key = deriveCloudFileKey(*secret, created.id);
    // Uploads the chunks from the first index up to, but not including, the second, one after the
    // other. As a coroutine lambda it has to stay a named local for as long as its tasks run,
    // because the captures live in the lambda.
    const auto upload = [&, id = created.id](qint64 from, qint64 to) -> QCoro::Task<void> {
        for (qint64 index = from; index < to; ++index) {
            // mid() stops at the end of the data, so chunk 6 holds the last 17 bytes.
            QCoro::Task<void> uploading =
                alice.api->uploadChunk(encryptCloudChunk(file.bytes->mid(index * kMiB, kMiB), key), index,
                                       planned.id, alice.actor(), id);
            co_await std::move(uploading);
        }
    };
    runTask(upload(0, 3));
    // Chunks 3 to 6 go up during the receiver's first wait; each of them is
    // answered slowly, so those the worker starts together overlap.
    test::TimeWithEvent time;
    // Any time above 0 and below the end of the first wait would do: the chunks have to be missing
    // when the wait begins and present when it ends.
    time.eventAtMs = 1;
    time.event = [&] { return upload(3, 7); };
    emulator().addFault(slowChunkAnswers(2 * kMiB));
    emulator().clearRequestLog();
    emulator().resetStats();
    CloudTransferService engine(time, time, [](quint32) { return 7u; });

    const CloudReceiveResult r = runTask(
        engine.receive(*bob.api, *bob.identity, {}, {}, {}, bob.actor(), created.id, inbox.path()), 30'000);
    ASSERT_EQ(r.savedPaths.size(), 1);
    EXPECT_EQ(readAll(r.savedPaths[0]), *file.bytes);

    // One wait, for chunk 3 alone; no chunk was asked for before a state listed it.
    EXPECT_EQ(time.waits(), QList<qint64>{507});
    const QList<emu::RequestLogEntry> log = emulator().requestLog();
    const QList<const emu::RequestLogEntry*> gets = chunkGets(log);
    // One request for each of the seven chunks; one made too early would have added an entry to
    // the log.
    ASSERT_EQ(gets.size(), 7);
    for (const emu::RequestLogEntry* e : gets) {
        EXPECT_EQ(e->status, 200) << e->path.toStdString();
    }
    EXPECT_EQ(emulator().stats().peakInFlightByRoute.value(QLatin1String(kChunkGetRoute)), 3);
}
