// The Groups screen's controller over a real container on the cloud
// stand-in (this device, Bob) with another device (Alice) that owns groups
// and invites Bob: what the screen shows, what it stores, and what reaches
// the cloud. The dialogs answer as scripted.
#include <gtest/gtest.h>

#include <QDateTime>

#include "../flows/flow_fixture.h"
#include "../services/groups/group_test_peer.h"
#include "fake_clock.h"
#include "l10n/app_localizations.h"
#include "qt_printers.h"
#include "screens/groups_screen.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/json_parse.h"

using namespace kovra;
using test::GroupPeer;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

// Builds a new T from a const reference, so co_return below gets a temporary and the scripted
// field keeps its value: the same answer can be given to a second question.
template <typename T>
T copyOf(const T& value) {
    return value;
}

// Answers the screen's questions without a window. A question notes a word in `asked` and returns
// at once, so a test can check both which dialogs were opened and that none was. New group and
// leave answer from the fields below; the other questions give nullopt, which means no answer.
class ScriptedDialogs final : public GroupDialogs {
public:
    QCoro::Task<std::optional<NewGroupAnswer>> askNewGroup() override {
        asked.append(QStringLiteral("new"));
        co_return copyOf(newGroup);
    }
    QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> askAddMembers(QSet<QString>) override {
        asked.append(QStringLiteral("add"));
        co_return std::nullopt;
    }
    // The note tells the two forms of the dialog apart, so a test can see which rights the screen
    // passed on: an owner's "settings" chip leaves "edit managing".
    QCoro::Task<std::optional<GroupDestination>> askEditGroup(GroupDestination, bool canManage) override {
        asked.append(canManage ? QStringLiteral("edit managing") : QStringLiteral("edit read-only"));
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> askRemoveDevice(QString name) override {
        asked.append(QStringLiteral("remove ") + name);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> askLeaveGroup(QString name) override {
        asked.append(QStringLiteral("leave ") + name);
        co_return copyOf(leaveReason);
    }
    QCoro::Task<std::optional<bool>> askDeleteGroup(QString name) override {
        asked.append(QStringLiteral("delete ") + name);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> askGroupMessage(QString name) override {
        asked.append(QStringLiteral("message ") + name);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<GroupDestination>> askChooseGroup(QList<GroupDestination>, QString,
                                                                QHash<QString, bool>) override {
        asked.append(QStringLiteral("choose"));
        co_return std::nullopt;
    }

    // Empty until a test sets it, and then askNewGroup gives no answer. Set it before pressing the
    // button, as the answer is read when the question is asked.
    std::optional<NewGroupAnswer> newGroup;
    std::optional<QString> leaveReason;
    // The questions in the order they came, with the group's or device's name where the dialog is
    // given one, as in "leave Team".
    QStringList asked;
};

// A moment on the real clock, not on the fixture's fake one. The widening to qint64 must come
// before the multiplication: 30 days are 2'592'000'000 ms, more than the 2'147'483'647 a 32-bit
// int can hold.
qint64 inDays(int days) {
    return QDateTime::currentMSecsSinceEpoch() + qint64(days) * 24 * 3600 * 1000;
}

// Takes the "id" out of the maps the screen hands to its view, in their order, so a comparison
// checks the order of chips and buttons as well. A map without an id gives an empty string and
// still counts as an entry.
QStringList ids(const QVariantList& items) {
    QStringList out;
    for (const QVariant& item : items) {
        out.append(item.toMap().value(QStringLiteral("id")).toString());
    }
    return out;
}

// Keeps the order of the list, which matters to the tests: the shown groups and the stored ones
// can be ordered differently.
QStringList names(const QList<GroupDestination>& groups) {
    QStringList out;
    for (const GroupDestination& g : groups) {
        out.append(g.name);
    }
    return out;
}

class GroupsScreenTest : public ::testing::Test {
protected:
    GroupsScreenTest() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        runTask(bob.services().cloudApi().registerDevice(bob.services().actorProvider()));
        runTask(bob.services().publishCurrentPrekeyInBackground(QStringLiteral("test")));
        runTask(api->registerDevice(alice->actor()));
        runTask(api->publishPrekey(alice->actor(), runTask(alice->identity->currentSignedPrekey())));
        env.log.clear();
    }
    // The screen works on the context, the store and the dialogs, so it goes while they still
    // exist. The order of the fields agrees with this: `screen` is declared last and would be
    // destroyed first.
    ~GroupsScreenTest() override { screen.reset(); }

    // Can be called again in one test, to enter the route anew with the same Bob and the same
    // store. The old screen must go before `context` is replaced, because it was built on that
    // object.
    void open(std::optional<QString> initialGroupId = std::nullopt) {
        screen.reset();
        context = std::make_unique<RouteContext>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
            .clock = &clock,
            .sleeper = &clock,
        });
        screen = std::make_unique<GroupsScreen>(*context, std::move(initialGroupId),
                                                GroupsScreen::Seams{&store, &dialogs});
    }
    // Waits for two things that can come in either order: the stored list has been read, well or
    // not, and the services are there. Invitations may still be on their way after that, so tests
    // wait for them separately. It returns void because ASSERT_TRUE needs that.
    void openLoaded(std::optional<QString> initialGroupId = std::nullopt) {
        open(std::move(initialGroupId));
        ASSERT_TRUE(waitUntil([&] { return screen->body() != int(GroupsBody::loading) && screen->servicesObject(); },
                              kWaitMs));
    }

    // Bob as Alice's checkpoint names him.
    GroupCheckpointMember bobEntry() const {
        return GroupCheckpointMember{bob.id(), bob.services().identity().identityPublicKey(), QStringLiteral("member"),
                                     QStringLiteral("Bob"), QStringLiteral("linux")};
    }
    // Returns the checkpoint Alice published, from which the tests take the scope id and on which
    // a later invitation to the same group is based.
    GroupCheckpoint aliceInvitesBob(const QString& scopeId, const QString& name) {
        return test::inviteToNewGroup(*api, *alice, {bobEntry()}, scopeId, name);
    }
    QList<MailboxMessage> mailboxOf(const QString& deviceId) { return host.emulator().mailbox(deviceId); }
    // Reads the list anew from the preferences, independent of what the screen holds in memory.
    QList<GroupDestination> stored() { return runTask(store.load()); }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice"));
    test::FakePreferencesStore prefs;
    // Keeps its list in `prefs`, so a test can put any raw text under the key and see whether the
    // screen changed it.
    GroupDestinationStore store{{}, {}, &prefs};
    ScriptedDialogs dialogs;
    // Serves the screen as both clock and sleeper, so its timed work moves on when a test calls
    // advance, not with real time.
    test::FakeClock clock;
    std::unique_ptr<RouteContext> context;
    std::unique_ptr<GroupsScreen> screen;
};

}  // namespace

