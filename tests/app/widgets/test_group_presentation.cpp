// How a group's members, initials and checkpoint are shown: names, subtitles,
// menus and dimming for each kind of member, seen from a managing device and
// from one that is not.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "l10n/app_localizations.h"
#include "run_task.h"
#include "utilities/locale.h"
#include "widgets/group_presentation.h"

using namespace kovra;

namespace {

const QString kOwn = QStringLiteral("dev-own");

const AppLocalizations& english() {
    static const auto strings = lookupAppLocalizations(Locale(QStringLiteral("en")));
    return *strings;
}

GroupMember member(const QString& id, const QString& name, GroupMemberRole role,
                   std::optional<QString> deviceId, std::optional<QString> platform = QStringLiteral("linux"),
                   std::optional<QString> inviteStatus = std::nullopt) {
    GroupMember m;
    m.id = id;
    m.name = name;
    m.role = role;
    m.deviceId = std::move(deviceId);
    m.platform = std::move(platform);
    m.identity = QStringLiteral("key-") + id;
    m.inviteStatus = std::move(inviteStatus);
    return m;
}

MemberContext managing(QHash<QString, bool> availability = {}) {
    return {kOwn, QStringLiteral("Desk"), QStringLiteral("linux"), std::move(availability), true};
}

QString actionsText(const QList<MemberAction>& actions) {
    QStringList names;
    for (MemberAction action : actions) {
        switch (action) {
            case MemberAction::reinvite:
                names << QStringLiteral("reinvite");
                break;
            case MemberAction::makeOwner:
                names << QStringLiteral("makeOwner");
                break;
            case MemberAction::makeMember:
                names << QStringLiteral("makeMember");
                break;
            case MemberAction::remove:
                names << QStringLiteral("remove");
                break;
        }
    }
    return names.join(QLatin1Char(','));
}

}  // namespace

