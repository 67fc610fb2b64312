// The rules a membership change is built from: which members a checkpoint
// lists and how, which checkpoint a change is made on, and who hears of it.
#include <gtest/gtest.h>

#include "build_constants.h"
#include "flows/group_membership_ops.h"
#include "qt_printers.h"

using namespace kovra;

namespace {

const GroupOwnerIdentity kSelf{QStringLiteral("self-device"), QStringLiteral("My PC"),
                               QStringLiteral("linux"), QStringLiteral("self-key")};

QString platform() {
    return QString::fromUtf8(build::kPlatform);
}

GroupMember member(QString id, QString name, GroupMemberRole role, std::optional<QString> deviceId,
                   std::optional<QString> identity, std::optional<QString> platform = std::nullopt) {
    GroupMember m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.role = role;
    m.deviceId = std::move(deviceId);
    m.identity = std::move(identity);
    m.platform = std::move(platform);
    return m;
}

GroupMember plain(const char* device, const char* name = "Peer") {
    return member(QStringLiteral("mem_") + QLatin1String(device), QString::fromLatin1(name),
                  GroupMemberRole::member, QString::fromLatin1(device),
                  QStringLiteral("key-") + QLatin1String(device), QStringLiteral("android"));
}

GroupCheckpointMember entry(QString device, QString key, const char* role, std::optional<QString> name,
                            std::optional<QString> platform) {
    return GroupCheckpointMember{std::move(device), std::move(key), QString::fromLatin1(role),
                                 std::move(name), std::move(platform)};
}

GroupCheckpoint checkpointAt(qint64 epoch, const char* marker) {
    GroupCheckpoint c;
    c.scopeId = QStringLiteral("group-x");
    c.type = QStringLiteral("equal_group");
    c.epoch = epoch;
    c.signedBy = QString::fromLatin1(marker);
    return c;
}

GroupDestination groupOf(QList<GroupMember> members) {
    return GroupDestination::equalGroup(1, QStringLiteral("group-x"), QStringLiteral("Team"),
                                        GroupSendPolicy::open, std::move(members));
}

}  // namespace

