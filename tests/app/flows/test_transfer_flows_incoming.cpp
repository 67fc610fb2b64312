// Incoming cloud transfers and receives by code as the process-wide flows run
// them: a sender on the cloud stand-in, a receiving container with its real
// app state, settings, tray and keep-awake, and a screen whose dialogs are
// scripted (or that goes away).
#include <gtest/gtest.h>

#include "cloud_test_device.h"
#include "flow_fixture.h"
#include "new_transfers.h"
#include "qt_printers.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"

using namespace kovra;
using test::FakeScreen;
using test::memoryFile;
using test::readAll;
using test::runTask;
using test::waitUntil;

namespace {

// One mebibyte, 1024 * 1024 bytes. The sizes that must span several chunks are written with it.
constexpr qint64 kMiB = 1'048'576;
// An upper limit in milliseconds for waits that cover a whole transfer, not a delay. waitUntil
// gives false when the limit passes, which the assertions around it turn into a failure.
constexpr int kWaitMs = 30'000;

// Alice sends straight through the engine, while Bob runs the real flows on the other side. A test
// hands Bob an event by itself, so it decides when and how often a transfer is announced. It then
// reads the outcome from Bob's tray, inbox and log and from the state kept by the emulator.
class IncomingTransfers : public ::testing::Test {
protected:
    // Both devices register, and Bob publishes his prekey, before a test sends anything, because a
    // transfer to Bob is sealed with keys the cloud has on record for him. The log is cleared
    // last, so the lines of this set-up cannot satisfy a check in a test.
    IncomingTransfers() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        runTask(bob.services().cloudApi().registerDevice(bob.services().actorProvider()));
        runTask(bob.services().publishCurrentPrekey());
        runTask(alice.api->registerDevice(alice.actor()));
        bob.flows->setScreen(screen);
        env.log.clear();
    }
    // Checked after each test while the members still exist: each keep-awake hold has been given
    // back, and no partly written file is left in Bob's inbox, however the receive ended.
    ~IncomingTransfers() override {
        EXPECT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));
        EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
    }

    emu::CloudEmulator& emulator() { return host.emulator(); }
    // Dereferences the look-up, so the id must be one the emulator knows. Ids made up by a test,
    // such as tr_missing, must not be passed here.
    QString stateOf(const QString& id) { return emulator().transfer(id)->state; }
    // Compares only the end of the path. A caller can pin one transfer with its id plus
    // "/complete", or pass just "/cancel" to catch that request for whichever transfer it names.
    // The log reaches back to the last clearRequestLog.
    bool sawRequest(const QByteArray& method, const QString& pathEnd) {
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            if (e.method == method && e.path.endsWith(pathEnd.toUtf8())) {
                return true;
            }
        }
        return false;
    }
    // filter keeps names that contain ".part" anywhere, so a suffix after it does not hide a
    // leftover.
    QStringList partFiles() const { return bob.inboxNames().filter(QStringLiteral(".part")); }

    // Builds the announcement by hand from the files sent. For the two envelope files below, kMiB
    // + 5 and 77 bytes, it carries a count of 2 and a total of 1048658. The progress checks later
    // compare against these two values.
    static CloudTransferCreatedEvent eventFor(const QString& id, const QString& senderId,
                                              const QList<OutgoingFile>& files) {
        qint64 total = 0;
        for (const OutgoingFile& f : files) {
            total += f.size;
        }
        return {id, senderId, QStringLiteral("Alice"), qint64(files.size()), total};
    }
    // Alice uploads a device transfer to Bob; the event is what the cloud announces.
    CloudTransferCreatedEvent sendToBob(const QList<OutgoingFile>& files) {
        // The send runs to its end before the event is built, so each chunk is uploaded before Bob
        // hears of the transfer. The id is taken from the watcher on the emulator, as the result
        // of send is not used.
        runTask(engine.send(*alice.api, files, *alice.identity, {}, {}, {}, bob.id(), alice.actor()),
                kWaitMs);
        return eventFor(seen.next(), alice.id(), files);
    }
    // The id is fixed to Alice's while the key is the caller's choice. That lets a test save her
    // id under somebody else's identity, which the accept rules must tell apart from a real
    // favourite.
    void favouriteAlice(const QString& identityKey) {
        runTask(bob.services().favorites().add(CloudFavoriteDevice{alice.id(), QStringLiteral("Alice"),
                                                                   QStringLiteral("linux"), identityKey, 1}));
    }

    // Gives null for an empty tray, so callers wait for a job or assert on the pointer before
    // using it. It relies on the newest job being the last in the list.
    std::shared_ptr<CloudTransferTrayJob> lastJob() const {
        const auto jobs = tray.jobs();
        return jobs.isEmpty() ? nullptr : jobs.last();
    }
    static TransferPhase phaseOf(const std::shared_ptr<CloudTransferTrayJob>& job) {
        return job->progress()->value().phase();
    }
    // Returns on whichever final phase comes first, so a caller still has to check which one it
    // was.
    static bool waitFinal(const std::shared_ptr<CloudTransferTrayJob>& job) {
        return waitUntil([&] { return isFinal(phaseOf(job)); }, kWaitMs);
    }
    // The run is over once its keep-awake hold is back.
    static bool waitIdle() {
        return waitUntil([] { return Wakelock::count() == 0; }, kWaitMs);
    }
    QString fileIn(const QString& name) const { return QDir(bob.inbox.path()).filePath(name); }

    // Members are built in this order and destroyed in reverse. The host comes before Alice and
    // the watcher, whose initialisers use its endpoint and emulator, and the tray comes before
    // Bob, who is started with it. Bob is therefore gone before the tray and the host are.
    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    test::CloudPeer alice{QStringLiteral("Alice"), host.endpoint()};
    CloudTransferService engine;
    // Shared, so that a test can drop its own reference to play a screen that has been closed.
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    test::NewTransfers seen{host.emulator()};
};

}  // namespace

