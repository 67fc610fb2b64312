// Group checkpoints as a chain, and the push-only group relays.
#include "emulator_fixture.h"
#include "models/group_checkpoint.h"

using namespace kovra;
using namespace kovra::test;

namespace {

class Groups : public EmulatorTest {
protected:
    Groups() {
        owner.name = QStringLiteral("Owner PC");
        for (const TestDevice* d : {&owner, &member, &outsider}) {
            EXPECT_EQ(registerDevice(*d).status, 200);
        }
    }
    static GroupCheckpointMember as(const TestDevice& d, const char* role) {
        return GroupCheckpointMember{d.id, d.identityKey(), QLatin1String(role), d.name, std::nullopt};
    }
    // A checkpoint of the group signed by `signer`, chained to `previous`.
    GroupCheckpoint make(const TestDevice& signer, QList<GroupCheckpointMember> members,
                         const std::optional<GroupCheckpoint>& previous,
                         QString policy = QStringLiteral("open")) {
        GroupCheckpoint c;
        c.scopeId = scope;
        c.type = QStringLiteral("equal_group");
        c.epoch = previous ? previous->epoch + 1 : 1;
        c.createdAt = nowMs();
        c.name = QStringLiteral("Team");
        c.sendPolicy = std::move(policy);
        c.members = std::move(members);
        c.previousCheckpointHash = previous ? runTask(previous->checkpointHash()) : QString();
        c.signedBy = signer.id;
        return c.copyWith(signer.sign(c.payload()));
    }
    Answer put(const GroupCheckpoint& c, const TestDevice& who) {
        return call("PUT", "/v1/groups/" + c.scopeId.toLatin1() + "/checkpoint", c.toJson(), who.actor());
    }
    Answer get(const TestDevice& who) {
        return call("GET", "/v1/groups/" + scope.toLatin1() + "/checkpoint", QByteArray(), who.actor());
    }
    GroupCheckpoint publishFirst() {
        const GroupCheckpoint first = make(owner, {as(owner, "owner"), as(member, "member")}, std::nullopt);
        EXPECT_EQ(put(first, owner).status, 200);
        return first;
    }

    TestDevice owner, member, outsider;
    QString scope = QStringLiteral("grp_") + randomToken();
};

}  // namespace

TEST_F(Groups, CheckpointsAreReadByMembersOnly) {
    EXPECT_EQ(get(owner).status, 404);
    const GroupCheckpoint first = publishFirst();
    const Answer read = get(member);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(GroupCheckpoint::fromJson(read.json()), first);
    EXPECT_EQ(get(outsider).status, 403);
    TestDevice impostor;
    impostor.id = member.id;
    EXPECT_EQ(get(impostor).status, 403);
}

TEST_F(Groups, APublishMustChainToTheStoredCheckpointAndComeFromAnOwner) {
    const GroupCheckpoint first = publishFirst();
    const QList<GroupCheckpointMember> three = {as(owner, "owner"), as(member, "member"),
                                                as(outsider, "member")};
    GroupCheckpoint otherScope = make(owner, three, first);
    otherScope.scopeId = QStringLiteral("grp_other");
    otherScope = otherScope.copyWith(owner.sign(otherScope.payload()));
    GroupCheckpoint brokenChain = make(owner, three, first);
    brokenChain.previousCheckpointHash = runTask(brokenChain.checkpointHash());
    brokenChain = brokenChain.copyWith(owner.sign(brokenChain.payload()));
    GroupCheckpoint skipped = make(owner, three, make(owner, three, first));
    const struct {
        const char* what;
        GroupCheckpoint checkpoint;
        const TestDevice* actor;
        int status;
    } cases[] = {
        {"a second epoch 1", make(owner, three, std::nullopt), &owner, 409},
        {"an epoch skipped", skipped, &owner, 409},
        {"added by a plain member", make(member, three, first), &member, 403},
        {"signed by someone else than the actor", make(owner, three, first), &member, 403},
        {"a hash that is not the stored one", brokenChain, &owner, 403},
        {"the path names another group", otherScope, &owner, 400},
    };
    for (const auto& c : cases) {
        const QByteArray path = "/v1/groups/" + scope.toLatin1() + "/checkpoint";
        EXPECT_EQ(call("PUT", path, c.checkpoint.toJson(), c.actor->actor()).status, c.status) << c.what;
    }
    EXPECT_EQ(*emulator().checkpoint(scope), first);
    const GroupCheckpoint second = make(owner, three, first);
    ASSERT_EQ(put(second, owner).status, 200);
    EXPECT_EQ(put(second, owner).status, 200) << "a repeated publish";
    // Two owners publishing on the same base: the later one is behind.
    EXPECT_EQ(put(make(owner, {as(owner, "owner")}, first), owner).status, 409);
    EXPECT_EQ(get(outsider).status, 200);
}

TEST_F(Groups, AMemberLeavesByPublishingTheGroupWithoutItself) {
    const GroupCheckpoint first = publishFirst();
    GroupCheckpoint promoted = make(member, {as(owner, "owner"), as(member, "owner")}, first);
    EXPECT_EQ(put(promoted, member).status, 403);
    const GroupCheckpoint left = make(member, {as(owner, "owner")}, first);
    ASSERT_EQ(put(left, member).status, 200);
    EXPECT_EQ(get(member).status, 403);
    EXPECT_EQ(get(owner).status, 200);
}

