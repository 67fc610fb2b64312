// Invitations and decline notices over an in-memory mailbox, sealed and
// opened for real by separate identities.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "expect_throws.h"
#include "group_test_peer.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/groups/control_message.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using test::expectThrows;
using test::GroupPeer;
using test::LogCapture;
using test::runTask;
using test::unsignedCheckpoint;

namespace {

constexpr qint64 kExpiry = 4'000'000'000'000;

// The cloud as the invitation service sees it. Like the real service it
// records the actor as the sender of what it posts.
class FakeInviteCloud final : public GroupInviteCloud {
public:
    std::map<QString, SignedPrekey> prekeys;
    std::map<QString, QList<MailboxMessage>> mailboxes;
    QList<GroupCheckpoint> stored;
    bool refuseCheckpoint = false;
    QStringList refusePostsTo;
    QStringList deleted;
    int posts = 0;

    QCoro::Task<void> putGroupCheckpoint(SignedDeviceEnvelope, GroupCheckpoint checkpoint) override {
        if (refuseCheckpoint) {
            throw CloudApiException(409, QStringLiteral(R"({"error":"checkpoint conflict"})"));
        }
        stored.append(std::move(checkpoint));
        co_return;
    }
    QCoro::Task<SignedPrekey> getDevicePrekey(QString deviceId) override {
        const auto it = prekeys.find(deviceId);
        if (it == prekeys.end()) {
            throw CloudApiException(404, QStringLiteral(R"({"error":"no prekey"})"));
        }
        // Through a local: QCoro 0.8 moves from a co_returned lvalue.
        SignedPrekey prekey = it->second;
        co_return prekey;
    }
    QCoro::Task<QList<MailboxMessage>> getMailboxMessages(SignedDeviceEnvelope actor) override {
        QList<MailboxMessage> box = mailboxes[actor.id];
        co_return box;
    }
    QCoro::Task<void> deleteMailboxMessage(SignedDeviceEnvelope actor, QString messageId) override {
        if (!mailboxes[actor.id].removeIf([&](const MailboxMessage& m) { return m.id == messageId; })) {
            throw CloudApiException(404, QStringLiteral(R"({"error":"message not found"})"));
        }
        deleted.append(messageId);
        co_return;
    }
    QCoro::Task<void> postMailboxMessage(SignedDeviceEnvelope actor, QString ciphertext, qint64 expiresAtMs,
                                         QString toDeviceId, QString type) override {
        if (refusePostsTo.contains(toDeviceId)) {
            throw CloudApiException(429, QStringLiteral(R"({"error":"mailbox full"})"));
        }
        ++posts;
        put(toDeviceId, actor.id, type, ciphertext, expiresAtMs);
        co_return;
    }

    QString put(const QString& to, const QString& from, const QString& type, const QString& ciphertext,
                qint64 expiresAt = kExpiry) {
        const QString id = QStringLiteral("msg_%1").arg(++_next);
        mailboxes[to].append(MailboxMessage{id, to, from, type, ciphertext, 1, expiresAt});
        return id;
    }
    QStringList ids(const QString& deviceId) {
        QStringList out;
        for (const MailboxMessage& m : mailboxes[deviceId]) {
            out.append(m.id);
        }
        return out;
    }

private:
    int _next = 0;
};

class GroupInviteServiceTest : public ::testing::Test {
protected:
    GroupInviteServiceTest() {
        for (GroupPeer* p : {alice.get(), bob.get(), carol.get(), dave.get()}) {
            cloud.prekeys[p->id()] = runTask(p->identity->currentSignedPrekey());
        }
    }

    GroupInviteService serviceOf(GroupPeer& peer) { return GroupInviteService(cloud, *peer.identity); }

    // Alice's group of three, signed by her as its owner.
    GroupCheckpoint aliceGroup(const QString& scopeId = QStringLiteral("group-1")) {
        return runTask(GroupGovernanceService(*alice->identity)
                           .createEqualGroup({bob->entry("member"), carol->entry("member")},
                                             QStringLiteral("Team"), alice->name, scopeId,
                                             GroupSendPolicy::open));
    }

