// Sending to a group as the process-wide flows do it: a sending container and
// two receiving ones on the cloud stand-in, with their real keys and
// prekeys, a member that never published one, and screens whose group
// chooser answers as scripted.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSet>

#include "cloud_test_device.h"
#include "flow_fixture.h"
#include "qt_printers.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/device/identity_service.h"

using namespace kovra;
using test::FakeScreen;
using test::memoryFile;
using test::runTask;
using test::waitUntil;

namespace {

// The sizes below are multiples of this, often with a few odd bytes added so that a file does not
// end on a round boundary: 1536 * kKiB + 3 is 1572867 bytes.
constexpr qint64 kKiB = 1024;
constexpr int kWaitMs = 30'000;

QString phaseName(TransferPhase p) {
    // Keeps what follows the first dot, so a text like "x.done" becomes "done". A text without a
    // dot would give an empty name, since section 1 would not exist.
    return transferPhaseText(p).section(QLatin1Char('.'), 1);
}

GroupMember member(QString name, std::optional<QString> deviceId, std::optional<QString> identity,
                   GroupMemberRole role = GroupMemberRole::member) {
    GroupMember m;
    // The id is built from the name before the next line moves the name away; swapping the two
    // would leave the id as little more than its prefix.
    m.id = QStringLiteral("m-") + name;
    m.name = std::move(name);
    m.role = role;
    m.deviceId = std::move(deviceId);
    m.identity = std::move(identity);
    return m;
}

// The group id follows from the name, so "Team" gives "group-team" and "Solo" gives "group-solo".
// Two groups in one test therefore need different names to be told apart by id.
GroupDestination groupOf(QList<GroupMember> members, const QString& name = QStringLiteral("Team")) {
    return GroupDestination::equalGroup(1'700'000'000'000, QStringLiteral("group-") + name.toLower(), name,
                                        GroupSendPolicy::open, std::move(members));
}

// The chooser of the Groups screen: records what it was shown and answers
// the group the test names (none: closed without one).
class FakeChooser final : public GroupDialogs {
public:
    // Every dialog except askChooseGroup finishes at once with nullopt, as if it had been closed
    // without an answer.
    QCoro::Task<std::optional<NewGroupAnswer>> askNewGroup() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> askAddMembers(QSet<QString>) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<GroupDestination>> askEditGroup(GroupDestination, bool) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> askRemoveDevice(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> askLeaveGroup(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<bool>> askDeleteGroup(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> askGroupMessage(QString) override { co_return std::nullopt; }
    // The arguments come by value, so the coroutine owns what it stores. The availability map is
    // accepted but not recorded, which means a test cannot check it through this class.
    QCoro::Task<std::optional<GroupDestination>> askChooseGroup(QList<GroupDestination> groups, QString ownId,
                                                                QHash<QString, bool>) override {
        shown = groups;
        shownOwnId = ownId;
        co_return answer;
    }
    // One chooser serves a whole test, so a loop over cases has to set this again each time or the
    // previous case's answer carries over.
    std::optional<GroupDestination> answer;
    QList<GroupDestination> shown;
    QString shownOwnId;
};

// Bob, Carol and Dave are separate installations talking to one emulator. A test builds a group
// with team(), starts a send through bob.flows, and reads the outcome from three sides: the job in
// `tray` with its history in `phases`, the envelopes and requests the emulator kept, and the bytes
// a recipient gets back through receivedBy(). Setup has to finish before any send, because the
// phase recording is connected there and the logs are emptied there.
class GroupSend : public ::testing::Test {
protected:
    GroupSend() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        carol.start(host.endpoint(), carolTray);
        dave.start(host.endpoint(), daveTray);
        for (test::Installation* i : {&bob, &carol, &dave}) {
            runTask(i->services().cloudApi().registerDevice(i->services().actorProvider()));
        }
        // Bob is left out on purpose of the check in the first group test: his prekey has to be
        // published by the send itself, and the request log is searched for it.
        for (test::Installation* i : {&carol, &dave}) {
            runTask(i->services().publishCurrentPrekey());
        }
        // Connected before any send, so the first phase a job shows is caught. Using `watcher` as
        // the context ends the connection when the fixture goes.
        QObject::connect(&tray, &TransferTrayController::changed, &watcher, [this] { watchNewJobs(); });
        // Setup has just registered Bob and the others. Without clearing both logs last, those
        // requests would be found by requestIndex() and the check that a Groups send registers
        // nothing would fail.
        env.log.clear();
        host.emulator().clearRequestLog();
    }
    // A destructor's body runs before the members are destroyed, so a send still holding a
    // wakelock, for instance after an ASSERT left a test early, gets the chance to finish while
    // the emulator and the trays exist.
    ~GroupSend() override { EXPECT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs)); }

