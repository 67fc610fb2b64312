// The Groups screen of three programs as users start them, A, B and C, in
// one namespace with the cloud stand-in on its loopback, driven only through
// their test controls. A makes a group and invites B and C; B accepts and C
// declines, which A's panel shows; a batch A picks for the group reaches B
// whole while C turns it down. Neither a takeover signed by a stranger nor
// an older checkpoint served again changes what A and B store, and B drops
// the group once A has removed it.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloud_test_device.h"
#include "e2e_files.h"
#include "models/group_checkpoint.h"
#include "models/group_destination.h"
#include "node_process.h"
#include "programs_fixture.h"
#include "qt_printers.h"
#include "run_task.h"

using kovra::GroupCheckpoint;
using kovra::GroupCheckpointMember;
using kovra::GroupDestination;
using kovra::GroupMember;
using kovra::Json;
using kovra::e2e::Program;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

using Side = kovra::e2e::ProgramSide;
using kovra::e2e::memberFor;

class GroupsE2e : public kovra::e2e::ProgramsE2e {
protected:
    void start(Side& side, const QString& tag) { ProgramsE2e::start(side, tag, QStringLiteral("en")); }

    QByteArray checkpointRoute(const QString& groupId) const {
        return "/_emu/groups/" + groupId.toUtf8() + "/checkpoint";
    }
    std::optional<GroupCheckpoint> served(const QString& groupId) {
        const auto answer = _emulator->control("GET", checkpointRoute(groupId));
        return answer.status == 200 ? std::optional(GroupCheckpoint::fromJson(answer.body)) : std::nullopt;
    }
    void serve(const GroupCheckpoint& checkpoint) {
        ASSERT_FALSE(
            _emulator->controlOk("PUT", checkpointRoute(checkpoint.scopeId), checkpoint.toJson()).is_null());
    }
};

