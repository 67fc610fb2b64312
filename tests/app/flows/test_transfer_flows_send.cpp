// Sending a batch to one device as the process-wide flows do it: a real
// local pair on loopback (two containers, each with its own server), the
// cloud stand-in for the cloud path, and a screen whose failure dialogs
// answer as scripted.
#include <gtest/gtest.h>

#include <QFile>

#include "cloud_test_device.h"
#include "flow_fixture.h"
#include "qt_printers.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/device/identity_service.h"
#include "services/lan/lan_server.h"

using namespace kovra;
using test::FakeScreen;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

// Keeps what follows the first dot, so a text such as "X.done" becomes "done". The tables below
// spell the phases in this short form.
QString phaseName(TransferPhase p) {
    return transferPhaseText(p).section(QLatin1Char('.'), 1);
}

// Bob sends and Carol receives, each as a full installation with a server of its own. Because a
// failing send may take its job out of the tray again, the fixture records the phases of each job
// as they appear, and the tests compare that history as well as what remains in the tray.
class DeviceSend : public ::testing::Test {
protected:
    DeviceSend() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        // Carol has her own tray, so the jobs she shows for receiving never mix with the sending
        // jobs that the tests count in Bob's.
        carol.start(host.endpoint(), tray2);
        for (test::Installation* i : {&bob, &carol}) {
            runTask(i->services().cloudApi().registerDevice(i->services().actorProvider()));
        }
        // Answers each local request at once, in the way the current row has set. The counter lets
        // a test tell whether Carol was reached over the local network at all. The returned task
        // has nothing left to do.
        carol.services().setAcceptRequestHandler([this](std::shared_ptr<LanAcceptRequest> request) {
            ++carolAsked;
            carolAccepts ? request->accept() : request->decline();
            return []() -> QCoro::Task<void> { co_return; }();
        });
        // Connected before any test sends, so a job's opening phase is recorded too.
        QObject::connect(&tray, &TransferTrayController::changed, &watcher, [this] { watchNewJobs(); });
        env.log.clear();
    }
    ~DeviceSend() override {
        EXPECT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));
    }

    // Each job's phases in the order they were shown, repeats folded.
    void watchNewJobs() {
        // Runs on each change of the tray, so jobs already known are skipped; otherwise their
        // history would start over and their signals would be connected again.
        for (const auto& job : tray.jobs()) {
            if (phases.contains(job->id())) {
                continue;
            }
            // The phase a job is added with comes before its first signal, so it is read directly.
            phases[job->id()] = {phaseName(job->progress()->value().phase())};
            const QString id = job->id();
            // The lambda is stored with the holder's own signal connection. A shared pointer in it
            // would keep the holder alive through itself, so only a weak one is captured.
            std::weak_ptr<ProgressHolder> holder = job->progress();
            QObject::connect(job->progress().get(), &ProgressHolder::changed, &watcher, [this, id, holder] {
                if (const auto h = holder.lock()) {
                    const QString name = phaseName(h->value().phase());
                    // Progress is reported many times during a transfer, and only a change of
                    // phase adds an entry.
                    if (phases[id].last() != name) {
                        phases[id].append(name);
                    }
                }
            });
            // The hash of phases has no order, so the order in which jobs appeared is kept
            // separately.
            jobOrder.append(id);
        }
    }
    // Cuts the last dash part off each id and joins the rest with the phases: a job "lan-send-7"
    // that got as far as connecting reads "lan-send:awaitingAccept>connecting". Jobs that have
    // since left the tray are included.
    QString jobPhases() const {
        QStringList out;
        for (const QString& id : jobOrder) {
            out.append(id.section(QLatin1Char('-'), 0, -2) + QLatin1Char(':') +
                       phases[id].join(QLatin1Char('>')));
        }
        return out.join(QLatin1Char(' '));
    }
    // Lists only the jobs still in the tray, in contrast to jobPhases. A job that appears there
    // but not here was removed after its send failed.
    QStringList trayIds() const {
        QStringList out;
        for (const auto& job : tray.jobs()) {
            out.append(job->id().section(QLatin1Char('-'), 0, -2));
        }
        return out;
    }

    // What Bob would have learned from Carol's announcement, with her real keys and, unless a port
    // is given, the port her server listens on. Another port keeps her identity but leads nowhere.
    DiscoveredDevice carolOnLan(std::optional<quint16> port = std::nullopt) const {
        DiscoveredDevice d;
        d.address = QStringLiteral("127.0.0.1");
        d.discovery.id = carol.id();
        d.discovery.name = QStringLiteral("Carol");
        d.discovery.platform = QStringLiteral("linux");
        d.discovery.port = port.value_or(carol.services().lanServer().port());
        d.discovery.ephemeral = carol.services().identity().ephemeralPublicKey();
        d.discovery.identity = carol.services().identity().identityPublicKey();
        return d;
    }
    CloudFavoriteDevice carolFavourite() const {
        return {carol.id(), QStringLiteral("Carol"), QStringLiteral("linux"),
                carol.services().identity().identityPublicKey(), 1};
    }
    // Lets the system pick a free port and then gives it up, so a connection to it is refused at
    // once and does not run into a timeout.
    static quint16 closedPort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }
    // Writes a real file, as the flows get only its path and no bytes. The pattern depends on the
    // size: 200001 bytes use pattern 84. Opening for writing empties an existing file, so a name
    // may be used again.
    QList<OutgoingFile> batch(const QString& name, qint64 size) {
        const QString path = sources.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::patternBytes(size, int(size % 97)));
        f.close();
        return {OutgoingFile{path, name, size, std::nullopt}};
    }

    // Destroyed in reverse order: both installations go before the trays and the host they were
    // started with.
    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    TransferTrayController tray2;
    test::Installation bob{QStringLiteral("Bob")};
    test::Installation carol{QStringLiteral("Carol")};
    QTemporaryDir sources;
    // Read by Carol's request handler at the moment a request arrives, so it has to be set before
    // the send starts.
    bool carolAccepts = true;
    int carolAsked = 0;
    // The context of the connections to Bob's tray and its jobs. It is destroyed before the
    // installations and the trays, so their teardown no longer calls into the fixture.
    QObject watcher;
    QHash<QString, QStringList> phases;
    QStringList jobOrder;
};

}  // namespace