// Each row sends a fresh file from Alice under another mix of setting, favourite and scripted
// answer. The rows share one tray, inbox and sound counter, so the checks compare with the counts
// before the row or with running totals.
TEST_F(IncomingTransfers, TheAcceptRulesReceiveTrustedSendersAndAskEveryoneElse) {
    // otherIdentity saves Alice's id with the key of an unrelated device. Such a sender has to be
    // treated like a stranger, since the id alone proves nothing.
    enum class Favourite { none, sameIdentity, otherIdentity };
    struct Case {
        const char* name;
        bool autoAcceptAll;
        Favourite favourite;
        // Left unset in the rows that must not ask. A dialog without an answer stays open, so a
        // row that asked by mistake would never get its job and would fail at the wait for it.
        std::optional<bool> answer;  // scripted dialog answer
        bool asks;
        bool receives;
    };
    const Case cases[] = {
        {"auto-accept all", true, Favourite::none, std::nullopt, false, true},
        {"favourite with its identity", false, Favourite::sameIdentity, std::nullopt, false, true},
        {"favourite id with another identity, accepted", false, Favourite::otherIdentity, true, true, true},
        {"stranger accepted in the dialog", false, Favourite::none, true, true, true},
        {"stranger declined in the dialog", false, Favourite::none, false, true, false},
    };
    int row = 0;
    int sounds = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        // The setting belongs to the process-wide instance and carries over from row to row, so
        // each row writes its own value, false included.
        runTask(AppSettings::instance().setAutoAcceptAllTransfers(c.autoAcceptAll));
        // Clears what an earlier row saved. Without it the second row's matching favourite would
        // still be there for the two stranger rows.
        runTask(bob.services().favorites().remove(alice.id()));
        if (c.favourite == Favourite::sameIdentity) {
            favouriteAlice(alice.identity->identityPublicKey());
        } else if (c.favourite == Favourite::otherIdentity) {
            favouriteAlice(test::TestDevice().identityKey());
        }
        screen->accepts.clear();
        screen->acceptAnswer = c.answer;
        // Finished jobs of earlier rows stay in the tray. In the second row this is 1, and the
        // wait below looks for 2.
        const qsizetype jobsBefore = tray.jobs().size();
        const QString name = QStringLiteral("row%1.bin").arg(row);
        // Size and pattern both depend on the row: the first row sends 307201 bytes with pattern
        // 1. A file left by another row could not pass the comparison of contents.
        const OutgoingFile file = memoryFile(name, 300 * 1024 + row, row);
        const CloudTransferCreatedEvent event = sendToBob({file});

        bob.state->enqueueCloudTransferEvent(event);
        if (c.receives) {
            // An assertion rather than an expectation, because the lines below dereference the
            // job.
            ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == jobsBefore + 1; }));
            const auto job = lastJob();
            EXPECT_TRUE(job->id().startsWith(QStringLiteral("receive-")));
            EXPECT_EQ(job->title(), QStringLiteral("Alice"));
            EXPECT_EQ(job->direction(), CloudTransferDirection::receive);
            ASSERT_TRUE(waitFinal(job));
            EXPECT_EQ(phaseOf(job), TransferPhase::done);
            EXPECT_EQ(job->progress()->value().bytesDone(), file.size);
            EXPECT_EQ(readAll(fileIn(name)), *file.bytes);
            // The checks after this look at what the end of the run leaves behind, so they wait
            // for the run itself and not just for the phase shown by the job.
            EXPECT_TRUE(waitIdle());
            EXPECT_TRUE(bob.state->hasCompletedCloudTransfer(event.transferId));
            EXPECT_EQ(stateOf(event.transferId), QStringLiteral("delivered"));
            ++sounds;
        } else {
            // Declining makes Bob cancel the transfer in the cloud. That request travels on its
            // own after the answer, so the state is polled.
            ASSERT_TRUE(waitUntil([&] { return stateOf(event.transferId) == QLatin1String("cancelled"); }));
            EXPECT_EQ(tray.jobs().size(), jobsBefore);
            EXPECT_FALSE(QFile::exists(fileIn(name)));
            // The declined id stays marked: the same event again is a duplicate.
            env.log.clear();
            bob.state->enqueueCloudTransferEvent(event);
            // Seeing the log line proves that the second event was handled. Without this wait, the
            // unchanged job count below could simply have been read too early.
            EXPECT_TRUE(waitUntil([&] {
                return env.log.loggedLine(
                    QStringLiteral("KovraScreenMixin: ignoring duplicate transfer %1 from Alice")
                        .arg(event.transferId));
            }));
            EXPECT_EQ(tray.jobs().size(), jobsBefore);
        }
        // An entry reads sender, file count, bytes: the fourth row gives "Alice 1 307204".
        // Comparing the whole list also shows that the user was asked just once, even in the
        // declined row, where the event was queued twice.
        EXPECT_EQ(screen->accepts,
                  c.asks ? QStringList{QStringLiteral("Alice 1 %1").arg(file.size)} : QStringList{});
        // sounds grows only in rows that receive, so a declined row must leave the count where it
        // was.
        EXPECT_EQ(env.audio.count(kReceivedSoundAsset), sounds);
    }
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
}

