// The local group list: one preference, read back as it was written, and
// groups rebuilt from checkpoints without losing what this device knew.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <limits>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "expect_throws.h"
#include "fake_preferences_store.h"
#include "log_capture.h"
#include "preferences/json_preferences_store.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/groups/group_destination_store.h"
#include "utilities/errors.h"

using namespace kovra;
using test::expectThrows;
using test::FakePreferencesStore;
using test::LogCapture;
using test::runTask;

namespace {

const QString kKey = QStringLiteral("kovra_group_destinations");

GroupDestinationStore fixedStore(platform::PreferencesStore& prefs) {
    return GroupDestinationStore([] { return QStringLiteral("group-fixed"); }, [] { return qint64(1234); },
                                 &prefs);
}

GroupCheckpointMember entry(const char* deviceId, const char* role, std::optional<QString> displayName,
                            std::optional<QString> platform, QString identityKey = QStringLiteral("KEY")) {
    return GroupCheckpointMember{QString::fromLatin1(deviceId), identityKey, QString::fromLatin1(role),
                                 std::move(displayName), std::move(platform)};
}

GroupCheckpoint checkpointOf(QList<GroupCheckpointMember> members, const char* sendPolicy = "broadcast") {
    GroupCheckpoint c;
    c.scopeId = QStringLiteral("group-9");
    c.type = QStringLiteral("equal_group");
    c.epoch = 4;
    c.createdAt = 5000;
    c.name = QStringLiteral("Signed name");
    c.sendPolicy = QString::fromLatin1(sendPolicy);
    c.members = std::move(members);
    c.previousCheckpointHash = QStringLiteral("h3");
    c.signedBy = QStringLiteral("dev-self");
    c.signature = QStringLiteral("sig");
    return c;
}

GroupMember member(const char* id, const char* name, GroupMemberRole role, qint64 count, const char* deviceId,
                   std::optional<QString> platform, std::optional<QString> inviteStatus = std::nullopt) {
    return GroupMember{QString::fromLatin1(id),
                       QString::fromUtf8(name),
                       role,
                       count,
                       QString::fromLatin1(deviceId),
                       std::move(platform),
                       QStringLiteral("KEY"),
                       std::move(inviteStatus)};
}

GroupDestination group(const char* id, const char* name) {
    return GroupDestination::equalGroup(1, QString::fromLatin1(id), QString::fromUtf8(name),
                                        GroupSendPolicy::open);
}

}  // namespace

TEST(GroupFromCheckpoint, KeepsWhatTheFallbackGroupKnewAndFillsGaps) {
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    GroupDestination fallback = GroupDestination::equalGroup(
        777, QStringLiteral("group-9"), QStringLiteral("Old name"), GroupSendPolicy::open,
        QList<GroupMember>{member("local_owner", "Me before", GroupMemberRole::owner, 2, "dev-self", {}),
                           member("mem_x1", "Alice before", GroupMemberRole::owner, 3, "dev-a",
                                  QStringLiteral("mac"), QStringLiteral("declined"))});
    const GroupCheckpoint c = checkpointOf({
        entry("dev-self", "owner", std::nullopt, QStringLiteral("linux")),
        entry("dev-a", "member", std::nullopt, QString()),
        entry("dev-b", "member", QStringLiteral("Bob"), QStringLiteral("windows")),
        entry("dev-c", "admin", QString(), std::nullopt),
        entry("dev-d", "member", QStringLiteral("No key"), std::nullopt, QString()),
        entry("", "member", QStringLiteral("No id"), std::nullopt),
    });

    struct Case {
        const char* name;
        std::optional<GroupDestination> fallback;
        QList<GroupMember> members;
        qint64 createdAt;
    };
    const Case cases[] = {
        {"with the fallback group",
         fallback,
         {member("local_owner", "My PC", GroupMemberRole::owner, 2, "dev-self", QStringLiteral("linux")),
          // No display name: the name known before; an empty platform falls back too.
          member("mem_x1", "Alice before", GroupMemberRole::member, 3, "dev-a", QStringLiteral("mac"),
                 QStringLiteral("declined")),
          member("mem_dev-b", "Bob", GroupMemberRole::member, 1, "dev-b", QStringLiteral("windows")),
          // An empty display name is no name: the device id stands in.
          member("mem_dev-c", "dev-c", GroupMemberRole::member, 1, "dev-c", std::nullopt)},
         777},
        {"without one",
         std::nullopt,
         {member("local_self", "My PC", GroupMemberRole::owner, 1, "dev-self", QStringLiteral("linux")),
          member("mem_dev-a", "dev-a", GroupMemberRole::member, 1, "dev-a", std::nullopt),
          member("mem_dev-b", "Bob", GroupMemberRole::member, 1, "dev-b", QStringLiteral("windows")),
          member("mem_dev-c", "dev-c", GroupMemberRole::member, 1, "dev-c", std::nullopt)},
         5000},
    };
    for (const Case& k : cases) {
        LogCapture logs;
        const GroupDestination g = store.groupFromCheckpoint(
            c, QStringLiteral("dev-self"), QStringLiteral("My PC"), QStringLiteral("Given name"), k.fallback);
        EXPECT_EQ(g.id, QStringLiteral("group-9")) << k.name;
        EXPECT_EQ(g.name, QStringLiteral("Given name")) << k.name;
        EXPECT_EQ(g.createdAt, k.createdAt) << k.name;
        EXPECT_EQ(g.sendPolicy, GroupSendPolicy::broadcast) << k.name;
        EXPECT_EQ(g.checkpoint, c.toJson()) << k.name;
        EXPECT_EQ(g.members, k.members) << k.name;
        EXPECT_TRUE(logs.logged(QStringLiteral("skipped member without identity key: deviceId=dev-d")))
            << k.name;
        EXPECT_TRUE(logs.logged(QStringLiteral("skipped member without device id"))) << k.name;

        // Whatever the checkpoint held, what is saved loads back.
        store.save({g});
        EXPECT_EQ(runTask(store.load()), QList<GroupDestination>{g}) << k.name;
    }
}