    static QString keyOf(const test::Installation& i) { return i.services().identity().identityPublicKey(); }
    static GroupMember memberFor(const test::Installation& i,
                                 GroupMemberRole role = GroupMemberRole::member) {
        return member(i.name, i.id(), keyOf(i), role);
    }
    // Erin is a CloudPeer and not an Installation, so memberFor() cannot build her entry. She has
    // a device id and a key, which makes her look complete to a rule that does not ask about
    // prekeys.
    GroupMember erinMember() const { return member(erin.name, erin.id(), erin.identity->identityPublicKey()); }
    // Has a device id, but the empty braces make the identity nullopt, so there is no key to seal
    // for.
    GroupMember keyless() const { return member(QStringLiteral("Keyless"), QStringLiteral("kovra-keyless"), {}); }
    // The group with Bob (this device) as its owner.
    GroupDestination team(QList<GroupMember> others) const {
        others.prepend(memberFor(bob, GroupMemberRole::owner));
        return groupOf(std::move(others));
    }

    // Each job's phases in the order shown, repeats folded.
    void watchNewJobs() {
        // Runs on each change of the tray and goes over all its jobs; the ones already in `phases`
        // are skipped, so a job's progress is connected only once.
        for (const auto& job : tray.jobs()) {
            if (phases.contains(job->id())) {
                continue;
            }
            // The phase at first sight opens the list. The handler below calls last() on it, which
            // needs at least one entry.
            phases[job->id()] = {phaseName(job->progress()->value().phase())};
            const QString id = job->id();
            // The lambda lives in a connection of the holder's own signal. Holding a shared_ptr
            // there would make the holder keep itself alive, so it is held weakly and locked for
            // each report.
            std::weak_ptr<ProgressHolder> holder = job->progress();
            QObject::connect(job->progress().get(), &ProgressHolder::changed, &watcher, [this, id, holder] {
                if (const auto h = holder.lock()) {
                    const QString name = phaseName(h->value().phase());
                    // Progress reports arrive many times within one phase. Only a change is added,
                    // so connecting, transferring, transferring, done is stored as connecting,
                    // transferring, done.
                    if (phases[id].last() != name) {
                        phases[id].append(name);
                    }
                }
            });
        }
    }