TEST_F(IncomingTransfers, ATransferTheServiceForgedFromAFavouriteIsNeverTakenWithoutAsking) {
    // The service sends in Alice's name with a key of its own, sealed for
    // Bob: what a receive that trusts the service would open and save.
    const crypto::X25519KeyPair serviceKey = crypto::x25519Generate();
    // Makes a transfer whose chunk Bob's own key really opens, so that a refusal cannot be put
    // down to broken encryption. The transfer has to exist before the chunk is encrypted, because
    // the file key is derived from the shared secret together with the transfer id.
    const auto forge = [&](const OutgoingFile& file) {
        const QList<CloudTransferFile> plan = cloudFilePlan({file});
        const QString id = *emulator().forgeTransfer(
            emu::ForgedTransfer{alice.id(), bob.id(), base64UrlNoPadding(serviceKey.publicKey), plan});
        // X25519 gives both sides the same secret: the service's private key with Bob's public key
        // equals Bob's private key with the service's public key, which is the one the transfer
        // carries.
        const QByteArray secret = crypto::x25519SharedSecret(
            serviceKey.privateKey, base64UrlNoPaddingDecode(bob.services().identity().ephemeralPublicKey()));
        // Only the chunk with index 0 is planted, so a file passed to forge must be small enough
        // to fit in one chunk.
        EXPECT_TRUE(emulator().plantChunk(id, plan[0].id, 0,
                                          encryptCloudChunk(*file.bytes, deriveCloudFileKey(secret, id))));
        return eventFor(id, alice.id(), {file});
    };
    struct Case {
        const char* name;
        bool dropRecords;  // as a service that never adds them
        bool answer;
        TransferPhase phase;  // of the receive job; cancelled: none was made
    };
    // In the first row even the user's consent is not enough: the receive starts but ends failed,
    // with nothing saved. In the second the user declines and no job is made.
    const Case cases[] = {
        {"beside the favourite's own record, accepted", false, true, TransferPhase::failed},
        {"without a signed sender record, declined", true, false, TransferPhase::cancelled},
    };
    // Alice is a real favourite here, saved with her true identity. With a transfer she signed,
    // that would be enough to receive without a dialog, as the rules test above shows.
    favouriteAlice(alice.identity->identityPublicKey());
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule a row adds is removed before the next row, so it applies only to the row that
        // asked for it.
        emulator().clearFaults();
        screen->accepts.clear();
        screen->acceptAnswer = c.answer;
        const QString name = QStringLiteral("forged%1.exe").arg(++row);
        const OutgoingFile file = memoryFile(name, 4000, 70 + row);
        const CloudTransferCreatedEvent event = forge(file);
        if (c.dropRecords) {
            // The request succeeds but its answer is altered: the records are left out of this one
            // transfer's description. Bob then has no signed sender record to compare with his
            // favourite.
            emu::FaultRule rule;
            rule.method = "GET";
            rule.path = QStringLiteral("/v1/transfers/") + event.transferId;
            rule.action = emu::FaultAction::lie;
            rule.lie = emu::Lie::dropRecords;
            emulator().addFault(rule);
        }
        const qsizetype jobsBefore = tray.jobs().size();
        bob.state->enqueueCloudTransferEvent(event);
        // Waiting for the dialog is the heart of the test, since a transfer taken silently would
        // never fill this list. The next line then requires exactly one question, with the size of
        // the forged file.
        ASSERT_TRUE(waitUntil([&] { return !screen->accepts.isEmpty(); }));
        EXPECT_EQ(screen->accepts, QStringList{QStringLiteral("Alice 1 4000")});
        if (c.phase == TransferPhase::cancelled) {
            ASSERT_TRUE(waitUntil([&] { return stateOf(event.transferId) == QLatin1String("cancelled"); }));
            EXPECT_EQ(tray.jobs().size(), jobsBefore);
        } else {
            ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == jobsBefore + 1; }));
            ASSERT_TRUE(waitFinal(lastJob()));
            EXPECT_EQ(phaseOf(lastJob()), c.phase);
        }
        ASSERT_TRUE(waitIdle());
        EXPECT_FALSE(QFile::exists(fileIn(name)));
        // Looks at the whole inbox, so a file saved under a changed or temporary name would be
        // noticed as well.
        EXPECT_TRUE(bob.inboxNames().isEmpty()) << bob.inboxNames().join(' ').toStdString();
        // A completed id is ignored when it is announced again, so neither a failed nor a declined
        // transfer may be recorded as one.
        EXPECT_FALSE(bob.state->hasCompletedCloudTransfer(event.transferId));
    }
    EXPECT_EQ(env.audio.count(kReceivedSoundAsset), 0);
}