TEST(GroupFromCheckpoint, SelfNameFallsBackAndAnUnknownPolicyFails) {
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    const GroupDestination g =
        store.groupFromCheckpoint(checkpointOf({entry("dev-self", "owner", QString(), std::nullopt)}),
                                  QStringLiteral("dev-self"), QString(), QStringLiteral("G"));
    EXPECT_EQ(g.members.value(0).name, QStringLiteral("This device"));
    const GroupDestination named = store.groupFromCheckpoint(
        checkpointOf({entry("dev-self", "owner", QStringLiteral("Signed me"), std::nullopt)}),
        QStringLiteral("dev-self"), QStringLiteral("My PC"), QStringLiteral("G"));
    EXPECT_EQ(named.members.value(0).name, QStringLiteral("Signed me"));

    const auto e = expectThrows<FormatException>([&] {
        store.groupFromCheckpoint(checkpointOf({}, "BROADCAST"), QStringLiteral("dev-self"), QString(),
                                  QStringLiteral("G"));
    });
    EXPECT_EQ(e.message(), QStringLiteral("Unknown group send policy: BROADCAST"));
}

TEST(GroupDestinationStoreLoad, BlankIsEmptySortsByLowerCaseNameAndRefusesANonList) {
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    EXPECT_TRUE(runTask(store.load()).isEmpty());
    prefs.values[kKey] = QStringLiteral("   ");  // would not parse
    EXPECT_TRUE(runTask(store.load()).isEmpty());

    store.save({group("g1", "b"), group("g2", "A"), group("g3", "a2")});
    QStringList names;
    for (const GroupDestination& g : runTask(store.load())) {
        names.append(g.name);
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("A"), QStringLiteral("a2"), QStringLiteral("b")}));

    const QString notAList = QStringLiteral(R"({"id":"g"})");
    prefs.values[kKey] = notAList;
    const auto e = expectThrows<FormatException>([&] { runTask(store.load()); });
    EXPECT_EQ(e.message(), QStringLiteral("Group destinations JSON was not a list"));
    EXPECT_EQ(prefs.getString(kKey), notAList);  // not repaired
}

TEST(GroupDestinationStoreLoad, OneBadGroupLeavesTheOthersReadable) {
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    const QString stored =
        QStringLiteral(R"([{"id":"g1","name":"Kept","type":"equal_group","createdAt":1},)"
                       R"({"id":"g2","name":"Bad","type":"equal_group","createdAt":1,"members":[)"
                       R"({"id":"m","name":"M","role":"member","deviceCount":1,"deviceId":""}]}])");
    prefs.values[kKey] = stored;
    LogCapture logs;
    const QList<GroupDestination> groups = runTask(store.load());
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].id, QStringLiteral("g1"));
    EXPECT_TRUE(logs.loggedLine(
        QStringLiteral("GroupDestinationStore: load: skipped unreadable group 1: Missing string: deviceId")));
    EXPECT_EQ(prefs.getString(kKey), stored);
}