    // A mailbox text that `to` can open, holding `payload`.
    QString sealedFor(GroupPeer& from, GroupPeer& to, const QByteArray& payload) {
        const PrekeySource prekeys = [this](QString id) { return cloud.getDevicePrekey(std::move(id)); };
        const EncryptedControlMessage m =
            runTask(sealControlMessage(prekeys, *from.identity, payload, to.ref()));
        return base64UrlNoPadding(toJsonBytes(m.toJson()));
    }

    FakeInviteCloud cloud;
    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice")),
                               bob = GroupPeer::load(QStringLiteral("Bob")),
                               carol = GroupPeer::load(QStringLiteral("Carol")),
                               dave = GroupPeer::load(QStringLiteral("Dave"));
};

GroupInvite inviteOf(const char* scope, qint64 epoch, const char* messageId) {
    GroupInvite i;
    i.messageId = QString::fromLatin1(messageId);
    i.groupName = QStringLiteral("G");
    i.checkpoint.scopeId = QString::fromLatin1(scope);
    i.checkpoint.epoch = epoch;
    return i;
}

QStringList messageIds(const QList<GroupInvite>& invites) {
    QStringList out;
    for (const GroupInvite& i : invites) {
        out.append(i.messageId);
    }
    return out;
}

}  // namespace

TEST_F(GroupInviteServiceTest, PublishInvitesEveryOtherMemberOrOnlyThoseNamed) {
    const GroupCheckpoint c = aliceGroup();
    struct Case {
        const char* name;
        std::optional<QStringList> only;
        QStringList invited;
        QString logged;
    };
    const Case cases[] = {
        {"everyone", std::nullopt, {bob->id(), carol->id()}, QStringLiteral("onlyDeviceIds=null")},
        {"only carol",
         QStringList{carol->id()},
         {carol->id()},
         QStringLiteral("onlyDeviceIds={%1}").arg(carol->id())},
        {"self is never invited",
         QStringList{alice->id(), bob->id()},
         {bob->id()},
         QStringLiteral("onlyDeviceIds={%1, %2}").arg(alice->id(), bob->id())},
    };
    for (const Case& k : cases) {
        cloud.mailboxes.clear();
        cloud.stored.clear();
        LogCapture logs;
        const QStringList invited = runTask(serviceOf(*alice).publishAndInvite(
            alice->envelope(), c, kExpiry, QStringLiteral("Team"), k.only));
        EXPECT_EQ(invited, k.invited) << k.name;
        EXPECT_EQ(cloud.stored, QList<GroupCheckpoint>{c}) << k.name;
        EXPECT_TRUE(cloud.mailboxes[alice->id()].isEmpty()) << k.name;
        for (GroupPeer* p : {bob.get(), carol.get()}) {
            const QList<MailboxMessage>& box = cloud.mailboxes[p->id()];
            ASSERT_EQ(box.size(), k.invited.contains(p->id()) ? 1 : 0) << k.name;
            if (!box.isEmpty()) {
                EXPECT_EQ(box[0].type, QStringLiteral("group.invite"));
                EXPECT_EQ(box[0].expiresAt, kExpiry);
                EXPECT_FALSE(box[0].ciphertext.contains(QLatin1Char('=')));
            }
        }
        EXPECT_TRUE(logs.loggedLine(
            QStringLiteral("GroupInviteService: publishAndInvite: scopeId=group-1 name=Team members=3 ") +
            k.logged))
            << k.name;
    }
}

TEST_F(GroupInviteServiceTest, PublishSkipsAMemberThatCannotBeReachedAndStopsOnARefusedCheckpoint) {
    const GroupCheckpoint c = aliceGroup();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString skipped;
    };
    const Case cases[] = {
        {"no prekey", [&] { cloud.prekeys.erase(carol->id()); },
         QStringLiteral("GroupInviteService: publishAndInvite: skipped member %1: "
                        "EnvelopeRecipientException(%1): no published prekey")
             .arg(carol->id())},
        {"post refused", [&] { cloud.refusePostsTo = {carol->id()}; },
         QStringLiteral("GroupInviteService: publishAndInvite: skipped member %1: "
                        R"(CloudApiException(429): {"error":"mailbox full"})")
             .arg(carol->id())},
    };
    for (const Case& k : cases) {
        cloud.mailboxes.clear();
        cloud.refusePostsTo.clear();
        cloud.prekeys[carol->id()] = runTask(carol->identity->currentSignedPrekey());
        k.arrange();
        LogCapture logs;
        EXPECT_EQ(runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, kExpiry,
                                                             QStringLiteral("Team"))),
                  QStringList{bob->id()})
            << k.name;
        EXPECT_TRUE(logs.loggedLine(k.skipped)) << k.name;
    }

    cloud.mailboxes.clear();
    cloud.posts = 0;
    cloud.refuseCheckpoint = true;
    EXPECT_THROW(
        runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, kExpiry, QStringLiteral("Team"))),
        CloudApiException);
    EXPECT_EQ(cloud.posts, 0);
}