// Two guards against repeats are tested in turn. While a receive runs, a second event for its id
// is dropped as a duplicate; once it has finished, the id is kept among the completed ones, which
// must survive a restart.
TEST_F(IncomingTransfers, ARepeatedEventIsReceivedOnceAndACompletedIdIsIgnoredAfterARestart) {
    runTask(AppSettings::instance().setAutoAcceptAllTransfers(true));
    const OutgoingFile file = memoryFile(QStringLiteral("once.bin"), 4096, 3);
    const CloudTransferCreatedEvent event = sendToBob({file});

    // Queued while no screen shows, taken when one comes; the same event
    // again while its receive runs starts nothing.
    bob.flows->setScreen({});
    bob.state->enqueueCloudTransferEvent(event);
    EXPECT_TRUE(tray.jobs().isEmpty());
    bob.flows->setScreen(screen);
    // No wait is needed: with auto-accept on, setting the screen takes the queued event and has
    // its job in the tray by the time the call returns.
    ASSERT_EQ(tray.jobs().size(), 1);
    bob.state->enqueueCloudTransferEvent(event);
    EXPECT_EQ(tray.jobs().size(), 1);
    ASSERT_TRUE(waitFinal(lastJob()));
    EXPECT_EQ(phaseOf(lastJob()), TransferPhase::done);
    const QString duplicate = QStringLiteral("ignoring duplicate transfer ") + event.transferId;
    EXPECT_TRUE(waitUntil([&] { return env.log.logged(duplicate); }));
    // The wait above shows the message came, and this shows it came once: the event that had been
    // queued without a screen was not itself counted as a repeat.
    EXPECT_EQ(env.log.lines().filter(duplicate).size(), 1);
    EXPECT_EQ(bob.inboxNames(), QStringList{QStringLiteral("once.bin")});
    // Bob is started anew below, so the first run must have finished with his services before
    // that.
    ASSERT_TRUE(waitIdle());

    // A new run of the program reads the completed ids back from its preferences.
    bob.start(host.endpoint(), tray);
    // The restarted flows know nothing of the earlier screen, so it has to be set again before an
    // event can be handled.
    bob.flows->setScreen(screen);
    env.log.clear();
    bob.state->enqueueCloudTransferEvent(event);
    EXPECT_TRUE(waitUntil([&] {
        return env.log.loggedLine(
            QStringLiteral("KovraScreenMixin: ignoring completed transfer %1 from Alice")
                .arg(event.transferId));
    }));
    // The tray and the sound counter belong to the fixture and live through the restart. One job
    // and one sound therefore cover both runs together.
    EXPECT_EQ(tray.jobs().size(), 1);
    EXPECT_EQ(bob.inboxNames(), QStringList{QStringLiteral("once.bin")});
    EXPECT_EQ(env.audio.count(kReceivedSoundAsset), 1);
}