// Each row is one send from a Home or a Devices screen, checked for its jobs, dialogs, message,
// leftover tray entries, returned files and sound. After a failed local attempt on a favourite,
// Devices opens a dialog that can retry or change to the cloud, while Home shows a message and
// gives the files back.
TEST_F(DeviceSend, EachPathAndFailureEndsAsItsScreenShowsIt) {
    enum class Target { favourite, plainDevice };
    struct Case {
        const char* name;
        ScreenKind screen;
        Target target;
        bool discovered;
        bool closedPort;     // nothing listens where Carol is announced
        bool otherIdentity;  // announced under Carol's id with another key
        bool carolAccepts;
        bool alwaysCloud;
        bool receiverInCloud;  // false: the favourite's id is unknown to the cloud
        // Used up one per dialog. In the row that is declined, retried and closed there are two
        // dialogs but one answer: the first takes the retry, and the second finds none and closes.
        QList<LanFailureAnswer> answers;
        // A history that stops at connecting, with nothing left in the tray, belongs to a job that
        // was removed when its attempt failed. A job that stays to show its failure ends in
        // "failed" instead.
        QString jobs;         // every job with its phases, in order
        QStringList dialogs;  // "<kind> <device>": 0 device not ready, 1 local transfer failed
        QString snack;
        QStringList trayLeft;  // job prefixes still in the tray
        bool filesBack;
        int sentSounds;
        QString failureText;  // of the last job
    };
    // The job prefixes tell the routes apart: "lan-send" is the local network, "send" the cloud
    // from Devices and "cloud-send" the cloud from Home. The last of these starts at connecting,
    // without awaitingAccept.
    const Case cases[] = {
        {"Devices: a discovered favourite goes over the local network",
         ScreenKind::devices,
         Target::favourite,
         true,
         false,
         false,
         true,
         false,
         true,
         {},
         "lan-send:awaitingAccept>connecting>transferring>done",
         {},
         {},
         {"lan-send"},
         false,
         1,
         {}},
        {"Devices: refused, then the cloud",
         ScreenKind::devices,
         Target::favourite,
         true,
         true,
         false,
         true,
         false,
         true,
         {LanFailureAnswer::cloud},
         "lan-send:awaitingAccept>connecting send:awaitingAccept>connecting>transferring>done",
         {"0 Carol"},
         {},
         {"send"},
         false,
         1,
         {}},
        {"Devices: declined, retried, then closed",
         ScreenKind::devices,
         Target::favourite,
         true,
         false,
         false,
         false,
         false,
         true,
         {LanFailureAnswer::retry},
         "lan-send:awaitingAccept>connecting lan-send:awaitingAccept>connecting",
         {"1 Carol", "1 Carol"},
         {},
         {},
         false,
         0,
         {}},
        {"Devices: a plain device that declines",
         ScreenKind::devices,
         Target::plainDevice,
         true,
         false,
         false,
         false,
         false,
         true,
         {},
         "lan-send:awaitingAccept>connecting",
         {},
         "Transfer failed | Carol declined the transfer request (403)",
         {},
         false,
         0,
         {}},
        {"Devices: a refused plain device still offers the cloud",
         ScreenKind::devices,
         Target::plainDevice,
         true,
         true,
         false,
         true,
         false,
         true,
         {LanFailureAnswer::cloud},
         "lan-send:awaitingAccept>connecting send:awaitingAccept>connecting>transferring>done",
         {"0 Carol"},
         {},
         {"send"},
         false,
         1,
         {}},
        {"Devices: announced with another identity goes by cloud",
         ScreenKind::devices,
         Target::favourite,
         true,
         false,
         true,
         true,
         false,
         true,
         {},
         "send:awaitingAccept>connecting>transferring>done",
         {},
         {},
         {"send"},
         false,
         1,
         {}},
        {"Devices: not in Cloud Mode",
         ScreenKind::devices,
         Target::favourite,
         false,
         false,
         false,
         true,
         false,
         false,
         {},
         "send:awaitingAccept>connecting>failed",
         {},
         {},
         {"send"},
         true,
         0,
         "Carol is not available in Cloud Mode right now."},
        {"Home: refused gives the files back",
         ScreenKind::home,
         Target::favourite,
         true,
         true,
         false,
         true,
         false,
         true,
         {},
         "lan-send:awaitingAccept>connecting",
         {},
         "Could not send | {refused}",
         {},
         true,
         0,
         {}},
        {"Home: always use the cloud",
         ScreenKind::home,
         Target::favourite,
         true,
         false,
         false,
         true,
         true,
         true,
         {},
         "cloud-send:connecting>transferring>done",
         {},
         {},
         {"cloud-send"},
         false,
         1,
         {}},
        {"Home: not in Cloud Mode",
         ScreenKind::home,
         Target::favourite,
         false,
         false,
         false,
         true,
         false,
         false,
         {},
         "cloud-send:connecting",
         {},
         "Could not send | {notInCloud}",
         {},
         true,
         0,
         {}},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        // The tray is emptied before the recorded phases are cleared. The other way round, a
        // change signalled during the removals would record the jobs still in the tray as new.
        for (const auto& job : tray.jobs()) {
            tray.removeJob(job.get());
        }
        phases.clear();
        jobOrder.clear();
        // The setting is process-wide and outlasts a row, so each row writes it even when it is
        // false.
        runTask(AppSettings::instance().setAlwaysUseCloud(c.alwaysCloud));
        carolAccepts = c.carolAccepts;
        carolAsked = 0;
        DiscoveredDevice device = carolOnLan(c.closedPort ? std::optional(closedPort()) : std::nullopt);
        // Only the key changes, while id, name and address stay Carol's. Bob must notice the
        // mismatch with his favourite and not use the local address.
        if (c.otherIdentity) {
            device.discovery.identity = test::TestDevice().identityKey();
        }
        bob.discovered = c.discovered ? QList<DiscoveredDevice>{device} : QList<DiscoveredDevice>{};
        CloudFavoriteDevice favourite = carolFavourite();
        if (!c.receiverInCloud) {
            // An id the cloud has never seen stands for a receiver that is not in Cloud Mode.
            favourite.id = QStringLiteral("kovra-notincloud");
        }
        auto screen = std::make_shared<FakeScreen>(c.screen);
        screen->lanAnswers = c.answers;
        const QString name = QStringLiteral("send%1.bin").arg(row);
        // The row number goes into both name and size, so a file from an earlier row cannot
        // satisfy the checks on Carol's inbox.
        const QList<OutgoingFile> files = bob.flows ? batch(name, 200'000 + row) : QList<OutgoingFile>{};
        const int soundsBefore = env.audio.count(kSentSoundAsset);

        // A plain device is sent to from its announcement alone, whereas a favourite is first
        // looked up among the devices Bob has discovered.
        if (c.target == Target::plainDevice) {
            runTask(bob.flows->sendToLanDevice(screen, c.screen, device, files), kWaitMs);
        } else {
            runTask(bob.flows->sendToFavorite(screen, c.screen, favourite, files), kWaitMs);
        }
        ASSERT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));

        EXPECT_EQ(jobPhases(), c.jobs);
        EXPECT_EQ(screen->lanDialogs, c.dialogs);
        // The tables hold placeholders. {refused} becomes the fixed socket text, while
        // {notInCloud} becomes nothing, which leaves "Could not send | " with an open end. That
        // ending selects the comparison by prefix just below, as the rest of the text is the
        // cloud's.
        QString snack = c.snack;
        snack.replace(QStringLiteral("{refused}"), QStringLiteral("Connection refused"));
        snack.replace(QStringLiteral("{notInCloud}"), QString());
        if (snack.endsWith(QStringLiteral("| "))) {
            // The cloud's own answer text follows the title.
            ASSERT_EQ(screen->snacks.size(), 1);
            EXPECT_TRUE(screen->snacks[0].startsWith(snack)) << screen->snacks[0].toStdString();
        } else {
            EXPECT_EQ(screen->snacks, snack.isEmpty() ? QStringList{} : QStringList{snack});
        }
        EXPECT_EQ(trayIds(), c.trayLeft);
        EXPECT_EQ(screen->pending.has_value(), c.filesBack);
        if (c.filesBack) {
            // The same batch has to come back unchanged, so that the user can send it again
            // without choosing the files anew.
            EXPECT_EQ(*screen->pending, files);
        }
        // Earlier rows have already played sounds, so only the difference counts.
        EXPECT_EQ(env.audio.count(kSentSoundAsset) - soundsBefore, c.sentSounds);
        if (!c.failureText.isEmpty()) {
            EXPECT_EQ(tray.jobs().last()->progress()->value().failureMessageText(), c.failureText);
        }
        // A cloud send is done once it is uploaded, and nothing here makes Carol fetch it. Her
        // inbox therefore holds the file only when the first local job ran through.
        const bool local =
            c.jobs.startsWith(QStringLiteral("lan-send:awaitingAccept>connecting>transferring>done"));
        EXPECT_EQ(QFile::exists(QDir(carol.inbox.path()).filePath(name)), local);
        EXPECT_TRUE(carol.inboxNames().filter(QStringLiteral(".part")).isEmpty());
    }
    // Carol does get a file in the local row, and even that must not play the sound of a received
    // cloud transfer.
    EXPECT_EQ(env.audio.count(kReceivedSoundAsset), 0);
}