    // Reads the emulator's state afresh on each call and leaves out transfers of other kinds. The
    // result is a snapshot, so a later change of state needs another call.
    QList<emu::EmulatorTransfer> envelopes() {
        QList<emu::EmulatorTransfer> out;
        for (const emu::EmulatorTransfer& t : host.emulator().transfers()) {
            if (t.kind == emu::TransferKind::envelope) {
                out.append(t);
            }
        }
        return out;
    }
    QStringList envelopeIds() {
        QStringList ids;
        for (const emu::EmulatorTransfer& t : envelopes()) {
            ids.append(t.id);
        }
        return ids;
    }
    // The one envelope made since `before` was taken.
    std::optional<emu::EmulatorTransfer> envelopeSince(const QStringList& before) {
        // Gives nullopt when nothing new was made. With several new envelopes the expectation
        // fails and the last one is returned, so a caller still has something to look at.
        std::optional<emu::EmulatorTransfer> found;
        for (const emu::EmulatorTransfer& t : envelopes()) {
            if (!before.contains(t.id)) {
                EXPECT_FALSE(found) << "more than one new envelope";
                found = t;
            }
        }
        return found;
    }
    // `who` takes the envelope into its inbox; its files' bytes by name.
    QMap<QString, QByteArray> receivedBy(test::Installation& who, const QString& transferId) {
        // Receives through the recipient's own services and identity, so matching bytes show that
        // the envelope was really sealed for that device and not merely addressed to it.
        AppServices& s = who.services();
        const CloudReceiveResult got =
            runTask(s.cloudTransfers().receiveEnvelope(s.cloudApi(), s.identity(), {}, {}, s.actorProvider(),
                                                       transferId, who.inbox.path()),
                    kWaitMs);
        // Keyed by bare file name, so the order of saving does not matter when compared with
        // bytesOf(). Two files with one name would fall together, which is why a test gives its
        // files distinct names.
        QMap<QString, QByteArray> out;
        for (const QString& path : got.savedPaths) {
            out.insert(QFileInfo(path).fileName(), test::readAll(path));
        }
        return out;
    }
    static QMap<QString, QByteArray> bytesOf(const QList<OutgoingFile>& files) {
        QMap<QString, QByteArray> out;
        for (const OutgoingFile& f : files) {
            // Dereferences the bytes, so this works only for files held in memory, such as those
            // from memoryFile().
            out.insert(f.name, *f.bytes);
        }
        return out;
    }
    // Gives the first exact match of method and path, or -1 if there was none. Comparing two
    // indexes tells which request came first; a check for "earlier than" also fails when the later
    // request is absent, as its index is then -1.
    int requestIndex(const QByteArray& method, const QString& path) {
        const QList<emu::RequestLogEntry> log = host.emulator().requestLog();
        for (int i = 0; i < log.size(); ++i) {
            if (log[i].method == method && log[i].path == path.toUtf8()) {
                return i;
            }
        }
        return -1;
    }
    // Slows only the bodies of chunk uploads and leaves other requests at full speed. At 512 KiB
    // per second, 600 KiB of body takes about 1.2 seconds, which gives a test time to cancel or
    // drop the screen mid-upload. The rule stays in force for the rest of the test.
    void slowChunks() {
        emu::FaultRule slow;
        slow.method = "PUT";
        slow.path = QStringLiteral("**/chunks/*");
        slow.action = emu::FaultAction::bandwidth;
        slow.requestBody = true;
        slow.bytesPerSecond = 512 * kKiB;
        host.emulator().addFault(slow);
    }
    static QList<OutgoingFile> slowBatch(const QString& prefix) {
        QList<OutgoingFile> files;
        for (int i = 0; i < 4; ++i) {
            // Four files allow a state where one is done and others are not. Their sizes run from
            // 614400 to 614403 bytes, so mixed-up files would differ in length as well. The prefix
            // keeps names apart when one inbox receives several batches.
            files.append(memoryFile(QStringLiteral("%1-%2.bin").arg(prefix).arg(i), 600 * kKiB + i, 40 + i));
        }
        return files;
    }

    test::FlowEnvironment env;
    // Members are destroyed in reverse order, so the emulator and the trays declared here outlive
    // the installations that use them. Erin's initializer also reads host.endpoint(), which needs
    // `host` to be built first.
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    TransferTrayController carolTray;
    TransferTrayController daveTray;
    test::Installation bob{QStringLiteral("Bob")};
    test::Installation carol{QStringLiteral("Carol")};
    test::Installation dave{QStringLiteral("Dave")};
    // Known to nobody's cloud as a prekey owner: it never published one.
    test::CloudPeer erin{QStringLiteral("Erin"), host.endpoint()};
    FakeChooser chooser;
    QObject watcher;
    // Job id to the phases it went through. Entries are not removed, so the history can be read
    // even after a job has left the tray.
    QHash<QString, QStringList> phases;
};

}  // namespace