TEST_F(GroupsE2e, InvitedFilledAndGuardedAgainstForgedAndOldCheckpoints) {
    QElapsedTimer took;
    took.start();
    Side a, b, c;
    ASSERT_NO_FATAL_FAILURE(start(a, QStringLiteral("A")));
    ASSERT_NO_FATAL_FAILURE(start(b, QStringLiteral("B")));
    ASSERT_NO_FATAL_FAILURE(start(c, QStringLiteral("C")));
    for (Side* side : {&a, &b, &c}) {
        ASSERT_NO_FATAL_FAILURE(onGroupsScreen(*side));
    }

    // A makes the group and opens it.
    ASSERT_TRUE(pressUntilShown(a, QStringLiteral("fab:newGroup"), QStringLiteral("groupNameField")))
        << a.dump();
    ASSERT_TRUE(
        act(a, {QStringLiteral("type"), QStringLiteral("groupNameField"), QStringLiteral("Weekend trip")},
            QStringLiteral("typed groupNameField")));
    ASSERT_TRUE(a->press(QStringLiteral("createButton"))) << a.dump();
    ASSERT_TRUE(waitUntil([&] { return a.storedGroups().size() == 1; }, 10000)) << a.dump();
    const QString groupId = a.storedGroups().first().id;
    if (!a->shownText(QStringLiteral("detailName"))) {
        ASSERT_TRUE(a->press(QStringLiteral("groupTile:") + groupId)) << a.dump();
    }
    EXPECT_EQ(a->dialogText(QStringLiteral("detailName")), QStringLiteral("Weekend trip"));

    // B and C, found nearby, ticked and added.
    ASSERT_TRUE(pressUntilShown(a, QStringLiteral("fab:addDevice"), QStringLiteral("addMembersDialog")))
        << a.dump();
    for (const Side* side : {&b, &c}) {
        const QString row = QStringLiteral("candidate:") + side->id;
        ASSERT_TRUE(a->waitShown(row, 20000)) << side->tag.toStdString() << " not offered\n" << a.dump();
        ASSERT_TRUE(a->press(row)) << a.dump();
    }
    ASSERT_TRUE(a->press(QStringLiteral("addButton"))) << a.dump();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto group = a.storedGroup(groupId);
            return group && group->checkpoint && memberFor(group, b.id) && memberFor(group, c.id);
        },
        15000))
        << a.dump();
    ASSERT_TRUE(waitUntil([&] { return served(groupId).has_value(); }, 10000));

    // B accepts, C declines.
    ASSERT_TRUE(refreshUntil(b, [&] {
        return b->shownText(QStringLiteral("acceptInviteButton")).has_value();
    })) << b.dump();
    ASSERT_TRUE(b->press(QStringLiteral("acceptInviteButton"))) << b.dump();
    ASSERT_TRUE(refreshUntil(c, [&] {
        return c->shownText(QStringLiteral("declineInviteButton")).has_value();
    })) << c.dump();
    ASSERT_TRUE(c->press(QStringLiteral("declineInviteButton"))) << c.dump();
    ASSERT_TRUE(waitUntil([&] { return b.storedGroup(groupId).has_value(); }, 15000)) << b.dump();
    EXPECT_TRUE(c->waitGone(QStringLiteral("declineInviteButton"))) << c.dump();
    EXPECT_TRUE(c.storedGroups().isEmpty());

    // A hears of the decline.
    const QString cSubtitle = QStringLiteral("memberSubtitle:") + memberFor(a.storedGroup(groupId), c.id)->id;
    const QRegularExpression declined(QStringLiteral("\u00B7 declined invite( \u00B7|$)"));
    ASSERT_TRUE(refreshUntil(
        a, [&] { return declined.match(a->shownText(cSubtitle).value_or(QString())).hasMatch(); }))
        << utf8(a->shownText(cSubtitle).value_or(QStringLiteral("<not shown>"))) << "\n"
        << a.dump();
    EXPECT_EQ(memberFor(a.storedGroup(groupId), c.id)->inviteStatus, QStringLiteral("declined"));

    // Three files picked for the group: B takes them, C turns them down.
    const QDir files(a.files());
    const QStringList sent{makeFile(files, QStringLiteral("route map.pdf"), 180'000),
                           makeFile(files, QStringLiteral("tickets.png"), 90'000),
                           makeFile(files, QStringLiteral("packing list.txt"), 3'000)};
    const qsizetype bFrom = b->output.size();
    const qsizetype cFrom = c->output.size();
    ASSERT_TRUE(a->press(QStringLiteral("fab:files"))) << a.dump();
    ASSERT_TRUE(act(a, QStringList{QStringLiteral("pick")} + sent, QStringLiteral("picked 3"))) << a.dump();
    ASSERT_TRUE(a->press(QStringLiteral("group:") + groupId)) << a.dump();
    ASSERT_TRUE(b->waitLine(QStringLiteral("KovraScreenMixin: incoming cloud transfer "), bFrom, 30000))
        << b.dump();
    ASSERT_TRUE(b->press(QStringLiteral("acceptButton"))) << b.dump();
    ASSERT_TRUE(c->waitLine(QStringLiteral("KovraScreenMixin: incoming cloud transfer "), cFrom, 30000))
        << c.dump();
    ASSERT_TRUE(c->press(QStringLiteral("declineButton"))) << c.dump();
    for (const QString& path : sent) {
        EXPECT_TRUE(receivedWhole(b, path)) << utf8(QFileInfo(path).fileName()) << " not stored\n"
                                            << b.dump();
    }
    ASSERT_TRUE(b->waitLine(QStringLiteral("CloudApiService: completeEnvelopeTransfer: "), bFrom));
    EXPECT_FALSE(c->output.mid(cFrom).contains(QStringLiteral("CloudApiService: completeEnvelopeTransfer: ")))
        << c.dump();
    for (const QString& path : sent) {
        EXPECT_FALSE(QDirIterator(c.dir.path(), {QFileInfo(path).fileName()}, QDir::Files,
                                  QDirIterator::Subdirectories)
                         .hasNext());
    }

    // A takeover one epoch on, chained to the genuine checkpoint but signed
    // by a device that is no owner there: neither A nor B takes it.
    ASSERT_TRUE(refresh(a) && refresh(b));
    const QString aBefore = a.storedGroupsText();
    const QString bBefore = b.storedGroupsText();
    const QString epochShown = a->dialogText(QStringLiteral("checkpointEpoch"));
    const std::optional<GroupCheckpoint> genuine = served(groupId);
    ASSERT_TRUE(genuine);
    kovra::test::TestDevice stranger(QStringLiteral("Stranger"));
    GroupCheckpoint takeover = *genuine;
    takeover.epoch = genuine->epoch + 1;
    takeover.previousCheckpointHash = runTask(genuine->checkpointHash());
    for (GroupCheckpointMember& member : takeover.members) {
        member.role = QString::fromLatin1(kovra::kGroupRoleMember);
    }
    takeover.members.append(GroupCheckpointMember{
        stranger.id, stranger.identityKey(), QString::fromLatin1(kovra::kGroupRoleOwner), stranger.name, {}});
    takeover.signedBy = stranger.id;
    takeover = takeover.copyWith(stranger.sign(takeover.payload()));
    ASSERT_NO_FATAL_FAILURE(serve(takeover));
    for (Side* side : {&a, &b}) {
        const qsizetype from = (*side)->output.size();
        ASSERT_TRUE(refresh(*side)) << side->dump();
        EXPECT_TRUE((*side)->output.mid(from).contains(
            QStringLiteral("GroupsScreen: _isAuthenticCheckpoint: scopeId=") + groupId))
            << side->tag.toStdString() << " never checked it\n"
            << side->dump();
    }
    EXPECT_EQ(a.storedGroupsText(), aBefore);
    EXPECT_EQ(b.storedGroupsText(), bBefore);
    EXPECT_EQ(a->shownText(QStringLiteral("checkpointEpoch")), epochShown);
    ASSERT_NO_FATAL_FAILURE(serve(*genuine));

    // A removes B, whose program drops the group on its next refresh.
    const QString bMember = memberFor(a.storedGroup(groupId), b.id)->id;
    ASSERT_TRUE(pressUntilShown(a, QStringLiteral("memberMenuButton:") + bMember,
                                QStringLiteral("memberAction:remove")))
        << a.dump();
    ASSERT_TRUE(a->press(QStringLiteral("memberAction:remove"))) << a.dump();
    ASSERT_TRUE(a->waitShown(QStringLiteral("removeDeviceDialog"))) << a.dump();
    ASSERT_TRUE(a->press(QStringLiteral("confirmButton"))) << a.dump();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = served(groupId);
            return now && now->epoch == genuine->epoch + 1 &&
                   !kovra::firstCheckpointMember(now->members, b.id);
        },
        15000))
        << a.dump();
    ASSERT_TRUE(waitUntil([&] { return !memberFor(a.storedGroup(groupId), b.id); }, 10000)) << a.dump();
    ASSERT_TRUE(refreshUntil(b, [&] { return !b.storedGroup(groupId); })) << b.dump();
    EXPECT_TRUE(b->waitGone(QStringLiteral("groupTile:") + groupId)) << b.dump();

    // The checkpoint B was still in, served again: A keeps the newer one.
    ASSERT_TRUE(refresh(a));
    const QString aAfterRemoval = a.storedGroupsText();
    ASSERT_NO_FATAL_FAILURE(serve(*genuine));
    ASSERT_TRUE(refresh(a)) << a.dump();
    EXPECT_EQ(a.storedGroupsText(), aAfterRemoval);
    EXPECT_FALSE(memberFor(a.storedGroup(groupId), b.id));
    std::printf("the groups run took %lld ms\n", static_cast<long long>(took.elapsed()));
}

}  // namespace
