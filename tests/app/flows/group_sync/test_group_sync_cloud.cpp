// Group synchronisation between real identities through the cloud stand-in:
// members follow the owner's checkpoints and refuse forged ones, owners take
// decline notices, and invitations are accepted or declined.
#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>
#include <nlohmann/json.hpp>

#include "../../services/groups/group_test_peer.h"
#include "cloud_emulator/cloud_emulator.h"
#include "console_capture.h"
#include "fake_preferences_store.h"
#include "flows/group_sync.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/json_parse.h"

using namespace kovra;
using test::ConsoleCapture;
using test::FakePreferencesStore;
using test::GroupPeer;
using test::LogCapture;
using test::runTask;
using test::unsignedCheckpoint;

namespace {

QCoro::Task<SignedDeviceEnvelope> recordOf(const GroupPeer* peer) {
    co_return peer->envelope();
}

// One installation: its identity, its stored groups and its sync.
struct Device {
    Device(GroupPeer& p, CloudApiService& api)
        : peer(p),
          sync(
              api, *p.identity, store, [q = &p] { return recordOf(q); }, [q = &p] { return q->name; }) {}

    void save(const QList<GroupDestination>& list) {
        groups = list;
        store.save(groups);
    }
    QList<GroupDestination> stored() { return runTask(store.load()); }
    const GroupDestination* group(const QString& id) const {
        for (const GroupDestination& g : groups) {
            if (g.id == id) {
                return &g;
            }
        }
        return nullptr;
    }
    QSet<QString> refresh() {
        const GroupRefreshOutcome outcome = runTask(sync.refreshStoredGroupCheckpoints(groups));
        const AppliedGroups applied = applyRefresh(groups, outcome);
        if (applied.changed) {
            save(applied.groups);
        }
        return outcome.removedIds();
    }
    AcceptedInvite accept(const GroupInvite& invite) {
        return runTask(sync.acceptInvite(invite, [this](const AcceptedInvite& a) {
            invites = withoutInvite(invites, a.messageId);
            save(applyAccept(groups, a.group).groups);
        }));
    }

    GroupPeer& peer;
    FakePreferencesStore prefs;
    GroupDestinationStore store{{}, {}, &prefs};
    GroupSync sync;
    QList<GroupDestination> groups;
    QList<GroupInvite> invites;
};

qint64 inDays(int days) {
    return QDateTime::currentMSecsSinceEpoch() + qint64(days) * 24 * 3600 * 1000;
}

class GroupSyncAgainstStandIn : public ::testing::Test {
protected:
    GroupSyncAgainstStandIn() {
        EXPECT_TRUE(host.isListening());
        for (GroupPeer* p : {alice.get(), bob.get(), carol.get()}) {
            runTask(api->registerDevice(p->actor()));
            runTask(api->publishPrekey(p->actor(), runTask(p->identity->currentSignedPrekey())));
        }
    }

    GroupInviteService invitesOf(GroupPeer& peer) { return GroupInviteService(*api, *peer.identity); }

    // Alice's group with Bob and Carol, published and both invited.
    GroupCheckpoint publishTeam(const QString& scopeId = QStringLiteral("group-team")) {
        const GroupCheckpoint c = runTask(
            GroupGovernanceService(*alice->identity)
                .createEqualGroup({bob->entry("member"), carol->entry("member")}, QStringLiteral("Team"),
                                  alice->name, scopeId, GroupSendPolicy::open));
        runTask(invitesOf(*alice).publishAndInvite(alice->envelope(), c, inDays(30), QStringLiteral("Team")));
        return c;
    }
    GroupCheckpoint publishNext(GroupPeer& signer, QList<GroupCheckpointMember> members,
                                const GroupCheckpoint& from, const QString& name) {
        const GroupCheckpoint next = runTask(
            GroupGovernanceService(*signer.identity).advance(members, name, from, GroupSendPolicy::open));
        runTask(api->putGroupCheckpoint(signer.actor(), next));
        return next;
    }
    GroupInvite onlyInvite(Device& d) {
        d.invites = runTask(invitesOf(d.peer).fetchInvites(d.peer.envelope()));
        EXPECT_EQ(d.invites.size(), 1);
        return d.invites.value(0);
    }
    QList<MailboxMessage> mailboxOf(const GroupPeer& peer) { return host.emulator().mailbox(peer.id()); }
    emu::FaultRule failing(QByteArray method, QString path, int status = 500) {
        emu::FaultRule rule;
        rule.method = std::move(method);
        rule.path = std::move(path);
        rule.times = 1;
        rule.status = status;
        rule.body = R"({"error":"down"})";
        return rule;
    }