// The rules are plain functions and need no fixture. The table shows which state wins: with a
// failed read the body is `failed` even though a group is selected and there are 3 groups and 1
// invitation, and a single invitation without any group is enough for the list.
TEST(GroupsScreenRules, BodiesButtonsAndChipsFollowTheState) {
    const auto l10n = lookupAppLocalizations(Locale(QStringLiteral("en")));
    const struct {
        const char* name;
        bool loaded, failed, selected;
        int groups, invites;
        GroupsBody body;
    } bodies[] = {
        {"reading", false, false, false, 0, 0, GroupsBody::loading},
        {"read failed", false, true, true, 3, 1, GroupsBody::failed},
        {"nothing", true, false, false, 0, 0, GroupsBody::empty},
        {"only invitations", true, false, false, 0, 1, GroupsBody::list},
        {"groups", true, false, false, 2, 0, GroupsBody::list},
        {"a group open", true, false, true, 2, 0, GroupsBody::detail},
    };
    for (const auto& c : bodies) {
        EXPECT_EQ(groupsBodyState(c.loaded, c.failed, c.selected, c.groups, c.invites), c.body) << c.name;
    }

    // Writes a button that cannot be pressed as "newGroup(off)", so one comparison covers which
    // buttons there are, their order and whether they act.
    const auto fabIds = [](const QList<GroupsFab>& fabs) {
        QStringList out;
        for (const GroupsFab& f : fabs) {
            out.append(f.id + (f.pressable ? QString() : QStringLiteral("(off)")));
        }
        return out;
    };
    // The first flag takes "newGroup" away, the second puts "addDevice" in its place, and the
    // third leaves the buttons where they are but turns them off.
    EXPECT_EQ(fabIds(groupsFabs(*l10n, false, false, false)), (QStringList{"newGroup", "photos", "files"}));
    EXPECT_EQ(fabIds(groupsFabs(*l10n, true, true, false)), (QStringList{"addDevice", "photos", "files"}));
    EXPECT_EQ(fabIds(groupsFabs(*l10n, true, false, false)), (QStringList{"photos", "files"}));
    EXPECT_EQ(fabIds(groupsFabs(*l10n, false, false, true)),
              (QStringList{"newGroup(off)", "photos(off)", "files(off)"}));
    EXPECT_EQ(groupsFabs(*l10n, false, false, false)[0].label, QStringLiteral("New\nGroup"));

    // Marks a dangerous chip with "!", so the expected "delete!" checks its warning style together
    // with its place.
    const auto chipIds = [](const QList<GroupDetailChip>& chips) {
        QStringList out;
        for (const GroupDetailChip& c : chips) {
            out.append(c.id + (c.danger ? QStringLiteral("!") : QString()));
        }
        return out;
    };
    EXPECT_EQ(chipIds(groupDetailChips(*l10n, true, false)), (QStringList{"settings", "message", "delete!"}));
    EXPECT_EQ(chipIds(groupDetailChips(*l10n, false, true)), (QStringList{"leave"}));
    EXPECT_TRUE(groupDetailChips(*l10n, false, false).isEmpty());
}

