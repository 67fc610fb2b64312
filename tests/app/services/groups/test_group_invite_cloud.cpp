// Group invitations between real identities through the cloud stand-in: the
// owner publishes and invites, members open and check, decline, and store
// the group; forged and foreign messages are refused on both sides.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "cloud_emulator/cloud_emulator.h"
#include "group_test_peer.h"
#include "log_capture.h"
#include "preferences/json_preferences_store.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/groups/control_message.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/base64url.h"
#include "utilities/json_parse.h"

using namespace kovra;
using test::GroupPeer;
using test::LogCapture;
using test::runTask;
using test::unsignedCheckpoint;

namespace {

qint64 inDays(int days) {
    return QDateTime::currentMSecsSinceEpoch() + qint64(days) * 24 * 3600 * 1000;
}

QStringList typesIn(const QList<MailboxMessage>& box) {
    QStringList out;
    for (const MailboxMessage& m : box) {
        out.append(m.type);
    }
    return out;
}

class GroupInvitesAgainstStandIn : public ::testing::Test {
protected:
    GroupInvitesAgainstStandIn() {
        EXPECT_TRUE(host.isListening());
        for (GroupPeer* p : {alice.get(), bob.get(), carol.get(), dave.get()}) {
            runTask(api->registerDevice(p->actor()));
        }
        // Dave never publishes a prekey.
        for (GroupPeer* p : {alice.get(), bob.get(), carol.get()}) {
            runTask(api->publishPrekey(p->actor(), runTask(p->identity->currentSignedPrekey())));
        }
    }

    GroupInviteService serviceOf(GroupPeer& peer) { return GroupInviteService(*api, *peer.identity); }

    GroupCheckpoint createdByAlice(QList<GroupPeer*> members, const QString& scopeId) {
        QList<GroupCheckpointMember> entries;
        for (GroupPeer* p : members) {
            entries.append(p->entry("member"));
        }
        return runTask(GroupGovernanceService(*alice->identity)
                           .createEqualGroup(entries, QStringLiteral("Family"), alice->name, scopeId,
                                             GroupSendPolicy::broadcast));
    }

    QList<MailboxMessage> mailboxOf(const GroupPeer& peer) { return host.emulator().mailbox(peer.id()); }

    emu::CloudEmulatorThread host;
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice")),
                               bob = GroupPeer::load(QStringLiteral("Bob")),
                               carol = GroupPeer::load(QStringLiteral("Carol")),
                               dave = GroupPeer::load(QStringLiteral("Dave"));
};

}  // namespace