TEST_F(GroupInviteServiceTest, MemberOpensTheInvitationAndAcknowledgesIt) {
    const GroupCheckpoint c = aliceGroup();
    runTask(serviceOf(*alice).publishAndInvite(alice->envelope(), c, kExpiry, QStringLiteral("Team \"1\"")));
    const QList<GroupInvite> invites = runTask(serviceOf(*bob).fetchInvites(bob->envelope()));
    ASSERT_EQ(invites.size(), 1);
    EXPECT_EQ(invites[0].checkpoint, c);
    EXPECT_EQ(invites[0].groupName, QStringLiteral("Team \"1\""));
    EXPECT_EQ(invites[0].messageId, cloud.ids(bob->id()).value(0));

    runTask(serviceOf(*bob).ackInvite(bob->envelope(), invites[0].messageId));
    EXPECT_TRUE(cloud.mailboxes[bob->id()].isEmpty());
    EXPECT_THROW(runTask(serviceOf(*bob).ackInvite(bob->envelope(), invites[0].messageId)),
                 CloudApiException);
}

TEST_F(GroupInviteServiceTest, UnreadableOrUnauthenticInvitationsArePurgedAndOtherTypesLeftAlone) {
    GroupInviteService fromAlice = serviceOf(*alice);
    const GroupCheckpoint good = aliceGroup();
    runTask(fromAlice.reinviteMember(alice->envelope(), good, bob->id(), kExpiry, QStringLiteral("Good")));
    const QString goodId = cloud.ids(bob->id()).last();

    const QList<GroupCheckpointMember> members{alice->entry("owner"), bob->entry("member"),
                                               carol->entry("member")};
    struct Bad {
        const char* name;
        std::function<QString()> post;  // puts one message into Bob's mailbox, gives its id
    };
    const auto reinvite = [&](GroupCheckpoint c) {
        runTask(fromAlice.reinviteMember(alice->envelope(), c, bob->id(), kExpiry, QStringLiteral("Bad")));
        return cloud.ids(bob->id()).last();
    };
    const auto raw = [&](const QByteArray& payload) {
        return cloud.put(bob->id(), alice->id(), QStringLiteral("group.invite"),
                         sealedFor(*alice, *bob, payload));
    };
    const Bad bad[] = {
        {"signed by a plain member",
         [&] { return reinvite(bob->signedAsIs(unsignedCheckpoint("g-m", members))); }},
        {"signed by a device not listed",
         [&] { return reinvite(dave->signedAsIs(unsignedCheckpoint("g-d", members))); }},
        {"owner's signature broken",
         [&] {
             GroupCheckpoint c = alice->signedAsIs(unsignedCheckpoint("g-s", members));
             c.epoch = 2;
             return reinvite(c);
         }},
        {"garbage ciphertext",
         [&] {
             return cloud.put(bob->id(), alice->id(), QStringLiteral("group.invite"), QStringLiteral("@@"));
         }},
        {"sealed for another device",
         [&] {
             return cloud.put(bob->id(), alice->id(), QStringLiteral("group.invite"),
                              sealedFor(*alice, *carol, R"({"name":"x"})"));
         }},
        {"payload not JSON", [&] { return raw("not json"); }},
        {"checkpoint not an object", [&] { return raw(R"({"name":"x","checkpoint":"c"})"); }},
        {"checkpoint unreadable", [&] { return raw(R"({"name":"x","checkpoint":{"epoch":1}})"); }},
        {"name not text",
         [&] {
             Json j = Json::object();
             j["name"] = 5;
             j["checkpoint"] = good.toJson();
             return raw(toJsonBytes(j));
         }},
    };
    QStringList badIds;
    for (const Bad& b : bad) {
        badIds.append(b.post());
    }
    const QString otherType =
        cloud.put(bob->id(), alice->id(), QStringLiteral("transfer.note"), QStringLiteral("@@"));
    const QString unreadableDecline =
        cloud.put(bob->id(), alice->id(), QStringLiteral("group.invite.declined"), QStringLiteral("@@"));

    LogCapture logs;
    const QList<GroupInvite> invites = runTask(serviceOf(*bob).fetchInvites(bob->envelope()));
    EXPECT_EQ(messageIds(invites), QStringList{goodId});
    EXPECT_EQ(cloud.deleted, badIds);
    EXPECT_EQ(cloud.ids(bob->id()), (QStringList{goodId, otherType, unreadableDecline}));
    for (qsizetype i = 0; i < badIds.size(); ++i) {
        EXPECT_TRUE(
            logs.loggedLine(QStringLiteral("GroupInviteService: purging unreadable invite ") + badIds[i]))
            << bad[i].name;
    }
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupInviteService: _isAuthentic: scopeId=g-d signedBy=") +
                                dave->id()));
}

