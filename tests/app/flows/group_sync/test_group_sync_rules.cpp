// What a refresh makes of each cloud answer, with checkpoints signed by real
// identities, and how results land on a list that moved on meanwhile.
#include <gtest/gtest.h>

#include "../../services/groups/group_test_peer.h"
#include "flows/group_sync.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"

using namespace kovra;
using test::GroupPeer;
using test::LogCapture;
using test::runTask;
using test::unsignedCheckpoint;
using Kind = GroupCheckpointAnswer::Kind;

namespace {

const char* actionName(GroupRefreshAction action) {
    switch (action) {
        case GroupRefreshAction::keep:
            return "keep";
        case GroupRefreshAction::drop:
            return "drop";
        case GroupRefreshAction::replace:
            return "replace";
    }
    return "?";
}

GroupCheckpointAnswer answer(Kind kind, std::optional<GroupCheckpoint> checkpoint = std::nullopt) {
    GroupCheckpointAnswer a;
    a.kind = kind;
    a.checkpoint = std::move(checkpoint);
    a.error = kind == Kind::failed ? QStringLiteral("CloudApiException(500): down") : QString();
    return a;
}

GroupDestination localGroup(QString id, std::optional<GroupCheckpoint> stored = std::nullopt) {
    GroupDestination g = GroupDestination::equalGroup(1'000, std::move(id), QStringLiteral("Team"),
                                                      GroupSendPolicy::open);
    if (stored) {
        g.checkpoint = stored->toJson();
    }
    return g;
}

GroupMember member(const QString& id, const QString& deviceId, const QString& name) {
    GroupMember m;
    m.id = id;
    m.name = name;
    m.deviceId = deviceId;
    m.identity = QStringLiteral("key-") + deviceId;
    return m;
}

class GroupSyncRules : public ::testing::Test {
protected:
    GroupCheckpoint advancedBy(GroupPeer& peer, QList<GroupCheckpointMember> members, const GroupCheckpoint& from,
                               GroupSendPolicy policy = GroupSendPolicy::open) {
        return runTask(GroupGovernanceService(*peer.identity).advance(members, QStringLiteral("Team 2"), from, policy));
    }
    // Signed by `peer` whatever it lists, chained onto `from`.
    GroupCheckpoint forgedBy(GroupPeer& peer, QList<GroupCheckpointMember> members, const GroupCheckpoint& from) {
        GroupCheckpoint c = unsignedCheckpoint(from.scopeId, std::move(members), from.epoch + 1);
        c.previousCheckpointHash = runTask(from.checkpointHash());
        return peer.signedAsIs(c);
    }

    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice")),
                               bob = GroupPeer::load(QStringLiteral("Bob")),
                               carol = GroupPeer::load(QStringLiteral("Carol")),
                               mallory = GroupPeer::load(QStringLiteral("Mallory"));
    // Epoch 1, made by Alice, with Bob and Carol as plain members.
    GroupCheckpoint held = runTask(GroupGovernanceService(*alice->identity)
                                       .createEqualGroup({bob->entry("member"), carol->entry("member")},
                                                         QStringLiteral("Team"), alice->name,
                                                         QStringLiteral("group-team"), GroupSendPolicy::open));
};

}  // namespace