TEST_F(GroupInvitesAgainstStandIn, MembersOpenAuthenticInvitationsDeclineAndKeepTheGroup) {
    const GroupCheckpoint c = createdByAlice({bob.get(), carol.get()}, QStringLiteral("group-fam"));
    EXPECT_EQ(runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, inDays(30),
                                                         QStringLiteral("Family"))),
              (QStringList{bob->id(), carol->id()}));
    EXPECT_EQ(host.emulator().checkpoint(c.scopeId), c);
    EXPECT_TRUE(mailboxOf(*alice).isEmpty());

    for (GroupPeer* member : {bob.get(), carol.get()}) {
        const QList<GroupInvite> invites = runTask(serviceOf(*member).fetchInvites(member->envelope()));
        ASSERT_EQ(invites.size(), 1) << member->name.toStdString();
        EXPECT_EQ(invites[0].checkpoint, c);
        EXPECT_EQ(invites[0].groupName, QStringLiteral("Family"));
        EXPECT_TRUE(runTask(isAuthenticCheckpoint(invites[0].checkpoint, std::nullopt)));
    }

    // Carol accepts: she keeps the group, and it is there after a restart.
    const GroupInvite carolsInvite = runTask(serviceOf(*carol).fetchInvites(carol->envelope())).value(0);
    QTemporaryDir profile;
    const QString path = profile.filePath(QStringLiteral("preferences.json"));
    GroupDestination kept;
    {
        auto prefs = platform::JsonPreferencesStore::open(path);
        GroupDestinationStore store({}, {}, prefs.get());
        kept = store.groupFromCheckpoint(carolsInvite.checkpoint, carol->id(), carol->name,
                                         carolsInvite.groupName);
        store.save({kept});
    }
    runTask(serviceOf(*carol).ackInvite(carol->envelope(), carolsInvite.messageId));
    EXPECT_TRUE(mailboxOf(*carol).isEmpty());
    {
        auto prefs = platform::JsonPreferencesStore::open(path);
        const QList<GroupDestination> loaded = runTask(GroupDestinationStore({}, {}, prefs.get()).load());
        EXPECT_EQ(loaded, QList<GroupDestination>{kept});
        ASSERT_EQ(kept.members.size(), 3);
        EXPECT_EQ(kept.members[0].role, GroupMemberRole::owner);
        EXPECT_EQ(kept.members[0].deviceId, alice->id());
        EXPECT_EQ(kept.members[2].id, QStringLiteral("local_self"));
        EXPECT_EQ(kept.sendPolicy, GroupSendPolicy::broadcast);
        EXPECT_EQ(GroupCheckpoint::fromJson(*loaded.value(0).checkpoint), c);
    }

    // Bob declines: Alice, the signer and owner, is told.
    const GroupInvite bobsInvite = runTask(serviceOf(*bob).fetchInvites(bob->envelope())).value(0);
    runTask(serviceOf(*bob).sendInviteDeclined(bob->envelope(), QStringLiteral("Bob's laptop"), inDays(7),
                                               bobsInvite));
    ASSERT_EQ(typesIn(mailboxOf(*alice)), QStringList{QStringLiteral("group.invite.declined")});
    EXPECT_EQ(mailboxOf(*alice)[0].fromDeviceId, bob->id());
    const QList<GroupInviteDecline> declines =
        runTask(serviceOf(*alice).fetchInviteDeclines(alice->envelope()));
    EXPECT_EQ(declines, (QList<GroupInviteDecline>{GroupInviteDecline{
                            mailboxOf(*alice)[0].id, c.scopeId, bob->id(), QStringLiteral("Bob's laptop")}}));
    // Fetching leaves the notice for the caller to delete.
    EXPECT_EQ(mailboxOf(*alice).size(), 1);
}

TEST_F(GroupInvitesAgainstStandIn, ADeclineNamingAnotherDeviceIsRefused) {
    const GroupCheckpoint c = createdByAlice({bob.get(), carol.get()}, QStringLiteral("group-x"));
    runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, inDays(30), QStringLiteral("Family")));

    // Carol claims to be Bob; the mailbox records her as the sender.
    Json claim = Json::object();
    claim["groupId"] = utf8(c.scopeId);
    claim["groupName"] = "Family";
    claim["deviceId"] = utf8(bob->id());
    claim["deviceName"] = "Bob";
    claim["createdAt"] = QDateTime::currentMSecsSinceEpoch();
    const EncryptedControlMessage sealed =
        runTask(sealControlMessage(*api, *carol->identity, toJsonBytes(claim), alice->ref()));
    runTask(api->postMailboxMessage(carol->actor(), base64UrlNoPadding(toJsonBytes(sealed.toJson())),
                                    inDays(7), alice->id(), QStringLiteral("group.invite.declined")));

    EXPECT_TRUE(runTask(serviceOf(*alice).fetchInviteDeclines(alice->envelope())).isEmpty());
    ASSERT_EQ(mailboxOf(*alice).size(), 1);
    EXPECT_EQ(mailboxOf(*alice)[0].fromDeviceId, carol->id());
}