// A stored list that cannot be read is never written over: the screen says
// why, makes nothing, and a pull reads it again.
TEST_F(GroupsScreenTest, AListThatCannotBeReadIsShownAsAFailureAndAPullReadsItAgain) {
    // Valid JSON of the wrong shape, an object where a list belongs. The read must fail for that
    // too, and not take it for an empty list.
    prefs.setString(QString::fromLatin1(kGroupDestinationsKey), QStringLiteral("{\"not\":\"a list\"}"));
    // The dialog would answer if it were asked, so a group that is not made below is the screen's
    // refusal and not a missing answer.
    dialogs.newGroup = NewGroupAnswer{QStringLiteral("Family"), GroupSendPolicy::open};
    open();
    ASSERT_TRUE(waitUntil([&] { return screen->body() == int(GroupsBody::failed); }, kWaitMs));
    EXPECT_FALSE(screen->loadError().isEmpty());
    screen->pressFab(QStringLiteral("newGroup"));
    screen->acceptInvite(QStringLiteral("any"));
    // Gives queued work a chance to run before the check that no dialog was opened; without it a
    // question asked from the event loop would go unseen.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs.asked.isEmpty());
    for (const QVariant& fab : screen->fabs()) {
        EXPECT_FALSE(fab.toMap().value(QStringLiteral("pressable")).toBool());
    }
    // Pulling while the text is still unreadable must leave it exactly as it was.
    runTask(screen->refreshGroups());
    EXPECT_EQ(prefs.getString(QString::fromLatin1(kGroupDestinationsKey)),
              std::optional(QStringLiteral("{\"not\":\"a list\"}")));

    prefs.setString(QString::fromLatin1(kGroupDestinationsKey), QStringLiteral("[]"));
    runTask(screen->refreshGroups());
    EXPECT_EQ(screen->body(), int(GroupsBody::empty));
    screen->pressFab(QStringLiteral("newGroup"));
    // pressFab returns before the question is answered and the group saved, hence the wait on the
    // store.
    ASSERT_TRUE(waitUntil([&] { return stored().size() == 1; }, kWaitMs));
    // Exactly one question: the press made while the list was unreadable was dropped and not kept
    // for later.
    EXPECT_EQ(dialogs.asked, QStringList{"new"});
    EXPECT_EQ(names(screen->groupsShown()), QStringList{"Family"});
    EXPECT_EQ(screen->body(), int(GroupsBody::list));
    EXPECT_EQ(screen->groupList()->count(), 1);
}