// A failed phase does not imply a cancel in the cloud. The receive with a lost key is settled with
// "/complete", the missing transfer with "/cancel". Each row checks the phase, the text, the
// settling request and whether the id is still marked as being received.
TEST_F(IncomingTransfers, EachWayAReceiveEndsShowsItsPhaseAndSettlesTheTransfer) {
    runTask(AppSettings::instance().setAutoAcceptAllTransfers(true));
    struct Case {
        const char* name;
        // Called inside the loop after the request log is cleared, so a row's transfer is made
        // only when its turn comes and no request of an earlier row counts for it.
        std::function<CloudTransferCreatedEvent()> prepare;
        TransferPhase phase;
        QString text;
        QByteArray settleMethod;
        QString settlePath;  // the request that settled it on the server, after the id
        bool markKept;       // the id stays among those being received
    };
    // Sends over the envelope routes, with Bob listed as a recipient by id and identity. Bob tries
    // the ordinary route first and has to switch over when it is refused. Two files of different
    // size make the restarted counts visible.
    const auto envelopeToBob = [&] {
        const QList<OutgoingFile> files{memoryFile(QStringLiteral("env-a.bin"), kMiB + 5, 21),
                                        memoryFile(QStringLiteral("env-b.bin"), 77, 22)};
        runTask(
            engine.sendEnvelope(*alice.api, files, *alice.identity, {}, {}, {},
                                {{bob.id(), bob.services().identity().identityPublicKey()}}, alice.actor()),
            kWaitMs);
        return eventFor(seen.next(), alice.id(), files);
    };
    const auto withLostKey = [&] {
        // Bob's cloud record names an ephemeral key this device never had.
        AppServices& s = bob.services();
        SignedDeviceEnvelope r = runTask(s.buildSignedWanDeviceEnvelope(true));
        r.nonce = newNonce();
        r.ephemeral = test::TestDevice().ephemeralKey();
        // Signed only after the nonce and the ephemeral key are replaced. With the earlier
        // signature the record would not match its own contents.
        r.sig = runTask(s.identity().signPayload(r.signaturePayload()));
        runTask(s.cloudApi().registerDevice(fixedActor(r)));
        const CloudTransferCreatedEvent event = sendToBob({memoryFile(QStringLiteral("lost.bin"), 10, 23)});
        // Bob's proper record goes back before the receive starts, so only the transfer already
        // sealed still depends on the lost key.
        runTask(s.cloudApi().registerDevice(s.actorProvider()));
        return event;
    };
    const Case cases[] = {
        {"envelope behind a 403", envelopeToBob, TransferPhase::done, {}, "POST", "/complete", false},
        {"gone (404)",
         [&] {
             // No transfer with this id was ever created. The event is made up, and Bob finds out
             // only when he asks the cloud.
             return eventFor(QStringLiteral("tr_missing"), alice.id(),
                             {memoryFile(QStringLiteral("x"), 1, 1)});
         },
         TransferPhase::failed, QStringLiteral("This cloud transfer is not available."), "POST", "/cancel",
         true},
        {"lost key", withLostKey, TransferPhase::failed,
         QStringLiteral("The decryption key for this transfer is no longer available. The transfer has been "
                        "removed."),
         "POST", "/complete", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator().clearRequestLog();
        const CloudTransferCreatedEvent event = c.prepare();
        std::shared_ptr<CloudTransferTrayJob> job;
        QList<TransferProgress> seenProgress;
        // The context of both connections below. It is declared after the job pointer and the
        // progress list that the lambdas capture, so it is destroyed first, and no signal can
        // reach them once the row is over.
        QObject watcher;
        // Connected before the event is queued, so that the first progress report is caught too.
        // The check for an empty job pointer keeps the inner connection from being made twice for
        // one row.
        QObject::connect(&tray, &TransferTrayController::changed, &watcher, [&] {
            if (!job && lastJob() && lastJob()->title() == QLatin1String("Alice")) {
                job = lastJob();
                QObject::connect(job->progress().get(), &ProgressHolder::changed, &watcher,
                                 [&] { seenProgress.append(job->progress()->value()); });
            }
        });
        const int soundsBefore = env.audio.count(kReceivedSoundAsset);
        bob.state->enqueueCloudTransferEvent(event);
        ASSERT_TRUE(waitUntil([&] { return job != nullptr; }));
        ASSERT_TRUE(waitFinal(job));
        ASSERT_TRUE(waitIdle());
        const TransferProgress& end = job->progress()->value();
        EXPECT_EQ(end.phase(), c.phase);
        EXPECT_EQ(end.failureMessage().value_or(QString()), c.text);
        // The totals come from the announcement and stay in place when the receive fails: the
        // missing transfer still ends with 1 file and 1 byte.
        EXPECT_EQ(end.filesTotal(), event.fileCount);
        EXPECT_EQ(end.bytesTotal(), event.totalBytes);
        EXPECT_TRUE(sawRequest(c.settleMethod, event.transferId + c.settlePath));
        // beginReceive serves as a probe, as it refuses an id that is already marked. If the id
        // was free the probe has just marked it, so endReceive on the next line clears it in
        // either case.
        EXPECT_EQ(!tray.beginReceive(event.transferId), c.markKept);
        tray.endReceive(event.transferId);
        EXPECT_EQ(env.audio.count(kReceivedSoundAsset) - soundsBefore,
                  c.phase == TransferPhase::done ? 1 : 0);
        // Only the envelope row ends done, which is why its file names and its count of 2 can be
        // written out here.
        if (c.phase == TransferPhase::done) {
            // The switch to the envelope routes starts the counts again from zero.
            ASSERT_FALSE(seenProgress.isEmpty());
            EXPECT_EQ(seenProgress.first().phase(), TransferPhase::transferring);
            EXPECT_EQ(seenProgress.first().bytesDone(), 0);
            EXPECT_EQ(seenProgress.first().filesTotal(), 2);
            EXPECT_TRUE(env.log.logged(QStringLiteral("trying envelope transfer ") + event.transferId));
            EXPECT_EQ(readAll(fileIn(QStringLiteral("env-b.bin"))), test::patternBytes(77, 22));
            // Its share hands what it saved to the share service.
            job->onShare()();
            ASSERT_EQ(bob.clipboard.files.size(), 1);
            QStringList shared = bob.clipboard.files.first();
            // Sorted so that the comparison does not depend on the order in which the files were
            // saved.
            shared.sort();
            EXPECT_EQ(shared, (QStringList{fileIn(QStringLiteral("env-a.bin")),
                                           fileIn(QStringLiteral("env-b.bin"))}));
        }
        job.reset();
    }
}

// a.bin is small and arrives, while b.bin fails partway, so the first attempt can leave a finished
// file behind. The retry must clear it away, or a second copy would show up as an extra name in
// the inbox.
TEST_F(IncomingTransfers, RetryRemovesWhatTheFailedAttemptSavedAndReceivesAgain) {
    runTask(AppSettings::instance().setAutoAcceptAllTransfers(true));
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("a.bin"), 5, 31),
                                    memoryFile(QStringLiteral("b.bin"), 2 * kMiB + 9, 32)};
    const CloudTransferCreatedEvent event = sendToBob(files);
    emu::FaultRule fault;
    fault.method = "GET";
    // Chunks are numbered from 0 and the five bytes of a.bin need only that one, so a fault on
    // chunk 1 can strike b.bin alone.
    fault.path = QStringLiteral("/v1/transfers/*/files/*/chunks/1");
    fault.status = 500;
    // The fault is used up by the first attempt, which leaves the way clear for the retry.
    fault.times = 1;
    emulator().addFault(fault);

    bob.state->enqueueCloudTransferEvent(event);
    ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == 1; }));
    const auto job = lastJob();
    ASSERT_TRUE(waitFinal(job));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(phaseOf(job), TransferPhase::failed);
    EXPECT_EQ(job->progress()->value().failureMessageText(), QStringLiteral("Cloud receive failed (500)."));
    // Had the failed id been recorded as completed, a later announcement of it would be ignored.
    EXPECT_FALSE(bob.state->hasCompletedCloudTransfer(event.transferId));
    EXPECT_FALSE(bob.inboxNames().contains(QStringLiteral("b.bin")));

    // A job that cannot be retried has an empty function here, as receives by code do, so it is
    // checked before it is called.
    ASSERT_TRUE(job->onRetry());
    job->onRetry()();
    // The phase has already left failed when the call returns. The wait below depends on this, as
    // it would otherwise stop at once on the final phase of the first attempt.
    EXPECT_EQ(phaseOf(job), TransferPhase::connecting);
    ASSERT_TRUE(waitFinal(job));
    EXPECT_EQ(phaseOf(job), TransferPhase::done);
    // Nothing of the first attempt is left beside the second's files.
    EXPECT_EQ(bob.inboxNames(), (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
    EXPECT_EQ(readAll(fileIn(QStringLiteral("b.bin"))), *files[1].bytes);
    EXPECT_EQ(env.audio.count(kReceivedSoundAsset), 1);
}

TEST_F(IncomingTransfers, ACancelledReceiveStaysCancelledAndLeavesNoFile) {
    runTask(AppSettings::instance().setAutoAcceptAllTransfers(true));
    // Twice the chunks a receive downloads at once, so the cancel comes
    // while the file is still arriving.
    const OutgoingFile file = memoryFile(QStringLiteral("slow.bin"), 6 * kMiB, 41);
    const CloudTransferCreatedEvent event = sendToBob({file});
    // The throttle applies to downloads only. It keeps the job in the transferring phase long
    // enough for the wait to see it and for the cancel to land there.
    emu::FaultRule slow;
    slow.method = "GET";
    slow.path = QStringLiteral("**/chunks/*");
    slow.action = emu::FaultAction::bandwidth;
    slow.bytesPerSecond = kMiB;
    emulator().addFault(slow);

    bob.state->enqueueCloudTransferEvent(event);
    ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == 1; }));
    const auto job = lastJob();
    ASSERT_TRUE(waitUntil([&] { return phaseOf(job) == TransferPhase::transferring; }, kWaitMs));
    job->onCancel()();
    // The job shows the cancel at once, before the run behind it has wound down. The same check
    // after waitIdle makes sure that no late report replaces the phase.
    EXPECT_EQ(phaseOf(job), TransferPhase::cancelled);
    EXPECT_EQ(job->progress()->value().filesTotal(), 1);
    ASSERT_TRUE(waitIdle());
    // Reports the engine made after the cancel changed nothing.
    EXPECT_EQ(phaseOf(job), TransferPhase::cancelled);
    EXPECT_FALSE(job->progress()->value().failureMessage());
    // The cloud is told by a request of its own, so its state is polled even though the run is
    // over.
    EXPECT_TRUE(waitUntil([&] { return stateOf(event.transferId) == QLatin1String("cancelled"); }));
    EXPECT_TRUE(bob.inboxNames().isEmpty());
    EXPECT_TRUE(screen->snacks.isEmpty());
    EXPECT_EQ(env.audio.count(kReceivedSoundAsset), 0);
}