// What the sender sees of a refusal is the socket layer's kind of failure;
// the words around it may be another language's.
TEST(LocalSendFailure, ARefusalIsToldByItsKindNotByItsWords) {
    // The errors are held as exception pointers because they differ in type, which a table of
    // plain values could not hold. The first and last rows carry the same words and expect
    // opposite answers.
    const struct {
        const char* name;
        std::exception_ptr error;
        bool refused;
    } cases[] = {
        {"refused",
         std::make_exception_ptr(
             SocketException(QStringLiteral("Connection refused"), SocketFailure::refused)),
         true},
        {"refused, in other words",
         std::make_exception_ptr(
             SocketException(QStringLiteral("Verbindung verweigert"), SocketFailure::refused)),
         true},
        {"closed, naming a refusal",
         std::make_exception_ptr(
             SocketException(QStringLiteral("connection refused, then closed"), SocketFailure::closed)),
         false},
        {"not a socket failure", std::make_exception_ptr(StateError(QStringLiteral("Connection refused"))),
         false},
    };
    for (const auto& c : cases) {
        try {
            // Thrown again so that the function gets the error the way a real handler does, by its
            // base class but with its actual type intact.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(isConnectionRefused(e), c.refused) << c.name;
        }
    }
}

TEST_F(DeviceSend, ACancelledSendStaysCancelledWithoutAWord) {
    emu::FaultRule slow;
    slow.method = "PUT";
    slow.path = QStringLiteral("**/chunks/*");
    slow.action = emu::FaultAction::bandwidth;
    // Throttles the body of the request, which for an upload is where the file's bytes travel.
    // This keeps the send in its transferring phase until the cancel.
    slow.requestBody = true;
    slow.bytesPerSecond = 512 * 1024;
    host.emulator().addFault(slow);
    for (const ScreenKind kind : {ScreenKind::home, ScreenKind::devices}) {
        SCOPED_TRACE(int(kind));
        auto screen = std::make_shared<FakeScreen>(kind);
        const qsizetype before = tray.jobs().size();
        // Kept as a task and not run to the end, since the cancel has to come while it is under
        // way. It is awaited further down, so that it has finished before the screen and the next
        // round.
        auto sending = bob.flows->sendToFavorite(
            screen, kind, carolFavourite(), batch(QStringLiteral("big%1.bin").arg(int(kind)), 4 * 1048576));
        ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == before + 1; }, kWaitMs));
        const auto job = tray.jobs().last();
        ASSERT_TRUE(waitUntil([&] { return job->progress()->value().phase() == TransferPhase::transferring; },
                              kWaitMs));
        job->onCancel()();
        // The cancel shows at once, and the same check after the task has ended proves that
        // winding down did not turn it into a failure.
        EXPECT_EQ(job->progress()->value().phase(), TransferPhase::cancelled);
        runTask(std::move(sending), kWaitMs);
        EXPECT_EQ(job->progress()->value().phase(), TransferPhase::cancelled);
        EXPECT_TRUE(screen->snacks.isEmpty());
        // Unlike a failed send, a cancelled one does not put the files back on the screen, as the
        // user chose to stop it.
        EXPECT_FALSE(screen->pending);
        EXPECT_EQ(Wakelock::count(), 0);
    }
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
}