// Invitations as Bob meets them: shown once the services are there,
// accepted into the stored list, declined with a notice to the owner, and
// the stale ones (for a group already held) deleted from the mailbox.
TEST_F(GroupsScreenTest, InvitationsAreAcceptedDeclinedAndTheStaleOnesDeleted) {
    const GroupCheckpoint team = aliceInvitesBob(QStringLiteral("group-team"), QStringLiteral("Team"));
    aliceInvitesBob(QStringLiteral("group-chess"), QStringLiteral("Chess"));
    openLoaded();
    // A second wait is needed, as openLoaded does not wait for the mailbox to be read.
    ASSERT_TRUE(waitUntil([&] { return screen->invitesShown().size() == 2; }, kWaitMs));
    EXPECT_EQ(screen->body(), int(GroupsBody::list));
    EXPECT_EQ(screen->inviteList()->count(), 2);
    EXPECT_EQ(screen->inviteList()->rows()[0].value(QStringLiteral("groupName")), QStringLiteral("Team"));

    // Run to its end by runTask, so the list, the store and the invitations can be checked without
    // waiting. Accepting removes the invitation, which moves Chess to index 0.
    runTask(screen->acceptInviteNow(screen->invitesShown()[0]));
    EXPECT_EQ(names(screen->groupsShown()), QStringList{"Team"});
    EXPECT_EQ(names(stored()), QStringList{"Team"});
    ASSERT_EQ(screen->invitesShown().size(), 1);
    EXPECT_EQ(screen->invitesShown()[0].groupName, QStringLiteral("Chess"));

    runTask(screen->declineInviteNow(screen->invitesShown()[0]));
    EXPECT_TRUE(screen->invitesShown().isEmpty());
    EXPECT_EQ(screen->inviteList()->count(), 0);
    // Neither the accepted nor the declined invitation may stay behind, or it would be shown again
    // at the next load.
    EXPECT_TRUE(mailboxOf(bob.id()).isEmpty());
    EXPECT_EQ(mailboxOf(alice->id()).size(), 1);  // the decline notice

    // Invited again to a group Bob holds: stale, deleted at the next load.
    runTask(GroupInviteService(*api, *alice->identity)
                .reinviteMember(alice->envelope(), team, bob.id(), inDays(30), QStringLiteral("Team")));
    // Shows that the new invitation did arrive; otherwise the empty mailbox at the end would prove
    // nothing.
    ASSERT_EQ(mailboxOf(bob.id()).size(), 1);
    runTask(screen->loadPendingInvites());
    EXPECT_TRUE(screen->invitesShown().isEmpty());
    EXPECT_TRUE(mailboxOf(bob.id()).isEmpty());
}

// A group opened by the route shows its panel; one the list does not hold
// shows the list; back without a screen to return to shows the list again.
TEST_F(GroupsScreenTest, TheRouteOpensAGroupAndBackShowsTheList) {
    dialogs.newGroup = NewGroupAnswer{QStringLiteral("Family"), GroupSendPolicy::broadcast};
    openLoaded();
    runTask(screen->operations().showNewGroupDialog());
    // value(0) gives a default group when the list is empty, so a failed creation is caught by the
    // next line instead of an index out of range.
    const QString id = screen->groupsShown().value(0).id;
    ASSERT_FALSE(id.isEmpty());

    openLoaded(QStringLiteral("group-none"));
    EXPECT_EQ(screen->body(), int(GroupsBody::list));
    EXPECT_FALSE(screen->groupSelected());

    // The new screen finds the group through the store, where the screen before it saved it.
    openLoaded(id);
    EXPECT_EQ(screen->body(), int(GroupsBody::detail));
    EXPECT_EQ(screen->detail().value(QStringLiteral("name")), QStringLiteral("Family"));
    // The group was made on this device and has not been published, so it has no checkpoint to
    // show.
    EXPECT_EQ(screen->detail().value(QStringLiteral("noCheckpoint")), true);
    EXPECT_EQ(ids(screen->chips()), (QStringList{"settings", "message", "delete"}));
    EXPECT_EQ(ids(screen->fabs()), (QStringList{"addDevice", "photos", "files"}));
    // This device, the group's only member, has no menu.
    ASSERT_EQ(screen->memberList()->count(), 1);
    const QVariantMap self = screen->memberList()->rows()[0];
    EXPECT_EQ(self.value(QStringLiteral("name")), QStringLiteral("Bob"));
    EXPECT_EQ(self.value(QStringLiteral("trailing")), QStringLiteral("this device"));
    EXPECT_TRUE(self.value(QStringLiteral("actions")).toList().isEmpty());

    screen->pressChip(QStringLiteral("settings"));
    ASSERT_TRUE(waitUntil([&] { return dialogs.asked.contains(QStringLiteral("edit managing")); }, kWaitMs));

    screen->back();
    EXPECT_EQ(screen->body(), int(GroupsBody::list));
    EXPECT_EQ(ids(screen->fabs()), (QStringList{"newGroup", "photos", "files"}));
}