TEST_F(GroupInviteServiceTest, ReinviteNeedsAListedDeviceWithAPrekey) {
    const GroupCheckpoint c = aliceGroup();
    const auto e = expectThrows<ArgumentError>([&] {
        runTask(
            serviceOf(*alice).reinviteMember(alice->envelope(), c, dave->id(), kExpiry, QStringLiteral("T")));
    });
    EXPECT_EQ(e.message(), QStringLiteral("Device %1 not in checkpoint").arg(dave->id()));

    cloud.prekeys.erase(bob->id());
    EXPECT_THROW(runTask(serviceOf(*alice).reinviteMember(alice->envelope(), c, bob->id(), kExpiry,
                                                          QStringLiteral("T"))),
                 EnvelopeRecipientException);
    EXPECT_TRUE(cloud.stored.isEmpty());  // a reinvitation never stores the checkpoint
}

TEST(PartitionGroupInvites, NewestInviteOfEachNewGroupIsPendingTheRestStale) {
    struct Case {
        const char* name;
        QList<GroupInvite> invites;
        QSet<QString> known;
        QSet<QString> deleted;
        QStringList pending;
        QStringList stale;
    };
    const Case cases[] = {
        {"one new scope",
         {inviteOf("s", 2, "e2"), inviteOf("s", 5, "e5"), inviteOf("s", 3, "e3")},
         {},
         {},
         {"e5"},
         {"e3", "e2"}},
        {"ties keep input order", {inviteOf("s", 4, "a"), inviteOf("s", 4, "b")}, {}, {}, {"a"}, {"b"}},
        {"known and deleted scopes are stale",
         {inviteOf("k", 9, "k9"), inviteOf("n", 1, "n1"), inviteOf("d", 3, "d3"), inviteOf("k", 2, "k2")},
         {QStringLiteral("k")},
         {QStringLiteral("d")},
         {"n1"},
         {"k9", "k2", "d3"}},
        {"scopes in order of first occurrence",
         {inviteOf("b", 1, "b1"), inviteOf("a", 1, "a1"), inviteOf("b", 2, "b2")},
         {},
         {},
         {"b2", "a1"},
         {"b1"}},
        {"none", {}, {}, {}, {}, {}},
    };
    for (const Case& k : cases) {
        const GroupInvitePartition p = partitionGroupInvites(k.invites, k.known, k.deleted);
        EXPECT_EQ(messageIds(p.pending), k.pending) << k.name;
        EXPECT_EQ(messageIds(p.stale), k.stale) << k.name;
    }
}