    emu::CloudEmulatorThread host;
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice")),
                               bob = GroupPeer::load(QStringLiteral("Bob")),
                               carol = GroupPeer::load(QStringLiteral("Carol"));
};

}  // namespace

TEST_F(GroupSyncAgainstStandIn, MembersFollowTheOwnerAndDropWhatTheCloudNoLongerHolds) {
    const GroupCheckpoint c1 = publishTeam();
    Device b(*bob, *api);
    Device c(*carol, *api);
    const AcceptedInvite accepted = b.accept(onlyInvite(b));
    c.accept(onlyInvite(c));
    const GroupDestination local = GroupDestination::equalGroup(
        5, QStringLiteral("group-local"), QStringLiteral("Mine"), GroupSendPolicy::open);
    const GroupDestination foreign = GroupDestination::equalGroup(
        6, QStringLiteral("grp_foreign"), QStringLiteral("Theirs"), GroupSendPolicy::open);
    const GroupCheckpoint gone = publishTeam(QStringLiteral("group-gone"));
    const GroupDestination deleted =
        b.sync.groupFromCheckpoint(gone, bob->id(), bob->name, QStringLiteral("Gone"));
    runTask(api->deleteGroupCheckpoint(alice->actor(), gone.scopeId, QStringLiteral("Gone")));
    b.save({local, b.groups[0], foreign, deleted});

    // Alice renames the group and removes Carol.
    const GroupCheckpoint c2 =
        publishNext(*alice, {alice->entry("owner"), bob->entry("member")}, c1, QStringLiteral("Team 2"));

    LogCapture logs;
    EXPECT_EQ(b.refresh(), (QSet<QString>{foreign.id, deleted.id}));
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupsScreen: _refreshStoredGroupCheckpoints")));
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupsScreen: _isAuthenticCheckpoint: scopeId=group-team")));
    ASSERT_EQ(b.groups.size(), 2);
    EXPECT_EQ(b.groups[0], local);
    const GroupDestination& team = b.groups[1];
    EXPECT_EQ(GroupCheckpoint::fromJson(*team.checkpoint), c2);
    EXPECT_EQ(team.name, QStringLiteral("Team 2"));
    EXPECT_EQ(team.createdAt, accepted.group.createdAt);
    ASSERT_EQ(team.members.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(team.members[i].id, accepted.group.members[i].id);
    }
    EXPECT_EQ(b.stored().size(), 2);

    // Carol is no longer allowed to read it; nothing newer changes Bob.
    EXPECT_EQ(c.refresh(), QSet<QString>{c1.scopeId});
    EXPECT_TRUE(c.groups.isEmpty());
    EXPECT_TRUE(c.stored().isEmpty());
    const QList<GroupDestination> before = b.groups;
    EXPECT_TRUE(b.refresh().isEmpty());
    EXPECT_EQ(b.groups, before);
}

TEST_F(GroupSyncAgainstStandIn, ForgedOrFailedAnswersLeaveTheStoredGroupAsItIs) {
    const GroupCheckpoint c1 = publishTeam();
    Device b(*bob, *api);
    b.accept(onlyInvite(b));
    const QList<GroupDestination> held = b.stored();

    // Carol, a plain member, names herself owner one epoch on, chained correctly.
    GroupCheckpoint takeover =
        unsignedCheckpoint(c1.scopeId, {carol->entry("owner"), bob->entry("member")}, c1.epoch + 1);
    takeover.previousCheckpointHash = runTask(c1.checkpointHash());
    takeover = carol->signedAsIs(takeover);
    emu::FaultRule served;
    served.method = "GET";
    served.path = QStringLiteral("/v1/groups/group-team/checkpoint");
    served.status = 200;
    served.body = toJsonBytes(takeover.toJson());
    const int rule = host.emulator().addFault(served);
    EXPECT_TRUE(b.refresh().isEmpty());
    host.emulator().removeFault(rule);
    EXPECT_EQ(b.stored(), held);

    LogCapture logs;
    host.emulator().addFault(failing("GET", QStringLiteral("/v1/groups/group-team/checkpoint")));
    EXPECT_TRUE(b.refresh().isEmpty());
    EXPECT_TRUE(
        logs.loggedLine(QStringLiteral("Group checkpoint refresh failed for group-team: "
                                       "CloudApiException(500): {\"error\":\"down\"}")));
    EXPECT_EQ(b.stored(), held);
}