TEST(GroupRecipients, EachScreenSealsForTheDevicesItsRuleTakes) {
    const QString own = QStringLiteral("kovra-own");
    // A null pointer becomes nullopt, which lets the table below express a member with no device
    // or no key at all.
    const auto m = [](const char* name, const char* deviceId, const char* key) {
        return member(QString::fromLatin1(name),
                      deviceId ? std::optional(QString::fromLatin1(deviceId)) : std::nullopt,
                      key ? std::optional(QString::fromLatin1(key)) : std::nullopt);
    };
    struct Case {
        const char* name;
        QList<GroupMember> members;
        // Device id to whether its prekey is usable. An id that is absent is a case of its own in
        // the table, next to true and false.
        QHash<QString, bool> availability;
        QStringList home;    // "<device id>:<key>" in order
        QStringList groups;
    };
    const Case cases[] = {
        {"this device, a member without a device and one without a key are never sealed for",
         {m("Owner", nullptr, nullptr), m("Self", "kovra-own", "kOwn"), m("NoDevice", nullptr, "kX"),
          m("NoKey", "kovra-nokey", nullptr), m("EmptyKey", "kovra-empty", ""), m("Carol", "kovra-c", "kC")},
         {{"kovra-c", true}, {"kovra-nokey", true}, {"kovra-empty", true}, {"kovra-own", true}},
         {"kovra-c:kC"},
         {"kovra-c:kC"}},
        {"Groups takes only a prekey known usable; absent counts as none",
         {m("Carol", "kovra-c", "kC"), m("Dave", "kovra-d", "kD"), m("Erin", "kovra-e", "kE")},
         {{"kovra-c", true}, {"kovra-d", false}},
         {"kovra-c:kC", "kovra-d:kD", "kovra-e:kE"},
         {"kovra-c:kC"}},
        {"a device listed twice keeps its first place with the later entry's key",
         {m("Carol", "kovra-c", "kOld"), m("Dave", "kovra-d", "kD"), m("Carol again", "kovra-c", "kNew")},
         {{"kovra-c", true}, {"kovra-d", true}},
         {"kovra-c:kNew", "kovra-d:kD"},
         {"kovra-c:kNew", "kovra-d:kD"}},
        {"nobody but this device", {m("Self", "kovra-own", "kOwn")}, {{"kovra-own", true}}, {}, {}},
    };
    // Writes id and key together in list order, so one comparison covers who is chosen, under
    // which key and in which place.
    const auto listed = [](const QList<EnvelopeRecipientRef>& refs) {
        QStringList out;
        for (const EnvelopeRecipientRef& r : refs) {
            out.append(r.deviceId + QLatin1Char(':') + r.identityKey);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GroupDestination group = groupOf(c.members);
        for (const ScreenKind kind : {ScreenKind::home, ScreenKind::groups}) {
            // The map is passed only where the screen's rules ask for it; otherwise null means
            // prekeys are not considered. In the second case Home therefore gets Carol, Dave and
            // Erin, while Groups gets Carol alone: Dave is false and Erin is missing.
            const QHash<QString, bool>* availability =
                groupSendRules(kind).needsPrekeyAvailability ? &c.availability : nullptr;
            EXPECT_EQ(listed(groupRecipients(group, own, availability)),
                      kind == ScreenKind::home ? c.home : c.groups)
                << int(kind);
        }
    }
}

TEST_F(GroupSend, AGroupsSendReachesEveryReadyMemberAsOneEnvelope) {
    // Only Carol and Dave can receive on this screen: the keyless member has nothing to seal for,
    // Erin has no prekey, and Bob is the sender.
    const GroupDestination group = team({memberFor(carol), keyless(), memberFor(dave), erinMember()});
    const GroupDestination other = groupOf({memberFor(bob, GroupMemberRole::owner)}, QStringLiteral("Solo"));
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("report.pdf"), 1536 * kKiB + 3, 1),
                                    memoryFile(QStringLiteral("notes.txt"), 77, 2),
                                    memoryFile(QStringLiteral("photo.jpg"), 300 * kKiB, 3)};
    auto screen = std::make_shared<FakeScreen>(ScreenKind::groups);
    // The group to be chosen is not the first one shown, so a flow that ignored the answer and
    // took the first would be noticed by the job's title.
    screen->shownGroups = {other, group};
    screen->dialogs = &chooser;
    chooser.answer = group;

    runTask(bob.flows->chooseGroupAndSend(screen, files), kWaitMs);

    EXPECT_EQ(chooser.shown, screen->shownGroups);
    EXPECT_EQ(chooser.shownOwnId, bob.id());
    ASSERT_EQ(tray.jobs().size(), 1);
    const auto job = tray.jobs().first();
    EXPECT_TRUE(job->id().startsWith(QStringLiteral("group-send-"))) << job->id().toStdString();
    EXPECT_EQ(job->title(), QStringLiteral("Team"));
    EXPECT_EQ(job->direction(), CloudTransferDirection::send);
    EXPECT_EQ(job->transport(), TransferTrayTransport::cloud);
    EXPECT_FALSE(job->onRetry());
    EXPECT_FALSE(job->onShare());
    EXPECT_EQ(phases[job->id()].join(QLatin1Char('>')), QStringLiteral("connecting>transferring>done"));
    const TransferProgress done = job->progress()->value();
    // 1572867 + 77 + 307200 = 1880144 bytes. The job counts plain file sizes, and counts them once
    // even though two members receive the files.
    const qint64 total = files[0].size + files[1].size + files[2].size;
    EXPECT_EQ(done.filesDone(), 3);
    EXPECT_EQ(done.filesTotal(), 3);
    EXPECT_EQ(done.bytesDone(), total);
    EXPECT_EQ(done.bytesTotal(), total);
    // The screen is told when sending starts and again when it ends, once each.
    EXPECT_EQ(screen->sendingMarks, (QList<bool>{true, false}));
    EXPECT_TRUE(screen->snacks.isEmpty());
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 1);
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("GroupsScreen: _groupRecipients: group=Team")));

    // One upload, sealed for the two members with a prekey; this device's
    // prekey went up first and nothing was registered.
    const QList<emu::EmulatorTransfer> sent = envelopes();
    ASSERT_EQ(sent.size(), 1);
    // Sorted because the ids are compared with the envelope's recipient keys, whose order does not
    // depend on the order of the group's members.
    QStringList sealedFor{carol.id(), dave.id()};
    sealedFor.sort();
    EXPECT_EQ(sent[0].recipients.keys(), sealedFor);
    const int published = requestIndex("PUT", QStringLiteral("/v1/devices/%1/prekey").arg(bob.id()));
    // The check against -1 is needed first: a missing prekey request would otherwise pass as
    // coming before the upload.
    EXPECT_GE(published, 0);
    EXPECT_LT(published, requestIndex("POST", QStringLiteral("/v1/e-transfers")));
    EXPECT_EQ(requestIndex("POST", QStringLiteral("/v1/devices/register")), -1);

    EXPECT_EQ(receivedBy(carol, sent[0].id), bytesOf(files));
    EXPECT_EQ(receivedBy(dave, sent[0].id), bytesOf(files));

    job->onDismiss()();
    EXPECT_TRUE(tray.jobs().isEmpty());
}