// A cancel pressed once every file is whole, while the cloud is told of the
// completion, comes too late: the receive ends done and marked, its file
// stays, and nothing cancels the transfer in the cloud.
TEST_F(IncomingTransfers, ACancelAsTheReceiveCompletesLeavesItDone) {
    runTask(AppSettings::instance().setAutoAcceptAllTransfers(true));
    const OutgoingFile file = memoryFile(QStringLiteral("late.bin"), 70'000, 43);
    const CloudTransferCreatedEvent event = sendToBob({file});
    emu::FaultRule slow;
    slow.method = "POST";
    slow.path = QStringLiteral("/v1/transfers/*/complete");
    slow.action = emu::FaultAction::delayHead;
    // Holding back the answer to the completion request opens a gap of about a second between the
    // file being whole and the job being done. The cancel below has to fall into that gap.
    slow.delayMs = 1000;
    emulator().addFault(slow);

    bob.state->enqueueCloudTransferEvent(event);
    ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == 1; }));
    const auto job = lastJob();
    // This log line marks the moment the file is whole, which the phase alone does not show.
    ASSERT_TRUE(waitUntil(
        [&] { return env.log.logged(QStringLiteral("KovraScreenMixin: received late.bin at")); }, kWaitMs));
    // Makes sure the cancel still meets a running job. Pressed after the end it would change
    // nothing and prove nothing.
    ASSERT_FALSE(isFinal(phaseOf(job)));
    job->onCancel()();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(phaseOf(job), TransferPhase::done);
    EXPECT_TRUE(bob.state->hasCompletedCloudTransfer(event.transferId));
    EXPECT_EQ(readAll(fileIn(QStringLiteral("late.bin"))), *file.bytes);
    EXPECT_FALSE(sawRequest("POST", QStringLiteral("/cancel")));
    EXPECT_EQ(env.audio.count(kReceivedSoundAsset), 1);
}