TEST_F(GroupSyncAgainstStandIn, AMemberThatLeavesIsFollowedByTheOthers) {
    const GroupCheckpoint c1 = publishTeam();
    Device b(*bob, *api);
    b.accept(onlyInvite(b));
    // Carol never accepted, but her leaving is signed with the key Bob knows.
    const GroupCheckpoint left =
        publishNext(*carol, {c1.members[0], c1.members[1]}, c1, QStringLiteral("Team"));
    EXPECT_TRUE(b.refresh().isEmpty());
    EXPECT_EQ(GroupCheckpoint::fromJson(*b.groups.value(0).checkpoint), left);
    QStringList ids;
    for (const GroupMember& m : b.groups.value(0).members) {
        ids.append(m.deviceId.value_or(QString()));
    }
    EXPECT_EQ(ids, (QStringList{alice->id(), bob->id()}));
}

TEST_F(GroupSyncAgainstStandIn, TheOwnerMarksDeclinedMembersAndClearsEveryNotice) {
    const GroupCheckpoint team = publishTeam();
    publishTeam(QStringLiteral("group-forgotten"));
    Device a(*alice, *api);
    a.save({a.sync.groupFromCheckpoint(team, alice->id(), alice->name, QStringLiteral("Team"))});
    Device b(*bob, *api);
    Device c(*carol, *api);
    b.invites = runTask(invitesOf(*bob).fetchInvites(bob->envelope()));
    c.invites = runTask(invitesOf(*carol).fetchInvites(carol->envelope()));
    ASSERT_EQ(b.invites.size(), 2);
    ASSERT_EQ(c.invites.size(), 2);
    for (Device* d : {&b, &c}) {
        for (const GroupInvite& invite : QList<GroupInvite>(d->invites)) {
            runTask(d->sync.declineInvite(
                invite, [d](const QString& id) { d->invites = withoutInvite(d->invites, id); }));
        }
        EXPECT_TRUE(d->invites.isEmpty());
        EXPECT_TRUE(mailboxOf(d->peer).isEmpty());
    }

    const QList<GroupInviteDecline> notices =
        runTask(invitesOf(*alice).fetchInviteDeclines(alice->envelope()));
    ASSERT_EQ(notices.size(), 4);
    host.emulator().addFault(
        failing("DELETE", QStringLiteral("/v1/devices/*/mailbox/") + notices[0].messageId));
    LogCapture logs;
    ConsoleCapture console;
    const QStringList deleted = runTask(a.sync.applyInviteDeclines(
        alice->envelope(), notices,
        [&a](const QList<GroupInviteDecline>& n) { a.save(applyDeclines(a.groups, n).groups); }));
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupsScreen: _applyInviteDeclines: count=4")));
    EXPECT_EQ(deleted.size(), 3);
    EXPECT_EQ(
        console.lines().filter(QStringLiteral("Invite decline ack failed: CloudApiException(500)")).size(),
        1);
    EXPECT_FALSE(logs.logged(QStringLiteral("Invite decline ack failed")));  // the console only
    ASSERT_EQ(mailboxOf(*alice).size(), 1);
    EXPECT_EQ(mailboxOf(*alice)[0].id, notices[0].messageId);

    const QList<GroupDestination> stored = a.stored();
    ASSERT_EQ(stored.size(), 1);
    ASSERT_EQ(stored[0].members.size(), 3);
    EXPECT_EQ(stored[0].members[0].inviteStatus, std::nullopt);
    for (int i : {1, 2}) {
        EXPECT_EQ(stored[0].members[i].inviteStatus, QStringLiteral("declined"));
        EXPECT_EQ(stored[0].members[i].name, i == 1 ? bob->name : carol->name);
    }
}