TEST_F(GroupSend, AHomeSendTakesThePendingFilesAndReturnsOnceItsJobShows) {
    const QList<OutgoingFile> files{memoryFile(QStringLiteral("a.bin"), 1100 * kKiB, 4),
                                    memoryFile(QStringLiteral("b.bin"), 5, 5)};
    auto screen = std::make_shared<FakeScreen>(ScreenKind::home);
    screen->pending = files;

    runTask(bob.flows->sendToGroup(screen, team({keyless(), memberFor(carol)})), kWaitMs);

    ASSERT_EQ(tray.jobs().size(), 1);
    const auto job = tray.jobs().first();
    EXPECT_TRUE(job->id().startsWith(QStringLiteral("group-send-")));
    EXPECT_EQ(job->title(), QStringLiteral("Team"));
    // Checked right after the task returned and before the event loop is run again, so the upload
    // has had no chance to finish in between. The wait below then follows the job to its end.
    EXPECT_FALSE(isFinal(job->progress()->value().phase()));
    EXPECT_FALSE(screen->pending);
    ASSERT_TRUE(waitUntil([&] { return isFinal(job->progress()->value().phase()); }, kWaitMs));
    EXPECT_EQ(phases[job->id()].join(QLatin1Char('>')), QStringLiteral("connecting>transferring>done"));
    EXPECT_EQ(job->progress()->value().filesDone(), 2);
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 1);
    EXPECT_TRUE(screen->snacks.isEmpty());
    // A Home send does not use the sending marks, unlike a Groups send, which sets them true and
    // then false.
    EXPECT_TRUE(screen->sendingMarks.isEmpty());
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("HomeScreen: _runGroupSend: group=Team files=2")));
    // Home registers this device before the upload.
    const int registered = requestIndex("POST", QStringLiteral("/v1/devices/register"));
    EXPECT_GE(registered, 0);
    EXPECT_LT(registered, requestIndex("POST", QStringLiteral("/v1/e-transfers")));

    const QList<emu::EmulatorTransfer> sent = envelopes();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].recipients.keys(), QStringList{carol.id()});
    EXPECT_EQ(receivedBy(carol, sent[0].id), bytesOf(files));
}