TEST_F(GroupSyncRules, EachCloudAnswerKeepsDropsOrReplacesTheGroup) {
    const QString id = held.scopeId;
    GroupCheckpoint sameEpoch = held;
    sameEpoch.name = QStringLiteral("Renamed");
    sameEpoch = alice->signedAsIs(sameEpoch);
    GroupCheckpoint jump = advancedBy(*alice, held.members, held);
    jump.epoch = 7;  // no chain to check this far ahead, only the signer's authority
    jump = alice->signedAsIs(jump);
    GroupCheckpoint otherScope = runTask(GroupGovernanceService(*alice->identity)
                                             .createEqualGroup({bob->entry("member")}, QStringLiteral("Other"),
                                                               alice->name, QStringLiteral("group-other"),
                                                               GroupSendPolicy::open));
    GroupDestination unreadable = localGroup(id);
    unreadable.checkpoint = Json{{"scopeId", "group-team"}};
    const QList<GroupCheckpointMember> withoutCarol{alice->entry("owner"), bob->entry("member")};
    const QList<GroupCheckpointMember> withoutBob{held.members[0], held.members[2]};
    GroupCheckpoint broadcast = held;
    broadcast.sendPolicy = QStringLiteral("broadcast");
    broadcast = alice->signedAsIs(broadcast);

    struct Case {
        const char* what;
        GroupDestination group;
        GroupCheckpointAnswer answer;
        GroupRefreshAction expected;
    };
    const Case cases[] = {
        {"403", localGroup(id, held), answer(Kind::forbidden), GroupRefreshAction::drop},
        {"another error", localGroup(id, held), answer(Kind::failed), GroupRefreshAction::keep},
        {"none, with a stored checkpoint", localGroup(id, held), answer(Kind::none), GroupRefreshAction::drop},
        {"none, grp_ id", localGroup(QStringLiteral("grp_abc")), answer(Kind::none), GroupRefreshAction::drop},
        {"none, never published here", localGroup(QStringLiteral("group-abc")), answer(Kind::none),
         GroupRefreshAction::keep},
        {"newer, by the owner", localGroup(id, held), answer(Kind::checkpoint, advancedBy(*alice, withoutCarol, held)),
         GroupRefreshAction::replace},
        {"several epochs newer, by the owner", localGroup(id, held), answer(Kind::checkpoint, jump),
         GroupRefreshAction::replace},
        {"published, but not stored here", localGroup(id), answer(Kind::checkpoint, held), GroupRefreshAction::replace},
        {"same epoch", localGroup(id, held), answer(Kind::checkpoint, sameEpoch), GroupRefreshAction::keep},
        {"older", localGroup(id, advancedBy(*alice, held.members, held)), answer(Kind::checkpoint, held),
         GroupRefreshAction::keep},
        {"signed by a plain member", localGroup(id, held),
         answer(Kind::checkpoint, forgedBy(*bob, {alice->entry("owner"), bob->entry("member")}, held)),
         GroupRefreshAction::keep},
        {"takeover: a member lists itself owner", localGroup(id, held),
         answer(Kind::checkpoint,
                forgedBy(*bob, {bob->entry("owner"), alice->entry("member"), carol->entry("member")}, held)),
         GroupRefreshAction::keep},
        {"unknown signer, absent from both", localGroup(id, held),
         answer(Kind::checkpoint, forgedBy(*mallory, withoutCarol, held)), GroupRefreshAction::keep},
        {"self-removal against the held checkpoint", localGroup(id, held),
         answer(Kind::checkpoint, advancedBy(*bob, withoutBob, held)), GroupRefreshAction::replace},
        {"self-removal, nothing held", localGroup(id), answer(Kind::checkpoint, advancedBy(*bob, withoutBob, held)),
         GroupRefreshAction::keep},
        {"self-removal that lifts the send policy", localGroup(id, broadcast),
         answer(Kind::checkpoint, forgedBy(*bob, withoutBob, broadcast)), GroupRefreshAction::keep},
        {"another group's checkpoint", localGroup(id, held), answer(Kind::checkpoint, otherScope),
         GroupRefreshAction::keep},
        {"stored checkpoint unreadable", unreadable, answer(Kind::checkpoint, advancedBy(*alice, withoutCarol, held)),
         GroupRefreshAction::keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(actionName(runTask(refreshOutcome(c.group, c.answer))), actionName(c.expected));
    }
}

TEST_F(GroupSyncRules, AuthenticityIsLoggedWithTheScopeId) {
    LogCapture logs;
    EXPECT_TRUE(runTask(GroupSync::isAuthenticCheckpoint(held, std::nullopt)));
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupsScreen: _isAuthenticCheckpoint: scopeId=group-team")));
    EXPECT_FALSE(runTask(GroupSync::isAuthenticCheckpoint(held, Json{{"epoch", "x"}})));
}

TEST(GroupSyncApply, RefreshResultsLandOnTheListAsItIsNow) {
    GroupCheckpoint c1 = unsignedCheckpoint(QStringLiteral("group-a"), {}, 1);
    GroupCheckpoint c2 = unsignedCheckpoint(QStringLiteral("group-a"), {}, 2);
    const GroupDestination a1 = localGroup(QStringLiteral("group-a"), c1);
    const GroupDestination a2 = localGroup(QStringLiteral("group-a"), c2);
    const GroupDestination b = localGroup(QStringLiteral("group-b"), unsignedCheckpoint(QStringLiteral("group-b"), {}));
    const GroupDestination made = localGroup(QStringLiteral("group-new"));
    const GroupDestination renamed = a1.copyWith(std::nullopt, std::nullopt, QStringLiteral("Renamed"));
    const GroupRefreshOutcome replaceA{{{a1, a2}}};
    const GroupRefreshOutcome dropA{{{a1, std::nullopt}}};

    struct Case {
        const char* what;
        QList<GroupDestination> current;
        GroupRefreshOutcome outcome;
        QList<GroupDestination> expected;
        bool changed;
    };
    const Case cases[] = {
        {"replaced in its place", {b, a1, made}, replaceA, {b, a2, made}, true},
        {"a group made meanwhile stays", {a1, made}, dropA, {made}, true},
        {"renamed meanwhile: the rename stays", {renamed, b}, replaceA, {renamed, b}, false},
        {"renamed meanwhile, then refused: dropped all the same", {renamed, b}, dropA, {b}, true},
        {"a newer checkpoint came meanwhile: not dropped", {a2, b}, dropA, {a2, b}, false},
        {"gone meanwhile: not brought back", {b}, replaceA, {b}, false},
        {"nothing to do", {a1, b}, GroupRefreshOutcome{}, {a1, b}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AppliedGroups applied = applyRefresh(c.current, c.outcome);
        EXPECT_EQ(applied.groups, c.expected);
        EXPECT_EQ(applied.changed, c.changed);
    }
    EXPECT_EQ((GroupRefreshOutcome{{{a1, std::nullopt}, {b, a2}}}.removedIds()), QSet<QString>{a1.id});
}

TEST(GroupSyncApply, DeclineNoticesMarkTheDeviceAndBuildOnEachOther) {
    GroupDestination team = localGroup(QStringLiteral("group-team"), unsignedCheckpoint(QStringLiteral("group-team"), {}));
    team.members = {member(QStringLiteral("local_self"), QStringLiteral("me"), QStringLiteral("Me")),
                    member(QStringLiteral("mem_b"), QStringLiteral("dev-b"), QStringLiteral("Bob")),
                    member(QStringLiteral("mem_c"), QStringLiteral("dev-c"), QStringLiteral("Carol"))};
    const GroupDestination other = localGroup(QStringLiteral("group-other"));
    auto declined = [](GroupMember m, std::optional<QString> name = std::nullopt) {
        m.inviteStatus = QStringLiteral("declined");
        m.name = name.value_or(m.name);
        return m;
    };
    auto withMembers = [&](QList<GroupMember> members) { return team.copyWith(std::nullopt, members); };
    auto notice = [](const char* group, const char* device, const char* name) {
        return GroupInviteDecline{QStringLiteral("msg-") + QLatin1String(device), QString::fromLatin1(group),
                                  QString::fromLatin1(device), QString::fromLatin1(name)};
    };

    struct Case {
        const char* what;
        QList<GroupInviteDecline> notices;
        QList<GroupDestination> expected;
        bool changed;
    };
    const Case cases[] = {
        {"declined, under the name it gives",
         {notice("group-team", "dev-b", "Bob's laptop")},
         {other, withMembers({team.members[0], declined(team.members[1], QStringLiteral("Bob's laptop")),
                              team.members[2]})},
         true},
        {"no name given: the old one stays",
         {notice("group-team", "dev-c", "")},
         {other, withMembers({team.members[0], team.members[1], declined(team.members[2])})},
         true},
        {"two notices for one group",
         {notice("group-team", "dev-b", "B"), notice("group-team", "dev-c", "C")},
         {other, withMembers({team.members[0], declined(team.members[1], QStringLiteral("B")),
                              declined(team.members[2], QStringLiteral("C"))})},
         true},
        {"a group this device does not have", {notice("group-gone", "dev-b", "B")}, {other, team}, false},
        {"a device that is no member", {notice("group-team", "dev-x", "X")}, {other, team}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AppliedGroups applied = applyDeclines({other, team}, c.notices);
        EXPECT_EQ(applied.groups, c.expected);
        EXPECT_EQ(applied.changed, c.changed);
    }
    // The group keeps everything but its members.
    const GroupDestination after = applyDeclines({team}, {notice("group-team", "dev-b", "B")}).groups.value(0);
    EXPECT_EQ(after.copyWith(std::nullopt, team.members), team);
}

TEST(GroupSyncApply, AnAcceptedGroupReplacesTheOneHeldUnderItsId) {
    const GroupDestination a = localGroup(QStringLiteral("group-a"));
    const GroupDestination b = localGroup(QStringLiteral("group-b"));
    GroupDestination accepted = localGroup(QStringLiteral("group-a"), unsignedCheckpoint(QStringLiteral("group-a"), {}));
    accepted.name = QStringLiteral("Accepted");
    EXPECT_EQ(applyAccept({b}, accepted).groups, (QList<GroupDestination>{b, accepted}));
    EXPECT_EQ(applyAccept({a, b}, accepted).groups, (QList<GroupDestination>{accepted, b}));
    EXPECT_EQ(applyAccept({a, b, a}, accepted).groups, (QList<GroupDestination>{accepted, b}));

    const GroupInvite one{QStringLiteral("m1"), QStringLiteral("A"), {}};
    const GroupInvite two{QStringLiteral("m2"), QStringLiteral("B"), {}};
    EXPECT_EQ(withoutInvite({one, two, one}, QStringLiteral("m1")), QList<GroupInvite>{two});
}