TEST(GroupDestinationStoreSave, WritesInTheGivenOrderAndKeepsOutWhatWouldNotReadBack) {
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    GroupDestination unnamed = group("g0", "x");
    unnamed.name.clear();
    LogCapture logs;
    store.save({group("g2", "b"), unnamed, group("g1", "a")});
    EXPECT_TRUE(logs.loggedLine(QStringLiteral("GroupDestinationStore: save: groups=3")));
    EXPECT_TRUE(logs.loggedLine(
        QStringLiteral("GroupDestinationStore: save: skipped unreadable group g0: Missing string: name")));
    const QList<GroupDestination> stored = parseGroupDestinations(prefs.getString(kKey).value_or(QString()));
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].id, QStringLiteral("g2"));
    EXPECT_EQ(stored[1].id, QStringLiteral("g1"));

    prefs.failWrites = true;
    EXPECT_THROW(store.save({}), platform::PreferencesWriteError);
}

TEST(GroupDestinationStoreSave, WritesTheLibrarysTextOfTheListAndItReadsBack) {
    // The list is written as text, not as a tree: its bytes must still be
    // the library's dump of the groups' JSON, checkpoints spliced in whole.
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    const QString odd = QStringLiteral("q\" b\\ / \t\n ") + QChar(0x01) + QChar(0x1f) +
                        QStringLiteral(" \u00e9 \U0001F600 \u2028 \u007f");
    GroupCheckpoint signedList = checkpointOf({
        entry("dev-self", "owner", odd, QStringLiteral("linux")),
        entry("dev-\u00e9", "member", QString(), QString()),
        entry("dev-b", "member", std::nullopt, std::nullopt),
    });
    signedList.name = odd;
    signedList.epoch = std::numeric_limits<qint64>::max();
    signedList.createdAt = -1;
    const GroupDestination fromCheckpoint = store.groupFromCheckpoint(
        signedList, QStringLiteral("dev-self"), odd, odd,
        GroupDestination::equalGroup(-5, QStringLiteral("group-9"), QStringLiteral("x"),
                                     GroupSendPolicy::open,
                                     QList<GroupMember>{member("mem_1", "B", GroupMemberRole::member, 1 << 30,
                                                               "dev-b", {}, QStringLiteral("invited"))}));
    // A stored checkpoint keeps whatever its text held, in its own order.
    GroupDestination fromFile = group("group-file", "Fichier \xC3\xA9");
    fromFile.checkpoint =
        parseJson(R"({"type":"equal_group","scopeId":"group-file","extra":[2.5,-0.5,1e300,)"
                  R"(null,true,{},[]],"name":"\u00e9\ud83d\ude00\u001f","epoch":18446744073709551615})");
    GroupDestination plain = group("g-plain", "Plain");
    plain.sendPolicy = GroupSendPolicy::broadcast;
    plain.members.append(member("mem_2", "\xE2\x80\xA8", GroupMemberRole::member, -3, "dev-2",
                                QStringLiteral("\""), QStringLiteral("\\")));
    const QList<GroupDestination> groups{fromCheckpoint, fromFile, plain, group("g-synthetic-owner", "x")};

    store.save(groups);
    Json tree = Json::array();
    for (const GroupDestination& g : groups) {
        tree.push_back(g.toJson());
    }
    const QString text = prefs.getString(kKey).value_or(QString());
    EXPECT_EQ(text.toStdString(), tree.dump());
    EXPECT_EQ(parseGroupDestinations(text), groups);
    store.save({});
    EXPECT_EQ(prefs.getString(kKey), QStringLiteral("[]"));
}