TEST_F(GroupSend, NoJobStartsWithoutAChosenGroupOrSomebodyToReceive) {
    struct Case {
        const char* name;
        ScreenKind kind;
        bool hasGroups;
        QList<GroupMember> members;
        QString snack;  // none: nothing shown
        // Only Home has pending files to keep. On Groups the files are passed as an argument, so
        // the screen's pending stays empty in every case.
        bool filesStay;
        bool chooserCloses = false;
    };
    const Case cases[] = {
        {"Home: only a member without a key", ScreenKind::home, true, {keyless()},
         QStringLiteral("No available devices | No other group devices can receive files."), true},
        {"Groups: only a member without a prekey", ScreenKind::groups, true, {erinMember(), keyless()},
         QStringLiteral("No recipients | Team does not have another device ready to receive."), false},
        {"Groups: no groups at all", ScreenKind::groups, false, {},
         QStringLiteral("No groups | Create a group before sending files."), false},
        {"Groups: the chooser closed without a group", ScreenKind::groups, true, {memberFor(carol)}, {}, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<OutgoingFile> files{memoryFile(QStringLiteral("x.bin"), 10, 6)};
        const GroupDestination group = team(c.members);
        auto screen = std::make_shared<FakeScreen>(c.kind);
        screen->dialogs = &chooser;
        // Set for each case because the chooser is shared. In the last case nullopt stands for a
        // closed chooser, which must end quietly, with no snack.
        chooser.answer = c.chooserCloses ? std::nullopt : std::optional(group);
        if (c.hasGroups) {
            screen->shownGroups = {group};
        }
        if (c.kind == ScreenKind::home) {
            screen->pending = files;
            runTask(bob.flows->sendToGroup(screen, group), kWaitMs);
        } else {
            runTask(bob.flows->chooseGroupAndSend(screen, files), kWaitMs);
        }
        EXPECT_EQ(screen->snacks, c.snack.isEmpty() ? QStringList{} : QStringList{c.snack});
        EXPECT_EQ(screen->pending, (c.filesStay ? std::optional(files) : std::nullopt));
        EXPECT_TRUE(tray.jobs().isEmpty());
        EXPECT_TRUE(screen->sendingMarks.isEmpty());
        EXPECT_EQ(Wakelock::count(), 0);
    }
    // Checked once after the loop, as no case may leave an envelope behind.
    EXPECT_TRUE(envelopes().isEmpty());
}

TEST_F(GroupSend, ACancelMidUploadEndsCancelledWithWhatWasDone) {
    slowChunks();
    // sendFilesToGroup is called directly here, without the chooser, and the Groups rule takes
    // only prekeys known usable. Carol's is therefore looked up first.
    runTask(bob.state->refreshPrekeyAvailability(bob.id(), {{carol.id(), keyOf(carol)}}));
    for (const ScreenKind kind : {ScreenKind::home, ScreenKind::groups}) {
        SCOPED_TRACE(int(kind));
        const QList<OutgoingFile> files = slowBatch(QStringLiteral("cancel%1").arg(int(kind)));
        const GroupDestination group = team({memberFor(carol)});
        auto screen = std::make_shared<FakeScreen>(kind);
        // The first round's job stays in the tray, so the new one is recognised by the count
        // growing by one, not by a fixed number.
        const qsizetype before = tray.jobs().size();
        const QStringList madeBefore = envelopeIds();
        // The task is kept in an optional because either branch may create it. It has to stay
        // unfinished while the test waits for progress and cancels.
        std::optional<QCoro::Task<void>> sending;
        if (kind == ScreenKind::home) {
            screen->pending = files;
            sending.emplace(bob.flows->sendToGroup(screen, group));
        } else {
            sending.emplace(bob.flows->sendFilesToGroup(screen, group, files));
        }
        ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == before + 1; }, kWaitMs));
        const auto job = tray.jobs().last();
        // One finished file makes sure there is progress to preserve, which the later check for
        // more than zero bytes relies on.
        ASSERT_TRUE(waitUntil([&] { return job->progress()->value().filesDone() >= 1; }, kWaitMs));
        // Taken directly before the cancel with no event loop run between them, so no report can
        // slip in and the final counts can be compared exactly.
        const TransferProgress midway = job->progress()->value();
        job->onCancel()();
        runTask(std::move(*sending), kWaitMs);
        // Let any late report of the engine arrive.
        ASSERT_TRUE(waitUntil([&] { return Wakelock::count() == 0; }, kWaitMs));

        const TransferProgress ended = job->progress()->value();
        EXPECT_EQ(ended.phase(), TransferPhase::cancelled);
        EXPECT_EQ(ended.filesDone(), midway.filesDone());
        EXPECT_EQ(ended.bytesDone(), midway.bytesDone());
        EXPECT_GT(ended.bytesDone(), 0);
        EXPECT_EQ(ended.filesTotal(), 4);
        EXPECT_EQ(ended.throughputBps(), 0);
        EXPECT_FALSE(ended.failureMessage());
        EXPECT_EQ(phases[job->id()].last(), QStringLiteral("cancelled"));
        EXPECT_TRUE(screen->snacks.isEmpty());
        EXPECT_FALSE(screen->pending);
        EXPECT_EQ(screen->sendingMarks, (kind == ScreenKind::groups ? QList<bool>{true, false} : QList<bool>{}));
        // The cancel came after the transfer was made, so an envelope does exist, and the emulator
        // must have been told that it is cancelled.
        ASSERT_TRUE(envelopeSince(madeBefore));
        EXPECT_EQ(envelopeSince(madeBefore)->state, QStringLiteral("cancelled"));
    }
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
}