TEST(BuildCheckpointMembers, ListsEachDeviceOnceWithItsRoleNameAndPlatform) {
    const GroupMember syntheticOwner = syntheticGroupOwner();
    struct Case {
        const char* what;
        QList<GroupMember> members;
        QList<GroupCheckpointMember> expected;
    };
    const QList<Case> cases = {
        {"a later member of the same device replaces the entry, in its first place",
         {plain("a", "Old name"), plain("b"),
          member("mem_a2", "New name", GroupMemberRole::owner, "a", "key-a2")},
         {entry("a", "key-a2", "owner", "New name", std::nullopt),
          entry("b", "key-b", "member", "Peer", "android")}},
        {"members without a key or a device id are left out",
         {member("m1", "No key", GroupMemberRole::member, "a", std::nullopt),
          member("m2", "Empty key", GroupMemberRole::owner, "b", ""),
          member("m3", "No device", GroupMemberRole::member, std::nullopt, "key-c"), plain("d")},
         {entry("d", "key-d", "member", "Peer", "android")}},
        {"an id-like name of 12 characters is not published; 11, or one with a blank, is",
         {plain("a", "abcdefghij_-"), plain("b", "abcdefghij-"), plain("c", "My Laptop 2023"),
          plain("e", "")},
         {entry("a", "key-a", "member", std::nullopt, "android"),
          entry("b", "key-b", "member", "abcdefghij-", "android"),
          entry("c", "key-c", "member", "My Laptop 2023", "android"),
          entry("e", "key-e", "member", std::nullopt, "android")}},
        {"this device is an owner with this build's platform",
         {member("m1", "My PC", GroupMemberRole::member, "self-device", "self-key", "android"), plain("b")},
         {entry("self-device", "self-key", "owner", "My PC", platform()),
          entry("b", "key-b", "member", "Peer", "android")}},
        {"an owner without a device id is this device, under its name and key",
         {syntheticOwner, plain("b")},
         {entry("self-device", "self-key", "owner", "My PC", platform()),
          entry("b", "key-b", "member", "Peer", "android")}},
        {"the owner without a device id and this device's own member are one entry",
         {syntheticOwner, plain("b"),
          member("m1", "Renamed PC", GroupMemberRole::member, "self-device", "self-key")},
         {entry("self-device", "self-key", "owner", "Renamed PC", platform()),
          entry("b", "key-b", "member", "Peer", "android")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildCheckpointMembers(c.members, kSelf), c.expected) << c.what;
    }
}

TEST(ChooseBase, TakesTheCloudsCheckpointUnlessTheStoredOneIsNewer) {
    struct Case {
        const char* what;
        std::optional<GroupCheckpoint> cloud;
        std::optional<GroupCheckpoint> stored;
        std::optional<QString> expected;  // signer of the base
    };
    const QList<Case> cases = {
        {"nothing anywhere: a new group", std::nullopt, std::nullopt, std::nullopt},
        {"nothing stored", checkpointAt(3, "cloud"), std::nullopt, QStringLiteral("cloud")},
        {"the cloud is newer", checkpointAt(4, "cloud"), checkpointAt(3, "stored"), QStringLiteral("cloud")},
        {"the same epoch", checkpointAt(3, "cloud"), checkpointAt(3, "stored"), QStringLiteral("cloud")},
        {"the stored one is newer", checkpointAt(2, "cloud"), checkpointAt(3, "stored"),
         QStringLiteral("stored")},
        {"the cloud has none (404)", std::nullopt, checkpointAt(3, "stored"), QStringLiteral("stored")},
    };
    for (const Case& c : cases) {
        const std::optional<GroupCheckpoint> base = chooseBase(c.cloud, c.stored);
        EXPECT_EQ(base ? std::optional(base->signedBy) : std::nullopt, c.expected) << c.what;
    }
}

TEST(MembershipRecipients, ThisDeviceThenOldThenNewMembersEachOnce) {
    const GroupDestination before = groupOf({plain("a"), plain("b"), syntheticGroupOwner()});
    const GroupDestination after = groupOf({plain("b"), plain("c"), plain("self-device"), plain("a")});
    EXPECT_EQ(membershipRecipients(before, after, QStringLiteral("self-device")),
              (QStringList{"self-device", "a", "b", "c"}));
}

TEST(MessageRecipients, EveryMemberWithADeviceInMemberOrderIncludingThisDevice) {
    EXPECT_EQ(
        messageRecipients(groupOf({plain("b"), syntheticGroupOwner(), plain("self-device"), plain("a")})),
        (QStringList{"b", "self-device", "a"}));
    EXPECT_TRUE(messageRecipients(groupOf({syntheticGroupOwner()})).isEmpty());
}

TEST(WithSelfForSyntheticOwner, TheOwnerWithoutADeviceBecomesThisDeviceOnce) {
    GroupMember synthetic = syntheticGroupOwner();
    synthetic.inviteStatus = QStringLiteral("accepted");
    const QList<GroupMember> adopted = withSelfForSyntheticOwner({plain("b"), synthetic, synthetic}, kSelf);
    ASSERT_EQ(adopted.size(), 3);
    GroupMember expected = synthetic;
    expected.name = kSelf.name;
    expected.deviceId = kSelf.deviceId;
    expected.platform = kSelf.platform;
    expected.identity = kSelf.identityPublicKey;
    EXPECT_EQ(adopted[1], expected);
    EXPECT_EQ(adopted[2], synthetic);

    // This device already a member by id: nothing is made up.
    const QList<GroupMember> withSelf = {synthetic, plain("self-device")};
    EXPECT_EQ(withSelfForSyntheticOwner(withSelf, kSelf), withSelf);
}