// A send whose screen is gone when it fails still ends its job as failed,
// with the text, so nothing is left looking as if it ran.
TEST_F(DeviceSend, AFailureAfterTheScreenWentAwayEndsTheJobFailed) {
    // With no screen to show a message or a dialog, the job is the only place left for the reason.
    // For local sends it then holds both the title and the cause, split by a line break.
    struct Case {
        const char* name;
        ScreenKind screen;
        bool local;
        QString text;
    };
    const Case cases[] = {
        {"Home, local", ScreenKind::home, true, QStringLiteral("Could not send\nConnection refused")},
        {"Devices, local", ScreenKind::devices, true, QStringLiteral("Could not send\nConnection refused")},
        {"Home, cloud", ScreenKind::home, false,
         QStringLiteral("Carol is not available in Cloud Mode right now.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = std::make_shared<FakeScreen>(c.screen);
        // Already gone when the send starts, so there is no moment at which a dialog or a message
        // could still appear.
        screen->isMounted = false;
        CloudFavoriteDevice favourite = carolFavourite();
        if (c.local) {
            // Carol is announced at a port where nothing listens, so the local attempt is refused.
            // In the other branch nobody is discovered, and the send takes the cloud to an id
            // unknown there.
            bob.discovered = {carolOnLan(closedPort())};
        } else {
            bob.discovered = {};
            favourite.id = QStringLiteral("kovra-notincloud");
        }
        runTask(bob.flows->sendToFavorite(screen, c.screen, favourite, batch(QStringLiteral("gone.bin"), 10)),
                kWaitMs);
        const auto job = tray.jobs().last();
        EXPECT_EQ(job->progress()->value().phase(), TransferPhase::failed);
        EXPECT_EQ(job->progress()->value().failureMessageText(), c.text);
        EXPECT_TRUE(screen->lanDialogs.isEmpty());
        EXPECT_TRUE(screen->snacks.isEmpty());
    }
}

// A cloud send whose signed record cannot be built ends before any job: the
// screen says why and keeps the files, and nothing is left awake.
TEST_F(DeviceSend, ARecordThatCannotBeBuiltEndsTheSendAndGivesTheFilesBack) {
    // With nobody discovered, the favourite can be reached only through the cloud, which is the
    // path that needs the signed record.
    bob.discovered = {};
    for (const ScreenKind kind : {ScreenKind::home, ScreenKind::devices}) {
        SCOPED_TRACE(int(kind));
        auto screen = std::make_shared<FakeScreen>(kind);
        const qsizetype jobsBefore = tray.jobs().size();
        const QList<OutgoingFile> files = batch(QStringLiteral("norecord.bin"), 1000);
        // Cleared in each round, so that the line logged for Home cannot stand in for the one
        // expected from Devices.
        env.log.clear();
        // Switched on for this one send only. The send at the end of the test then shows that
        // nothing of the failure sticks.
        bob.recordFails = true;
        runTask(bob.flows->sendToFavorite(screen, kind, carolFavourite(), files), kWaitMs);
        bob.recordFails = false;
        // The record is built before a job is made, so this failure must not leave one behind, not
        // even as failed.
        EXPECT_EQ(tray.jobs().size(), jobsBefore);
        EXPECT_EQ(
            screen->snacks,
            QStringList{QStringLiteral("Could not send | Identity keypair missing from secure storage")});
        ASSERT_TRUE(screen->pending.has_value());
        EXPECT_EQ(*screen->pending, files);
        EXPECT_TRUE(
            env.log.logged(QStringLiteral("could not build the device record: "
                                          "Identity keypair missing from secure storage")));
        EXPECT_EQ(Wakelock::count(), 0);
    }
    // The next send builds its record and goes through.
    auto screen = std::make_shared<FakeScreen>(ScreenKind::home);
    // Expected to run to done without a message, using the same flows that just failed.
    runTask(bob.flows->sendToFavorite(screen, ScreenKind::home, carolFavourite(),
                                      batch(QStringLiteral("record.bin"), 1000)),
            kWaitMs);
    EXPECT_EQ(tray.jobs().last()->progress()->value().phase(), TransferPhase::done);
    EXPECT_TRUE(screen->snacks.isEmpty());
}

// The identity a favourite was saved with is whom a cloud send seals for:
// the cloud's record of that id under another key gets nothing.
TEST_F(DeviceSend, ACloudSendGoesOnlyToTheIdentityTheFavouriteWasSavedWith) {
    bob.discovered = {};
    CloudFavoriteDevice favourite = carolFavourite();
    // Carol's real id with an unrelated key: the cloud finds the device, but under another
    // identity than the favourite names.
    favourite.identity = test::TestDevice().identityKey();
    host.emulator().clearRequestLog();
    auto screen = std::make_shared<FakeScreen>(ScreenKind::devices);
    runTask(bob.flows->sendToFavorite(screen, ScreenKind::devices, favourite,
                                      batch(QStringLiteral("stale.bin"), 300'000)),
            kWaitMs);
    ASSERT_EQ(tray.jobs().size(), 1);
    const auto job = tray.jobs().last();
    EXPECT_EQ(job->progress()->value().phase(), TransferPhase::failed);
    EXPECT_EQ(job->progress()->value().failureMessageText(), QStringLiteral("Cloud transfer failed."));
    // No request for a chunk may appear, in either direction, so not one encrypted byte of the
    // file was uploaded for the wrong key.
    for (const emu::RequestLogEntry& e : host.emulator().requestLog()) {
        EXPECT_FALSE(e.path.contains("/chunks/")) << e.method.toStdString() << ' ' << e.path.toStdString();
    }
    // The transfer had been created before the mismatch stopped the send, so it must be cancelled
    // and not left waiting in the cloud.
    const QList<emu::EmulatorTransfer> transfers = host.emulator().transfers();
    ASSERT_EQ(transfers.size(), 1);
    EXPECT_EQ(transfers[0].state, QStringLiteral("cancelled"));
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
}

TEST_F(DeviceSend, DroppedItemsAreCheckedThenSentTheWayTheirTileSends) {
    const QList<OutgoingFile> file = batch(QStringLiteral("dropped.bin"), 5000);
    // Carol is on the local network for the whole test, so a send that goes by cloud below does so
    // by choice and not for want of a local path.
    bob.discovered = {carolOnLan()};
    // A folder among the items refuses the whole drop.
    auto home = std::make_shared<FakeScreen>(ScreenKind::home);
    // The second item is the directory that contains the file. The first item alone would be fine,
    // yet nothing may be sent: no job appears and Carol is not asked.
    runTask(bob.flows->dropOnDevice(home, ScreenKind::home, carolOnLan(),
                                    {{file[0].path, {}, false}, {sources.path(), {}, false}}));
    EXPECT_EQ(home->snacks,
              QStringList{"Folders are not supported yet. | Kovra cannot send folders at this time."});
    EXPECT_TRUE(tray.jobs().isEmpty());
    EXPECT_EQ(carolAsked, 0);

    // Home: onto the local device, through the pending files.
    runTask(bob.flows->dropOnDevice(home, ScreenKind::home, carolOnLan(), {{file[0].path, {}, false}}),
            kWaitMs);
    EXPECT_EQ(jobPhases(), QStringLiteral("lan-send:awaitingAccept>connecting>transferring>done"));
    // The drop places its files on the screen as pending and the send takes them from there, so
    // none may remain after it succeeds.
    EXPECT_FALSE(home->pending);
    EXPECT_EQ(test::readAll(QDir(carol.inbox.path()).filePath(QStringLiteral("dropped.bin"))),
              test::readAll(file[0].path));

    // Devices: a signed device shown in cloud mode goes by the choice rule,
    // here the cloud.
    runTask(AppSettings::instance().setAlwaysUseCloud(true));
    auto devices = std::make_shared<FakeScreen>(ScreenKind::devices);
    // The final argument says that the tile was shown in cloud mode. Without it, a drop on a
    // device goes by the local way, as in the Home part above.
    runTask(bob.flows->dropOnDevice(devices, ScreenKind::devices, carolOnLan(), {{file[0].path, {}, false}},
                                    true),
            kWaitMs);
    // The prefix and not just the phase is checked, since a local send would end in done as well.
    EXPECT_EQ(tray.jobs().last()->id().section(QLatin1Char('-'), 0, -2), QStringLiteral("send"));
    EXPECT_EQ(tray.jobs().last()->progress()->value().phase(), TransferPhase::done);
    // Still the single request from the Home drop, which confirms that the second file did not
    // reach her over the local network.
    EXPECT_EQ(carolAsked, 1);
    EXPECT_TRUE(test::waitUntil([&] {
        return env.log.loggedLine(QStringLiteral("_onFilesDroppedOnCloudStranger: device=Carol count=1"));
    }));
}