TEST_F(GroupSyncAgainstStandIn, AcceptingReplacesTheHeldGroupAndAFailedAckKeepsIt) {
    const GroupCheckpoint c1 = publishTeam();
    Device b(*bob, *api);
    GroupDestination stale = b.sync.groupFromCheckpoint(c1, bob->id(), bob->name, QStringLiteral("Old name"));
    const GroupDestination other = GroupDestination::equalGroup(
        5, QStringLiteral("group-local"), QStringLiteral("Mine"), GroupSendPolicy::open);
    b.save({stale, other});
    const GroupInvite invite = onlyInvite(b);
    b.invites.append(invite);  // shown twice: Home and the Groups list

    host.emulator().addFault(failing("DELETE", QStringLiteral("/v1/devices/*/mailbox/*")));
    ConsoleCapture console;
    LogCapture logs;
    const AcceptedInvite accepted = b.accept(invite);
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupsScreen: _acceptInvite: name=Team")));
    EXPECT_EQ(console.lines().filter(QStringLiteral("Invite ack failed: CloudApiException(500)")).size(), 1);
    EXPECT_EQ(accepted.messageId, invite.messageId);
    EXPECT_TRUE(b.invites.isEmpty());
    EXPECT_EQ(b.stored(), (QList<GroupDestination>{other, accepted.group}));  // the store sorts by name
    EXPECT_EQ(b.groups, (QList<GroupDestination>{accepted.group, other}));
    EXPECT_EQ(accepted.group.name, QStringLiteral("Team"));
    EXPECT_EQ(mailboxOf(*bob).size(), 1);

    // Accepted again once the cloud is back: still one group, and the invitation goes.
    b.accept(invite);
    EXPECT_EQ(b.groups.size(), 2);
    EXPECT_TRUE(mailboxOf(*bob).isEmpty());
}

TEST_F(GroupSyncAgainstStandIn, ADeclineWhoseNoticeFailsIsStillAcknowledged) {
    publishTeam();
    Device b(*bob, *api);
    const GroupInvite invite = onlyInvite(b);
    host.emulator().addFault(failing("PUT", QStringLiteral("/v1/devices/*/mailbox")));
    ConsoleCapture console;
    LogCapture logs;
    QStringList dropped;
    runTask(b.sync.declineInvite(invite, [&](const QString& id) {
        dropped.append(id);
        EXPECT_EQ(mailboxOf(*bob).size(), 1);  // gone from the list before the cloud hears
    }));
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupsScreen: _declineInvite: name=Team")));
    EXPECT_EQ(dropped, QStringList{invite.messageId});
    EXPECT_EQ(console.lines().filter(QStringLiteral("Invite decline notification failed: ")).size(), 1);
    EXPECT_TRUE(mailboxOf(*bob).isEmpty());
    EXPECT_TRUE(mailboxOf(*alice).isEmpty());
}

TEST_F(GroupSyncAgainstStandIn, AnAnsweredInvitationStaysGoneFromALoadThatRacedItsAcknowledgement) {
    publishTeam();
    publishTeam(QStringLiteral("group-other"));
    Device b(*bob, *api);
    const QList<GroupInvite> both = runTask(invitesOf(*bob).fetchInvites(bob->envelope()));
    ASSERT_EQ(both.size(), 2);
    // The acknowledgements have not landed yet (here: they fail), so a load
    // started meanwhile still lists both invitations.
    host.emulator().addFault(failing("DELETE", QStringLiteral("/v1/devices/*/mailbox/*")));
    host.emulator().addFault(failing("DELETE", QStringLiteral("/v1/devices/*/mailbox/*")));
    runTask(b.sync.declineInvite(both[0], {}));
    b.accept(both[1]);
    const QList<GroupInvite> loaded = runTask(invitesOf(*bob).fetchInvites(bob->envelope()));
    EXPECT_EQ(loaded.size(), 2);
    EXPECT_TRUE(b.sync.unanswered(loaded).isEmpty());
    // Another invitation is still shown.
    const QList<GroupInvite> fresh{both[0], GroupInvite{}};
    EXPECT_EQ(b.sync.unanswered(fresh).size(), 1);
}