TEST_F(IncomingTransfers, AScreenGoingAwayWithTheDialogOpenKeepsTheTransferForTheNextScreen) {
    const OutgoingFile file = memoryFile(QStringLiteral("later.bin"), 2048, 51);
    const CloudTransferCreatedEvent event = sendToBob({file});
    // No answer is scripted, so the dialog stays open until the screen goes away.
    bob.state->enqueueCloudTransferEvent(event);
    ASSERT_TRUE(waitUntil([&] { return screen->accepts.size() == 1; }));

    // Marked as gone before the reference is dropped, since the test cannot reach the screen
    // afterwards.
    screen->isMounted = false;
    screen.reset();
    ASSERT_TRUE(
        waitUntil([&] { return env.log.logged(QStringLiteral("keeping transfer ") + event.transferId); }));
    EXPECT_TRUE(tray.jobs().isEmpty());
    // A screen that disappears is not a refusal. Cancelling here would take the transfer away
    // before the next screen could ask about it.
    EXPECT_NE(stateOf(event.transferId), QStringLiteral("cancelled"));

    // The next screen is asked again, and its answer counts.
    auto next = std::make_shared<FakeScreen>(ScreenKind::devices);
    next->acceptAnswer = true;
    // The answer is scripted before the screen is set, because setting it is what brings up the
    // waiting transfer.
    bob.flows->setScreen(next);
    ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == 1; }));
    ASSERT_TRUE(waitFinal(lastJob()));
    EXPECT_EQ(phaseOf(lastJob()), TransferPhase::done);
    EXPECT_EQ(next->accepts.size(), 1);
    EXPECT_EQ(readAll(fileIn(QStringLiteral("later.bin"))), *file.bytes);
}

TEST_F(IncomingTransfers, AFloodOfAnnouncementsCostsItsSendersBudgetAndAFewChecksAtATime) {
    // Announcements naming the favourite for transfers nobody signed: what
    // the sender's budget lets through has its state fetched once each, a
    // few at a time, then the user is asked, and the dialogs stay open.
    favouriteAlice(alice.identity->identityPublicKey());
    // From here on the log and the statistics describe only the flood, without the requests of the
    // set-up.
    emulator().clearRequestLog();
    emulator().resetStats();
    emulator().setLatencyMs(50);  // so that the checks overlap
    constexpr int kFlood = 2000;
    for (int i = 0; i < kFlood; ++i) {
        bob.state->enqueueCloudTransferEvent(
            {QStringLiteral("flood-%1").arg(i), alice.id(), QStringLiteral("Alice"), 1, 10});
    }
    // Read from the defaults of the limits, so the test follows when the budget is changed.
    const int budget = CloudAnnouncementLimits{}.burstPerSender;
    ASSERT_TRUE(waitUntil([&] { return screen->accepts.size() >= budget; }, kWaitMs));
    const auto lookUps = [&] {
        int n = 0;
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            n += e.method == "GET" && e.path.startsWith("/v1/transfers/flood-") ? 1 : 0;
        }
        return n;
    };
    // This wait is meant to run out: for 300 ms the number of dialogs must not climb past the
    // budget. One more than the budget is tolerated.
    EXPECT_FALSE(waitUntil([&] { return screen->accepts.size() > budget + 1; }, 300));
    // Ties the two counts together: one look-up for each dialog, and none for an announcement that
    // was dropped.
    EXPECT_EQ(lookUps(), screen->accepts.size());
    // Only these checks are under way: every request in flight is one.
    const int peak = emulator().stats().peakInFlight;
    // Without overlapping checks the upper limit below would hold trivially, so the test first
    // shows that at least two ran together.
    EXPECT_GE(peak, 2) << "checks overlap";
    EXPECT_LE(peak, kMaxSenderChecksInFlight);
    emulator().setLatencyMs(0);

    // Declined; nothing else waits.
    screen->acceptAnswer = false;
    ASSERT_TRUE(waitUntil([&] { return tray.jobs().isEmpty() && Wakelock::count() == 0; }, kWaitMs));
    // Neither the declined transfers nor those beyond the budget may be left in the queue for a
    // later screen.
    EXPECT_TRUE(bob.state->takePendingCloudTransferEvents().isEmpty());
}

// ---- Receive by code ---------------------------------------------------------