TEST(GroupPresentation, InitialsTakeTheFirstWholeCharacter) {
    const struct {
        QString name;
        QString initials;
    } cases[] = {
        {QStringLiteral("  soccer photos "), QStringLiteral("S")},
        {QStringLiteral("   "), QStringLiteral("?")},
        {QString(), QStringLiteral("?")},
        // A surrogate pair and a letter with a combining mark stay whole.
        {QStringLiteral("\U0001F600 fans"), QStringLiteral("\U0001F600")},
        {QStringLiteral("e\u0301cole"), QStringLiteral("E\u0301")},
        // A family emoji joined by zero-width joiners is one character.
        {QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467 home"),
         QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467")},
        {QStringLiteral("\u0639\u0627\u0626\u0644\u0629"), QStringLiteral("\u0639")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(groupInitials(c.name), c.initials) << c.name.toStdString();
    }
}

TEST(GroupPresentation, IdLikeNamesAreShownAsUnknownDevices) {
    const struct {
        QString name;
        bool idLike;
    } cases[] = {
        {QStringLiteral("abcdefghijk"), false},  // 11
        {QStringLiteral("abcdefghijkl"), true},  // 12
        {QStringLiteral("MyLaptop2023"), true},  // a real name, still id-like
        {QStringLiteral("dev_1234-ABCD"), true},      {QStringLiteral("abcdef ghijkl"), false},  // a blank
        {QStringLiteral("abcdefghijk\u00E9"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isKovraId(c.name), c.idLike) << c.name.toStdString();
        EXPECT_EQ(safeDisplayName(c.name),
                  c.idLike ? QStringLiteral("Unknown device \u2022 ") + c.name : c.name);
    }
}

TEST(GroupPresentation, TheSyntheticOwnerStandsForThisDevice) {
    GroupDestination group = GroupDestination::equalGroup(1, QStringLiteral("group-1"), QStringLiteral("G"),
                                                          GroupSendPolicy::open);
    const GroupOwnerIdentity self =
        groupOwnerIdentity(kOwn, QStringLiteral("Desk"), QStringLiteral("own-key"));
    EXPECT_TRUE(isLocalOwnerById(group, kOwn));
    const std::optional<GroupMember> local = localMemberById(group, self);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->id, QString::fromLatin1(kLocalOwnerMemberId));
    EXPECT_EQ(local->name, QStringLiteral("Desk"));
    EXPECT_EQ(local->deviceId, kOwn);
    EXPECT_EQ(local->identity, QStringLiteral("own-key"));
    EXPECT_EQ(local->role, GroupMemberRole::owner);
    EXPECT_TRUE(canManageGroup(group, self));
    EXPECT_FALSE(canManageGroup(group, std::nullopt));
    EXPECT_FALSE(canLeaveGroup(group, self));

    // A listed member decides, even beside a synthetic owner.
    group.members.append(member(QStringLiteral("m1"), QStringLiteral("Own"), GroupMemberRole::member, kOwn));
    std::swap(group.members[0], group.members[1]);
    EXPECT_FALSE(isLocalOwnerById(group, kOwn));
    EXPECT_EQ(localMemberById(group, self)->id, QStringLiteral("m1"));
    EXPECT_TRUE(canLeaveGroup(group, self));
    EXPECT_FALSE(canLeaveGroup(group, std::nullopt));

    const GroupDestination foreign{
        QStringLiteral("g"),
        QStringLiteral("G"),
        GroupDestinationType::equalGroup,
        1,
        {member(QStringLiteral("o"), QStringLiteral("O"), GroupMemberRole::owner, QStringLiteral("dev-o"))}};
    EXPECT_FALSE(isLocalOwnerById(foreign, kOwn));
    EXPECT_FALSE(localMemberById(foreign, self));
    EXPECT_FALSE(canLeaveGroup(foreign, self));
}

TEST(GroupPresentation, EachKindOfMemberRow) {
    const QHash<QString, bool> availability{{QStringLiteral("dev-ready"), true},
                                            {QStringLiteral("dev-owner"), true}};
    const MemberContext withServices = managing(availability);
    MemberContext notManaging = withServices;
    notManaging.canManage = false;
    const MemberContext beforeServices{std::nullopt, std::nullopt, std::nullopt, {}, false};
    const auto m = [](const char* id, const char* name, GroupMemberRole role, std::optional<QString> device,
                      std::optional<QString> platform = QStringLiteral("linux"),
                      std::optional<QString> invite = std::nullopt) {
        return member(QString::fromLatin1(id), QString::fromUtf8(name), role, std::move(device),
                      std::move(platform), std::move(invite));
    };
    const struct {
        const char* what;
        GroupMember member;
        MemberContext context;
        QString name;
        QString subtitle;
        QString trailing;
        QString actions;
        double opacity;
    } cases[] = {
        {"this device, stored as \"This device\"", m("s", "This device", GroupMemberRole::owner, kOwn),
         withServices, QStringLiteral("Desk"), QStringLiteral("Owner \u00B7 linux"),
         QStringLiteral("this device"), QString(), 1.0},
        {"synthetic owner shows this device's platform",
         m("local_owner", "This device", GroupMemberRole::owner, std::nullopt, std::nullopt), withServices,
         QStringLiteral("Desk"), QStringLiteral("Owner \u00B7 linux"), QStringLiteral("this device"),
         QString(), 1.0},
        {"synthetic owner before the services load",
         m("local_owner", "This device", GroupMemberRole::owner, std::nullopt, std::nullopt), beforeServices,
         QStringLiteral("Current device"), QStringLiteral("Owner"), QStringLiteral("this device"), QString(),
         1.0},
        {"owner row for a managing device",
         m("o", "Tablet", GroupMemberRole::owner, QStringLiteral("dev-owner")), withServices,
         QStringLiteral("Tablet"), QStringLiteral("Owner \u00B7 linux"), QStringLiteral("owner"),
         QStringLiteral("reinvite,makeMember"), 1.0},
        {"member with a prekey, accepted",
         m("r", "Phone", GroupMemberRole::member, QStringLiteral("dev-ready"), QStringLiteral("android"),
           QStringLiteral("accepted")),
         withServices, QStringLiteral("Phone"), QStringLiteral("Member \u00B7 android \u00B7 accepted"),
         QStringLiteral("member"), QStringLiteral("reinvite,makeOwner,remove"), 1.0},
        {"declined and without a prekey: dimmed",
         m("d", "Laptop", GroupMemberRole::member, QStringLiteral("dev-late"), QString(),
           QStringLiteral("declined")),
         withServices, QStringLiteral("Laptop"),
         QStringLiteral("Member \u00B7 declined invite \u00B7 waiting for prekey"), QStringLiteral("member"),
         QStringLiteral("reinvite,makeOwner,remove"), 0.45},
        {"invited, unknown status words left out",
         m("i", "Mac", GroupMemberRole::member, QStringLiteral("dev-ready"), QStringLiteral("macos"),
           QStringLiteral("invited")),
         withServices, QStringLiteral("Mac"), QStringLiteral("Member \u00B7 macos \u00B7 invited"),
         QStringLiteral("member"), QStringLiteral("reinvite,makeOwner,remove"), 1.0},
        {"unknown status",
         m("u", "Box", GroupMemberRole::member, QStringLiteral("dev-ready"), std::nullopt,
           QStringLiteral("pending")),
         withServices, QStringLiteral("Box"), QStringLiteral("Member"), QStringLiteral("member"),
         QStringLiteral("reinvite,makeOwner,remove"), 1.0},
        {"id-like name", m("x", "a1b2c3d4e5f6g7", GroupMemberRole::member, QStringLiteral("dev-ready")),
         withServices, QStringLiteral("Unknown device \u2022 a1b2c3d4e5f6g7"),
         QStringLiteral("Member \u00B7 linux"), QStringLiteral("member"),
         QStringLiteral("reinvite,makeOwner,remove"), 1.0},
        {"a device that does not manage gets no menu",
         m("r", "Phone", GroupMemberRole::member, QStringLiteral("dev-ready")), notManaging,
         QStringLiteral("Phone"), QStringLiteral("Member \u00B7 linux"), QStringLiteral("member"), QString(),
         1.0},
        {"another member before the services load: dimmed, no menu",
         m("r", "Phone", GroupMemberRole::member, QStringLiteral("dev-ready")), beforeServices,
         QStringLiteral("Phone"), QStringLiteral("Member \u00B7 linux \u00B7 waiting for prekey"),
         QStringLiteral("member"), QString(), 0.45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(memberName(c.member, c.context, english()), c.name);
        EXPECT_EQ(memberSubtitle(c.member, c.context, english()), c.subtitle);
        EXPECT_EQ(memberTrailing(c.member, c.context, english()), c.trailing);
        EXPECT_EQ(actionsText(memberActions(c.member, c.context)), c.actions);
        EXPECT_EQ(memberActionsOffered(c.member, c.context), !c.actions.isEmpty());
        EXPECT_DOUBLE_EQ(memberOpacity(c.member, c.context), c.opacity);
    }
}

TEST(GroupPresentation, ThisDeviceFirstThenOwnersThenByName) {
    const QList<GroupMember> members{
        member(QStringLiteral("1"), QStringLiteral("zed"), GroupMemberRole::member, QStringLiteral("d1")),
        member(QStringLiteral("2"), QStringLiteral("Bea"), GroupMemberRole::owner, QStringLiteral("d2")),
        member(QStringLiteral("3"), QStringLiteral("amy"), GroupMemberRole::member, QStringLiteral("d3")),
        member(QStringLiteral("4"), QStringLiteral("Zoe"), GroupMemberRole::member, kOwn),
        member(QStringLiteral("5"), QStringLiteral("Al"), GroupMemberRole::owner, QStringLiteral("d5")),
    };
    QStringList order;
    for (const GroupMember& m : orderedMembers(members, managing())) {
        order << m.id;
    }
    EXPECT_EQ(order, (QStringList{"4", "5", "2", "3", "1"}));
}

TEST(GroupPresentation, TheCheckpointBadge) {
    EXPECT_FALSE(groupCheckpointBadge(std::nullopt).stored);

    const Json unreadable = Json{{"epoch", 7}, {"scopeId", 12}};
    const GroupCheckpointBadge epochOnly = groupCheckpointBadge(unreadable);
    EXPECT_TRUE(epochOnly.stored);
    EXPECT_EQ(epochOnly.epoch, 7);
    EXPECT_FALSE(epochOnly.checkpoint);

    const GroupCheckpointBadge nothing = groupCheckpointBadge(Json{{"epoch", "7"}});
    EXPECT_TRUE(nothing.stored);
    EXPECT_FALSE(nothing.epoch);

    GroupCheckpoint checkpoint;
    checkpoint.scopeId = QStringLiteral("group-1");
    checkpoint.type = QString::fromLatin1(kCheckpointTypeEqualGroup);
    checkpoint.epoch = 3;
    checkpoint.createdAt = 5;
    checkpoint.sendPolicy = QStringLiteral("open");
    checkpoint.signedBy = kOwn;
    checkpoint.signature = QStringLiteral("sig");
    const GroupCheckpointBadge read = groupCheckpointBadge(checkpoint.toJson());
    EXPECT_EQ(read.epoch, 3);
    ASSERT_TRUE(read.checkpoint);
    const QString hash = test::runTask(read.checkpoint->checkpointHash());
    EXPECT_EQ(checkpointHashPrefix(hash), hash.left(8));
    EXPECT_EQ(checkpointHashPrefix(hash).size(), 8);
    EXPECT_EQ(checkpointHashPrefix(QStringLiteral("abc")), QStringLiteral("abc"));
}