TEST_F(GroupSend, AFailedSendEndsItsJobWithItsTextAndOnlyHomeKeepsTheFiles) {
    // Carol's prekey is known good; a key she never held under her id is not
    // looked up again before it is used.
    runTask(bob.state->refreshPrekeyAvailability(bob.id(), {{carol.id(), keyOf(carol)}}));
    struct Case {
        const char* name;
        ScreenKind kind;
        QList<GroupMember> members;
        bool recordFails;
        bool job;
        QString failure;  // of the job
        QString snack;
        QString logged;  // "" : no failure line
        bool filesBack;
    };
    // Carol's real device id with the key of a fresh device. Her prekey counts as available
    // because that is kept by device id, but its signature cannot match this key, so the send
    // fails at the signature check.
    const GroupMember carolUnderAnotherKey =
        member(QStringLiteral("Carol"), carol.id(), test::TestDevice().identityKey());
    const Case cases[] = {
        {"Home: a member without a prekey fails the whole send", ScreenKind::home,
         {memberFor(carol), erinMember()}, false, true, QStringLiteral("no published prekey"), {}, {}, true},
        {"Groups: a prekey not signed by the member's key", ScreenKind::groups, {carolUnderAnotherKey}, false,
         true, QStringLiteral("prekey signature does not match expected identity"), {}, {}, false},
        {"Groups: this device's record cannot be built", ScreenKind::groups, {memberFor(carol)}, true, true,
         QStringLiteral("Could not send"), {},
         QStringLiteral("GroupsScreen: group send failed: Identity keypair missing from secure storage"), false},
        {"Home: the record cannot be built, before any job", ScreenKind::home, {memberFor(carol)}, true, false,
         {}, QStringLiteral("Could not send | Identity keypair missing from secure storage"), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case checks for the presence or the absence of a failure line, so lines from the
        // case before must be gone.
        env.log.clear();
        const QList<OutgoingFile> files{memoryFile(QStringLiteral("f.bin"), 2000, 7)};
        const GroupDestination group = team(c.members);
        auto screen = std::make_shared<FakeScreen>(c.kind);
        const qsizetype before = tray.jobs().size();
        // Makes building Bob's device record fail for this case only. On Groups that happens
        // inside a job, which then reports it; on Home it happens before a job exists, so a snack
        // carries the message.
        bob.recordFails = c.recordFails;
        if (c.kind == ScreenKind::home) {
            screen->pending = files;
            runTask(bob.flows->sendToGroup(screen, group), kWaitMs);
        } else {
            runTask(bob.flows->sendFilesToGroup(screen, group, files), kWaitMs);
        }
        ASSERT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));
        bob.recordFails = false;
        ASSERT_EQ(tray.jobs().size(), before + (c.job ? 1 : 0));
        if (c.job) {
            const auto job = tray.jobs().last();
            // A Home send returns once its job shows, so the failure may come after the task has
            // ended and has to be waited for.
            ASSERT_TRUE(waitUntil([&] { return isFinal(job->progress()->value().phase()); }, kWaitMs));
            const TransferProgress p = job->progress()->value();
            EXPECT_EQ(p.phase(), TransferPhase::failed);
            EXPECT_EQ(p.failureMessageText(), c.failure);
            EXPECT_EQ(p.filesTotal(), 1);
            EXPECT_EQ(p.bytesTotal(), 2000);
        }
        EXPECT_EQ(screen->snacks, c.snack.isEmpty() ? QStringList{} : QStringList{c.snack});
        // A failed Home send puts the files back so they can be sent again. A Groups send had
        // taken nothing from the screen.
        EXPECT_EQ(screen->pending, (c.filesBack ? std::optional(files) : std::nullopt));
        if (c.logged.isEmpty()) {
            EXPECT_FALSE(env.log.logged(QStringLiteral("group send failed")));
        } else {
            EXPECT_TRUE(env.log.loggedLine(c.logged));
        }
        EXPECT_EQ(screen->sendingMarks, (c.kind == ScreenKind::groups ? QList<bool>{true, false} : QList<bool>{}));
    }
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 0);
    // Nothing was uploaded: every failure came before the transfer was made.
    EXPECT_TRUE(envelopes().isEmpty());
}