TEST_F(GroupInvitesAgainstStandIn, ForgedAndGarbageInvitationsArePurgedOtherMessagesStay) {
    const GroupCheckpoint c = createdByAlice({bob.get(), carol.get()}, QStringLiteral("group-y"));
    runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, inDays(30), QStringLiteral("Family")));

    // Bob, a plain member, invites Carol to a group he signed himself.
    const GroupCheckpoint forged = bob->signedAsIs(unsignedCheckpoint(
        QStringLiteral("group-z"), {alice->entry("owner"), bob->entry("member"), carol->entry("member")}));
    runTask(serviceOf(*bob).reinviteMember(bob->envelope(), forged, carol->id(), inDays(30),
                                           QStringLiteral("Fake")));
    runTask(api->postMailboxMessage(bob->actor(), QStringLiteral("not-a-sealed-message"), inDays(1),
                                    carol->id(), QStringLiteral("group.invite")));
    runTask(api->postMailboxMessage(bob->actor(), QStringLiteral("opaque"), inDays(1), carol->id(),
                                    QStringLiteral("group.message")));
    ASSERT_EQ(mailboxOf(*carol).size(), 4);

    LogCapture logs;
    const QList<GroupInvite> invites = runTask(serviceOf(*carol).fetchInvites(carol->envelope()));
    ASSERT_EQ(invites.size(), 1);
    EXPECT_EQ(invites[0].checkpoint, c);
    EXPECT_EQ(typesIn(mailboxOf(*carol)),
              (QStringList{QStringLiteral("group.invite"), QStringLiteral("group.message")}));
    EXPECT_EQ(mailboxOf(*carol)[0].id, invites[0].messageId);
    EXPECT_EQ(logs.lines().filter(QStringLiteral("GroupInviteService: purging unreadable invite ")).size(),
              2);
}

TEST_F(GroupInvitesAgainstStandIn, AMemberWithoutAPrekeyIsSkippedAndLogged) {
    const GroupCheckpoint c = createdByAlice({dave.get(), bob.get()}, QStringLiteral("group-d"));
    LogCapture logs;
    EXPECT_EQ(runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, inDays(30),
                                                         QStringLiteral("Family"))),
              QStringList{bob->id()});
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupInviteService: publishAndInvite: skipped member %1: "
                                               "EnvelopeRecipientException(%1): no published prekey")
                                    .arg(dave->id())));
    EXPECT_TRUE(mailboxOf(*dave).isEmpty());
    EXPECT_EQ(mailboxOf(*bob).size(), 1);
}

TEST_F(GroupInvitesAgainstStandIn, AMemberCannotTakeTheGroupOver) {
    const GroupCheckpoint held = createdByAlice({bob.get(), carol.get()}, QStringLiteral("group-t"));
    runTask(
        serviceOf(*alice).publishAndInvite(alice->envelope(), held, inDays(30), QStringLiteral("Family")));

    // Bob makes himself owner and drops Alice, chained correctly to the held checkpoint.
    GroupCheckpoint takeover =
        unsignedCheckpoint(held.scopeId, {bob->entry("owner"), carol->entry("member")}, held.epoch + 1);
    takeover.previousCheckpointHash = runTask(held.checkpointHash());
    takeover = bob->signedAsIs(takeover);

    try {
        runTask(
            serviceOf(*bob).publishAndInvite(bob->envelope(), takeover, inDays(30), QStringLiteral("Mine")));
        ADD_FAILURE() << "the stand-in stored the takeover";
    } catch (const CloudApiException& e) {
        EXPECT_EQ(e.statusCode(), 403);
    }
    EXPECT_EQ(host.emulator().checkpoint(held.scopeId), held);
    EXPECT_EQ(runTask(api->getGroupCheckpoint(carol->actor(), held.scopeId)), held);

    // A device that holds the group checks a refresh against what it holds.
    EXPECT_FALSE(runTask(isAuthenticCheckpoint(takeover, held)));
    EXPECT_TRUE(runTask(isAuthenticCheckpoint(takeover, std::nullopt)));  // self-certifying alone
    // Sent as an invitation it reaches Carol only as a stale one: she holds the group.
    runTask(serviceOf(*bob).reinviteMember(bob->envelope(), takeover, carol->id(), inDays(30),
                                           QStringLiteral("Mine")));
    const QList<GroupInvite> invites = runTask(serviceOf(*carol).fetchInvites(carol->envelope()));
    ASSERT_EQ(invites.size(), 2);
    EXPECT_EQ(invites[1].checkpoint, takeover);
    const GroupInvitePartition p = partitionGroupInvites(invites, {held.scopeId});
    EXPECT_TRUE(p.pending.isEmpty());
    EXPECT_EQ(p.stale, invites);
}