class CodeReceive : public IncomingTransfers {
protected:
    // Alice creates a transfer by code and uploads it once it is claimed.
    QString offerByCode(const OutgoingFile& file) {
        // Shared with the hook and the spawned task, both of which can outlive this call.
        auto code = std::make_shared<QString>();
        // A fresh object for each offer, so the result of an earlier row cannot be taken for this
        // one.
        sendDone = std::make_shared<std::optional<QString>>();
        CodeSendHooks hooks;
        hooks.onCreated = [code](const CloudStrangerTransferSession& s) { *code = s.code; };
        auto done = sendDone;
        // Started without waiting for it, because the send ends only after Bob has claimed the
        // code, which he cannot do before this function returns it. The coroutine lambda captures
        // nothing and takes its values as parameters: those are kept in the coroutine frame, while
        // captures would die with the temporary lambda.
        spawn(
            [](QCoro::Task<double> sending,
               std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
                // Nobody awaits this task, so an error is turned into text that the test can
                // compare with "ok".
                try {
                    co_await std::move(sending);
                    *out = QStringLiteral("ok");
                } catch (const std::exception& e) {
                    *out = errorText(e);
                }
            }(runCodeSend(engine, *alice.api, {file}, *alice.identity, {}, hooks, alice.actor()), done),
            QStringLiteral("code send"));
        EXPECT_TRUE(waitUntil([&] { return !code->isEmpty(); }));
        return *code;
    }
    // Two levels: the pointer is null until a code is offered, and the optional inside stays empty
    // while the send runs.
    std::shared_ptr<std::optional<QString>> sendDone;
};

TEST_F(CodeReceive, ACodeIsReceivedEndToEndWithoutAskingAgain) {
    // A code from a link reaches here only once the user confirmed it in the
    // code dialog: nothing asks a second time.
    struct Case {
        const char* name;
        bool typed;
        bool senderLookUpFails;
    };
    const Case cases[] = {
        {"typed into the dialog", true, false},
        {"from a link", false, false},
        {"from a link, sender unknown", false, true},
    };
    int row = 0;
    int sounds = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        emulator().clearFaults();
        if (c.senderLookUpFails) {
            emu::FaultRule rule;
            rule.method = "GET";
            // Makes the look-up of Alice's device fail. The receive must still finish, so knowing
            // the sender is not a condition for it.
            rule.path = QStringLiteral("/v1/devices/") + alice.id();
            rule.status = 404;
            emulator().addFault(rule);
        }
        screen->accepts.clear();
        const QString name = QStringLiteral("code%1.bin").arg(row);
        const OutgoingFile file = memoryFile(name, 70000, 60 + row);
        const QString code = offerByCode(file);
        env.log.clear();
        if (c.typed) {
            // The spaces around the code stand for a careless paste and must not reach the claim.
            screen->codeAnswer = QStringLiteral("  ") + code + QStringLiteral(" ");
            runTask(bob.flows->receiveCloudTransferByCode());
        } else {
            bob.flows->startCodeReceive(code);
        }
        // On both ways in the job is already in the tray when the call returns, so it is taken
        // without a wait.
        const auto job = lastJob();
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->id().startsWith(QStringLiteral("code-receive-")));
        EXPECT_EQ(job->title(), QStringLiteral("transfer code"));
        EXPECT_FALSE(job->onRetry());
        ASSERT_TRUE(waitFinal(job));
        // The sender finishes separately from the receiver, so its result is awaited before it is
        // read below.
        ASSERT_TRUE(waitUntil([&] { return sendDone->has_value(); }, kWaitMs));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(phaseOf(job), TransferPhase::done);
        EXPECT_EQ(screen->accepts, QStringList{});
        ++sounds;
        EXPECT_EQ(**sendDone, QStringLiteral("ok"));
        EXPECT_EQ(readAll(fileIn(name)), *file.bytes);
        EXPECT_EQ(env.audio.count(kReceivedSoundAsset), sounds);
        // The code is a secret until claimed: the log shows only its start.
        EXPECT_FALSE(env.log.lines().join(QLatin1Char('\n')).contains(code));
        // Only the first group of the code is logged: a code of the form ABCD-EFGH appears as
        // ABCD-****.
        EXPECT_TRUE(env.log.loggedLine(QStringLiteral("KovraScreenMixin: startCodeReceive: code=") +
                                       code.left(4) + QStringLiteral("-****")));
    }
}

// A code of blanks and a dialog left without a code both end quietly, with no job. A code that
// nobody offered does make a job, and that job has to carry the failure.
TEST_F(CodeReceive, ABlankCodeStartsNothingAndAFailedClaimEndsTheJobFailed) {
    screen->codeAnswer = QStringLiteral("   ");
    runTask(bob.flows->receiveCloudTransferByCode());
    screen->codeAnswer.reset();
    runTask(bob.flows->receiveCloudTransferByCode());
    EXPECT_TRUE(tray.jobs().isEmpty());

    bob.flows->startCodeReceive(QStringLiteral("ZZZZ-ZZZZ"));
    const auto job = lastJob();
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitFinal(job));
    EXPECT_EQ(phaseOf(job), TransferPhase::failed);
    // The files are unknown until a claim succeeds, so a failed claim leaves the count at zero.
    EXPECT_EQ(job->progress()->value().filesTotal(), 0);
    EXPECT_FALSE(job->progress()->value().failureMessageText().isEmpty());
    EXPECT_TRUE(env.log.logged(QStringLiteral("KovraScreenMixin: cloud code receive failed: ")));
}