TEST_F(GroupSend, AJobWhoseScreenWentAwayStillEndsInItsTruePhase) {
    runTask(bob.state->refreshPrekeyAvailability(bob.id(), {{carol.id(), keyOf(carol)}}));
    // Home gone before the send: the program's handed-over files go, and the
    // job still tells how it ended.
    {
        auto screen = std::make_shared<FakeScreen>(ScreenKind::home);
        screen->isMounted = false;
        // The files are placed in the program's state and not on the screen, because an unmounted
        // screen cannot supply them. They are taken from there and, although this send fails, not
        // put back.
        bob.state->setPendingOutgoingFiles({memoryFile(QStringLiteral("handed.bin"), 10, 8)});
        runTask(bob.flows->sendToGroup(screen, team({memberFor(carol), erinMember()})), kWaitMs);
        ASSERT_EQ(tray.jobs().size(), 1);
        const auto job = tray.jobs().last();
        ASSERT_TRUE(waitUntil([&] { return isFinal(job->progress()->value().phase()); }, kWaitMs));
        EXPECT_EQ(job->progress()->value().phase(), TransferPhase::failed);
        EXPECT_EQ(job->progress()->value().failureMessageText(), QStringLiteral("no published prekey"));
        EXPECT_FALSE(bob.state->pendingOutgoingFiles());
        EXPECT_TRUE(screen->snacks.isEmpty());
        EXPECT_FALSE(screen->pending);
    }
    // Either screen gone mid-upload: the send goes on to done.
    slowChunks();
    for (const ScreenKind kind : {ScreenKind::home, ScreenKind::groups}) {
        SCOPED_TRACE(int(kind));
        const QList<OutgoingFile> files = slowBatch(QStringLiteral("gone%1").arg(int(kind)));
        auto screen = std::make_shared<FakeScreen>(kind);
        const qsizetype before = tray.jobs().size();
        const QStringList madeBefore = envelopeIds();
        std::optional<QCoro::Task<void>> sending;
        if (kind == ScreenKind::home) {
            screen->pending = files;
            sending.emplace(bob.flows->sendToGroup(screen, team({memberFor(carol)})));
        } else {
            sending.emplace(bob.flows->sendFilesToGroup(screen, team({memberFor(carol)}), files));
        }
        ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == before + 1; }, kWaitMs));
        const auto job = tray.jobs().last();
        // Waiting for the transferring phase makes the screen go away during the upload and not
        // before it.
        ASSERT_TRUE(waitUntil([&] { return job->progress()->value().phase() == TransferPhase::transferring; },
                              kWaitMs));
        // Copied before the screen is marked unmounted, so that a later call to it would show up
        // as a difference.
        const QList<bool> marks = screen->sendingMarks;
        screen->isMounted = false;
        if (kind == ScreenKind::home) {
            // For Home the test also gives up its own reference, so the upload must not depend on
            // it. The Groups screen is kept because its marks are read afterwards.
            screen.reset();
        }
        runTask(std::move(*sending), kWaitMs);
        ASSERT_TRUE(waitUntil([&] { return isFinal(job->progress()->value().phase()); }, kWaitMs));
        EXPECT_EQ(job->progress()->value().phase(), TransferPhase::done);
        EXPECT_EQ(job->progress()->value().filesDone(), 4);
        if (screen) {
            // Nobody is left to be told the send ended.
            EXPECT_EQ(screen->sendingMarks, marks);
            EXPECT_EQ(marks, QList<bool>{true});
        }
        const std::optional<emu::EmulatorTransfer> sent = envelopeSince(madeBefore);
        ASSERT_TRUE(sent);
        // Carol's inbox is used in both rounds; the batch prefix differs by screen, so the second
        // round's files do not meet the first one's.
        EXPECT_EQ(receivedBy(carol, sent->id), bytesOf(files));
    }
    // One sound for each of the two uploads that reached done. The failed send at the start of the
    // test adds none.
    EXPECT_EQ(env.audio.count(kSentSoundAsset), 2);
}