// A wake-up's refresh request reaches the screen through the app state:
// a group the cloud no longer holds goes, with its selection, from the
// list and the store; a prekey check runs every 30 s.
TEST_F(GroupsScreenTest, ARefreshRequestDropsAGroupTheCloudNoLongerHolds) {
    const GroupCheckpoint team = aliceInvitesBob(QStringLiteral("group-team"), QStringLiteral("Team"));
    aliceInvitesBob(QStringLiteral("group-chess"), QStringLiteral("Chess"));
    openLoaded();
    ASSERT_TRUE(waitUntil([&] { return screen->invitesShown().size() == 2; }, kWaitMs));
    runTask(screen->acceptInviteNow(screen->invitesShown()[0]));
    // Index 0 again, because the first acceptance has taken Team out of the invitations.
    runTask(screen->acceptInviteNow(screen->invitesShown()[0]));
    // Shown in the order accepted; read back sorted by name.
    ASSERT_EQ(names(screen->groupsShown()), (QStringList{"Team", "Chess"}));
    ASSERT_EQ(names(stored()), (QStringList{"Chess", "Team"}));
    screen->openGroup(team.scopeId);
    EXPECT_EQ(screen->body(), int(GroupsBody::detail));
    EXPECT_EQ(screen->detail().value(QStringLiteral("epochText")), QStringLiteral("Epoch 1"));
    // The hash is filled in after the panel opens, so its eight characters are waited for, unlike
    // the epoch.
    ASSERT_TRUE(waitUntil(
        [&] { return screen->detail().value(QStringLiteral("hashPrefix")).toString().size() == 8; }, kWaitMs));

    runTask(api->deleteGroupCheckpoint(alice->actor(), team.scopeId, QStringLiteral("Team")));
    env.log.clear();
    bob.state->requestGroupRefresh();
    ASSERT_TRUE(waitUntil([&] { return screen->groupsShown().size() == 1; }, kWaitMs));
    EXPECT_EQ(names(screen->groupsShown()), QStringList{"Chess"});
    EXPECT_FALSE(screen->selectedId());
    EXPECT_EQ(screen->body(), int(GroupsBody::list));
    // Waited for separately, as the stored list may follow the shown one.
    ASSERT_TRUE(waitUntil([&] { return names(stored()) == QStringList{"Chess"}; }, kWaitMs));
    // The request is a flag in the app state, and the screen must lower it once it has served it.
    EXPECT_FALSE(bob.state->groupRefreshRequested());

    // The same line may have been logged earlier, so the log is emptied to make sure that the one
    // found below comes from the 30 seconds added here.
    env.log.clear();
    clock.advance(30'000);
    EXPECT_TRUE(waitUntil([&] { return env.log.logged(QStringLiteral("GroupsScreen: _refreshPrekeyAvailability")); },
                          kWaitMs));
}

// Leaving takes the group from this device at once; the others learn it
// from the checkpoint Bob publishes without himself.
TEST_F(GroupsScreenTest, LeavingDropsTheGroupAndPublishesBobsDeparture) {
    const GroupCheckpoint team = aliceInvitesBob(QStringLiteral("group-team"), QStringLiteral("Team"));
    openLoaded();
    ASSERT_TRUE(waitUntil([&] { return screen->invitesShown().size() == 1; }, kWaitMs));
    runTask(screen->acceptInviteNow(screen->invitesShown()[0]));
    screen->openGroup(team.scopeId);
    // Bob is a plain member of Alice's group: he can leave and send, but has no settings, no
    // delete and no "addDevice".
    EXPECT_EQ(ids(screen->chips()), QStringList{"leave"});
    EXPECT_EQ(ids(screen->fabs()), (QStringList{"photos", "files"}));

    // Gives the leave dialog an answer. Left unset, it would return nullopt and the press would
    // lead nowhere.
    dialogs.leaveReason = QStringLiteral("");
    screen->pressChip(QStringLiteral("leave"));
    ASSERT_TRUE(waitUntil([&] { return screen->groupsShown().isEmpty(); }, kWaitMs));
    EXPECT_EQ(screen->body(), int(GroupsBody::empty));
    EXPECT_TRUE(stored().isEmpty());
    // The departure is published apart from the local removal. Alice's first checkpoint has epoch
    // 1, so epoch 2 is the one Bob made; until it arrives the old one is found.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::optional<GroupCheckpoint> c = host.emulator().checkpoint(team.scopeId);
            return c && c->epoch == 2;
        },
        kWaitMs));
    // Signed by Bob, though he is no longer among its members: Alice alone is left.
    const GroupCheckpoint left = *host.emulator().checkpoint(team.scopeId);
    EXPECT_EQ(left.signedBy, bob.id());
    ASSERT_EQ(left.members.size(), 1);
    EXPECT_EQ(left.members[0].deviceId, alice->id());
}