TEST(GroupDestinationStoreMake, NewGroupsAndMembers) {
    FakePreferencesStore prefs;
    GroupDestinationStore store = fixedStore(prefs);
    LogCapture logs;
    const GroupMember owner =
        store.newOwnerDevice(QStringLiteral("dev-self"), QStringLiteral("KEY"), QStringLiteral("My PC"));
    const QString platform = QString::fromUtf8(build::kPlatform);
    EXPECT_EQ(owner,
              (GroupMember{QStringLiteral("local_owner"), QStringLiteral("My PC"), GroupMemberRole::owner, 1,
                           QStringLiteral("dev-self"), platform, QStringLiteral("KEY"), std::nullopt}));
    EXPECT_TRUE(logs.loggedLine(
        QStringLiteral("GroupDestinationStore: newOwnerDevice: name=My PC deviceId=dev-self platform=") +
        platform));

    const GroupDestination g = store.newEqualGroup(QStringLiteral("Team"), owner, GroupSendPolicy::broadcast);
    EXPECT_EQ(g, GroupDestination::equalGroup(1234, QStringLiteral("group-fixed"), QStringLiteral("Team"),
                                              GroupSendPolicy::broadcast, QList<GroupMember>{owner}));
    EXPECT_TRUE(logs.loggedLine(
        QStringLiteral("GroupDestinationStore: newEqualGroup: name=Team owner=My PC sendPolicy=broadcast")));
    const GroupDestination bare =
        store.newEqualGroup(QStringLiteral("Solo"), std::nullopt, GroupSendPolicy::open);
    EXPECT_EQ(bare.members, QList<GroupMember>{syntheticGroupOwner()});
    EXPECT_TRUE(logs.loggedLine(
        QStringLiteral("GroupDestinationStore: newEqualGroup: name=Solo owner=null sendPolicy=open")));

    const GroupMember a = store.newDeviceMember(QStringLiteral("dev-a"), QStringLiteral("KA"),
                                                QStringLiteral("A"), QStringLiteral("linux"));
    const GroupMember b = store.newDeviceMember(QStringLiteral("dev-b"), QStringLiteral("KB"),
                                                QStringLiteral("B"), QStringLiteral("linux"));
    EXPECT_TRUE(a.id.startsWith(QStringLiteral("mem_")));
    EXPECT_EQ(a.id.size(), 4 + 16);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.role, GroupMemberRole::member);
    EXPECT_EQ(a.identity, QStringLiteral("KA"));
    EXPECT_TRUE(logs.loggedLine(
        QStringLiteral("GroupDestinationStore: newDeviceMember: name=A deviceId=dev-a platform=linux")));

    const GroupDestinationStore defaults(nullptr, nullptr, &prefs);
    const QString id = GroupDestinationStore(defaults)
                           .newEqualGroup(QStringLiteral("x"), std::nullopt, GroupSendPolicy::open)
                           .id;
    EXPECT_TRUE(id.startsWith(QStringLiteral("group-")));
    EXPECT_EQ(id.size(), 6 + 16);
    EXPECT_FALSE(id.contains(QLatin1Char('=')));
}

TEST(GroupDestinationStoreFile, SurvivesARestartByteForByte) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    GroupDestination g = GroupDestination::equalGroup(
        1700000000000, QStringLiteral("group-1"), QStringLiteral("Family"), GroupSendPolicy::broadcast,
        QList<GroupMember>{
            member("local_owner", "Mé", GroupMemberRole::owner, 1, "dev-self", QStringLiteral("linux")),
            member("mem_dev-b", "Bob", GroupMemberRole::member, 2, "dev-b", std::nullopt,
                   QStringLiteral("invited"))});
    g.checkpoint = parseJson(R"({"scopeId":"group-1","epoch":1})");
    const QString pinned = QStringLiteral(
        R"([{"id":"group-1","name":"Family","type":"equal_group","createdAt":1700000000000,"members":[)"
        R"({"id":"local_owner","name":"Mé","role":"owner","deviceCount":1,"deviceId":"dev-self",)"
        R"("platform":"linux","identity":"KEY"},)"
        R"({"id":"mem_dev-b","name":"Bob","role":"member","deviceCount":2,"deviceId":"dev-b",)"
        R"("identity":"KEY","inviteStatus":"invited"}],)"
        R"("sendPolicy":"broadcast","checkpoint":{"scopeId":"group-1","epoch":1}}])");
    {
        auto prefs = platform::JsonPreferencesStore::open(path);
        fixedStore(*prefs).save({g});
        EXPECT_EQ(prefs->getString(kKey), pinned);
    }
    auto reopened = platform::JsonPreferencesStore::open(path);
    GroupDestinationStore store = fixedStore(*reopened);
    const QList<GroupDestination> loaded = runTask(store.load());
    EXPECT_EQ(loaded, QList<GroupDestination>{g});
    store.save(loaded);
    EXPECT_EQ(reopened->getString(kKey), pinned);
}