TEST_F(GroupInviteServiceTest, ADeclineGoesToTheSignerIfOwnerElseTheFirstOwnerNeverToSelf) {
    struct Case {
        const char* name;
        QList<GroupCheckpointMember> members;
        GroupPeer* signer;
        GroupPeer* told;  // null: nobody
    };
    const Case cases[] = {
        {"signer is an owner",
         {carol->entry("owner"), alice->entry("owner"), bob->entry("member")},
         alice.get(),
         alice.get()},
        {"signer is a plain member",
         {carol->entry("member"), dave->entry("owner"), alice->entry("owner")},
         carol.get(),
         dave.get()},
        {"signer not listed", {bob->entry("member"), alice->entry("owner")}, dave.get(), alice.get()},
        {"this device is that owner", {bob->entry("owner"), alice->entry("member")}, alice.get(), nullptr},
        {"no owner at all", {bob->entry("member"), alice->entry("member")}, alice.get(), nullptr},
    };
    for (const Case& k : cases) {
        cloud.mailboxes.clear();
        cloud.posts = 0;
        GroupInvite invite;
        invite.messageId = QStringLiteral("msg_x");
        invite.groupName = QStringLiteral("Team");
        invite.checkpoint = k.signer->signedAsIs(unsignedCheckpoint(QStringLiteral("g-1"), k.members));
        LogCapture logs;
        runTask(
            serviceOf(*bob).sendInviteDeclined(bob->envelope(), QStringLiteral("Bob's PC"), kExpiry, invite));
        EXPECT_TRUE(logs.loggedLine(QStringLiteral(
            "GroupInviteService: sendInviteDeclined: groupId=g-1 groupName=Team deviceName=Bob's PC")))
            << k.name;
        EXPECT_EQ(cloud.posts, k.told ? 1 : 0) << k.name;
        if (!k.told) {
            continue;
        }
        ASSERT_EQ(cloud.mailboxes[k.told->id()].size(), 1) << k.name;
        EXPECT_EQ(cloud.mailboxes[k.told->id()][0].type, QStringLiteral("group.invite.declined")) << k.name;
        EXPECT_EQ(
            runTask(serviceOf(*k.told).fetchInviteDeclines(k.told->envelope())),
            (QList<GroupInviteDecline>{GroupInviteDecline{cloud.ids(k.told->id())[0], QStringLiteral("g-1"),
                                                          bob->id(), QStringLiteral("Bob's PC")}}))
            << k.name;
    }
}

TEST_F(GroupInviteServiceTest, ANoticeThatBreaksTheRulesIsSkippedAndLeftInTheMailbox) {
    const auto payload = [&](const std::function<void(Json&)>& change) {
        Json j = Json::object();
        j["groupId"] = "g-1";
        j["groupName"] = "Team";
        j["deviceId"] = utf8(bob->id());
        j["deviceName"] = "Bob's PC";
        j["createdAt"] = 1700000000000;
        change(j);
        return toJsonBytes(j);
    };
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        GroupPeer* sender;  // the device the mailbox records
        bool accepted;
    };
    const Case cases[] = {
        {"valid", [](Json&) {}, bob.get(), true},
        {"group name may be empty", [](Json& j) { j["groupName"] = ""; }, bob.get(), true},
        {"createdAt as text", [](Json& j) { j["createdAt"] = "1700000000000"; }, bob.get(), false},
        {"createdAt missing", [](Json& j) { j.erase("createdAt"); }, bob.get(), false},
        {"device id is not the sender", [](Json&) {}, carol.get(), false},
        {"device id empty", [](Json& j) { j["deviceId"] = ""; }, bob.get(), false},
        {"group id empty", [](Json& j) { j["groupId"] = ""; }, bob.get(), false},
        {"group name not text", [](Json& j) { j["groupName"] = nullptr; }, bob.get(), false},
        {"device name not text", [](Json& j) { j["deviceName"] = 1; }, bob.get(), false},
    };
    for (const Case& k : cases) {
        cloud.mailboxes.clear();
        const QString id = cloud.put(alice->id(), k.sender->id(), QStringLiteral("group.invite.declined"),
                                     sealedFor(*k.sender, *alice, payload(k.change)));
        const QList<GroupInviteDecline> declines =
            runTask(serviceOf(*alice).fetchInviteDeclines(alice->envelope()));
        EXPECT_EQ(declines.size(), k.accepted ? 1 : 0) << k.name;
        EXPECT_EQ(cloud.ids(alice->id()), QStringList{id}) << k.name;
    }

    // Unreadable notices and other types are skipped too, and nothing is deleted.
    cloud.mailboxes.clear();
    cloud.deleted.clear();
    cloud.put(alice->id(), bob->id(), QStringLiteral("group.invite.declined"), QStringLiteral("@@"));
    cloud.put(alice->id(), bob->id(), QStringLiteral("group.invite"),
              sealedFor(*bob, *alice, payload([](Json&) {})));
    EXPECT_TRUE(runTask(serviceOf(*alice).fetchInviteDeclines(alice->envelope())).isEmpty());
    EXPECT_EQ(cloud.ids(alice->id()).size(), 2);
    EXPECT_TRUE(cloud.deleted.isEmpty());
}