// What a lying service would serve: a takeover signed by a stranger, then
// the genuine checkpoint again, each stored as given; a body that is no
// checkpoint is refused.
TEST_F(Groups, APlantedCheckpointIsServedAsGivenWithoutChecks) {
    const GroupCheckpoint first = publishFirst();
    const QByteArray planted = "/_emu/groups/" + scope.toLatin1() + "/checkpoint";
    GroupCheckpoint takeover =
        make(outsider, {as(outsider, "owner"), as(owner, "member"), as(member, "member")}, first);
    takeover.previousCheckpointHash = QStringLiteral("not-a-hash");
    ASSERT_EQ(call("PUT", planted, takeover.toJson()).status, 200);
    const Answer read = get(member);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(GroupCheckpoint::fromJson(read.json()), takeover);
    EXPECT_EQ(GroupCheckpoint::fromJson(call("GET", planted).json()), takeover);

    ASSERT_EQ(call("PUT", planted, first.toJson()).status, 200);
    EXPECT_EQ(GroupCheckpoint::fromJson(get(owner).json()), first);
    // The owner's next change chains to it as to its own.
    EXPECT_EQ(put(make(owner, {as(owner, "owner")}, first), owner).status, 200);

    EXPECT_EQ(call("PUT", planted, Json{{"epoch", "two"}}).status, 400);
    EXPECT_EQ(get(owner).status, 200);
}

TEST_F(Groups, OnlyAnOwnerDeletesAndTheOthersHearOfIt) {
    publishFirst();
    EventsClient events;
    ASSERT_TRUE(events.open(port(), member.id, member.actor()));
    const QByteArray path = "/v1/groups/" + scope.toLatin1() + "/checkpoint";
    const Json body{{"groupName", "Team"}};
    EXPECT_EQ(call("DELETE", path, body, member.actor()).status, 403);
    ASSERT_EQ(call("DELETE", path, body, owner.actor()).status, 200);
    ASSERT_TRUE(events.waitFrames(1));
    EXPECT_EQ(events.frame(0),
              (Json{{"type", "mailbox.available"}, {"messageType", "group.deleted"}, {"title", "Team"}}));
    EXPECT_EQ(get(member).status, 404);
    EXPECT_EQ(call("DELETE", path, body, owner.actor()).status, 404);
}

TEST_F(Groups, MessagesAndNoticesGoToMembersUnderTheSendersRegisteredName) {
    EventsClient forMember, forOutsider;
    ASSERT_TRUE(forMember.open(port(), member.id, member.actor()));
    ASSERT_TRUE(forOutsider.open(port(), outsider.id, outsider.actor()));
    const auto message = [&](const QString& text) {
        return Json{{"groupId", utf8(scope)},
                    {"groupName", "Team"},
                    {"senderName", "Anything I like"},
                    {"message", utf8(text)},
                    {"recipientDeviceIds", {utf8(member.id), utf8(outsider.id)}}};
    };
    EXPECT_EQ(call("POST", "/v1/groups/messages", message("hi"), owner.actor()).status, 404);
    const GroupCheckpoint first = publishFirst();
    EXPECT_EQ(call("POST", "/v1/groups/messages", message("hi"), outsider.actor()).status, 403);
    EXPECT_EQ(call("POST", "/v1/groups/messages", message(QString(4001, 'x')), owner.actor()).status, 400);
    const Answer sent = call("POST", "/v1/groups/messages", message("hi"), owner.actor());
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(sent.json()["recipients"], 1);
    ASSERT_TRUE(forMember.waitFrames(1));
    EXPECT_EQ(forMember.frame(0), (Json{{"type", "mailbox.available"},
                                        {"messageType", "group.message"},
                                        {"title", "Team"},
                                        {"body", "Owner PC: hi"}}));

    // The member leaves; its notice still goes out against the previous checkpoint.
    ASSERT_EQ(put(make(member, {as(owner, "owner")}, first), member).status, 200);
    const Json notice{{"groupId", utf8(scope)}, {"groupName", "Team"},
                      {"action", "removed"},    {"deviceId", utf8(member.id)},
                      {"deviceName", "PC"},     {"recipientDeviceIds", {utf8(owner.id), utf8(outsider.id)}},
                      {"reason", " moving on "}};
    EventsClient forOwner;
    ASSERT_TRUE(forOwner.open(port(), owner.id, owner.actor()));
    const Answer noticed = call("POST", "/v1/groups/membership-notifications", notice, member.actor());
    ASSERT_EQ(noticed.status, 200) << noticed;
    ASSERT_TRUE(forOwner.waitFrames(1));
    EXPECT_EQ(jsonText(forOwner.frame(0)["messageType"]), "group.membership.removed");
    EXPECT_EQ(jsonText(forOwner.frame(0)["body"]), "PC left the group: moving on");
    EXPECT_EQ(call("POST", "/v1/groups/membership-notifications", notice, outsider.actor()).status, 403);
    // The outsider was never a member: nothing reached it.
    emulator().pushFrame(outsider.id, QStringLiteral("marker"));
    ASSERT_TRUE(forOutsider.waitFrames(1));
    EXPECT_EQ(forOutsider.frames, QStringList{"marker"});
}

TEST_F(Groups, InABroadcastGroupOnlyOwnersSend) {
    const GroupCheckpoint first =
        make(owner, {as(owner, "owner"), as(member, "member")}, std::nullopt, QStringLiteral("broadcast"));
    ASSERT_EQ(put(first, owner).status, 200);
    const Json message{{"groupId", utf8(scope)},
                       {"groupName", "Team"},
                       {"senderName", "x"},
                       {"message", "hi"},
                       {"recipientDeviceIds", Json::array({utf8(owner.id)})}};
    EXPECT_EQ(call("POST", "/v1/groups/messages", message, member.actor()).status, 403);
    EXPECT_EQ(call("POST", "/v1/groups/messages", message, owner.actor()).status, 200);
}
