// Group and member records: the stored JSON read strictly where it must be
// and leniently where it may, and written in a fixed member order.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "models/group_destination.h"
#include "qt_printers.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"
#include "utilities/json_text.h"

using namespace kovra;

namespace {

// The text of what reading `json` raises, or "ok".
QString readOutcome(const char* json) {
    try {
        (void)GroupDestination::fromJson(parseJson(QByteArray(json)));
    } catch (const KovraException& e) {
        return e.message();
    }
    return QStringLiteral("ok");
}

GroupDestination read(const char* json) {
    return GroupDestination::fromJson(parseJson(QByteArray(json)));
}

}  // namespace

TEST(GroupDestinationReader, RefusesWhatBreaksTheRulesWithTheirTexts) {
    struct Case {
        const char* name;
        const char* json;
        const char* outcome;
    };
    const Case cases[] = {
        {"minimal", R"({"id":"g","name":"N","type":"equal_group","createdAt":1})", "ok"},
        {"type other than equal_group", R"({"id":"g","name":"N","type":"EQUAL_GROUP","createdAt":1})",
         "Unknown group destination type: EQUAL_GROUP"},
        {"type missing", R"({"id":"g","name":"N","createdAt":1})", "Missing string: type"},
        {"id empty", R"({"id":"","name":"N","type":"equal_group","createdAt":1})", "Missing string: id"},
        {"name missing", R"({"id":"g","type":"equal_group","createdAt":1})", "Missing string: name"},
        {"createdAt as float", R"({"id":"g","name":"N","type":"equal_group","createdAt":1.5})",
         "Missing int: createdAt"},
        {"members not a list", R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"members":{}})",
         "Group members are invalid"},
        {"member not an object", R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"members":[3]})",
         "Expected an object: members[]"},
        // Members are read before anything else, so their fault is the one reported.
        {"members first", R"({"type":"nope","members":"x"})", "Group members are invalid"},
        {"group deviceCount as text",
         R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"deviceCount":"3"})",
         "Missing int: deviceCount"},
        {"member deviceId empty",
         R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"members":[
            {"id":"m","name":"M","role":"member","deviceCount":1,"deviceId":""}]})",
         "Missing string: deviceId"},
        {"member role unknown",
         R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"members":[
            {"id":"m","name":"M","role":"admin","deviceCount":1}]})",
         "Unknown group member role: admin"},
        {"member deviceCount missing",
         R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"members":[
            {"id":"m","name":"M","role":"member"}]})",
         "Missing int: deviceCount"},
        {"member platform empty",
         R"({"id":"g","name":"N","type":"equal_group","createdAt":1,"members":[
            {"id":"m","name":"M","role":"member","deviceCount":1,"platform":""}]})",
         "Missing string: platform"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readOutcome(c.json), QString::fromUtf8(c.outcome)) << c.name;
    }
}

TEST(GroupDestinationReader, AGroupWithoutMembersGetsTheSyntheticOwner) {
    struct Case {
        const char* name;
        const char* extra;
        qint64 deviceCount;
    };
    const Case cases[] = {
        {"members absent", "", 1},
        {"members null", R"(,"members":null)", 1},
        {"members empty", R"(,"members":[])", 1},
        {"deviceCount on the group", R"(,"members":[],"deviceCount":3)", 3},
        {"deviceCount null", R"(,"deviceCount":null)", 1},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string(R"({"id":"g","name":"N","type":"equal_group","createdAt":1)") + c.extra + "}";
        const GroupDestination g = read(json.c_str());
        ASSERT_EQ(g.memberCount(), 1) << c.name;
        EXPECT_EQ(g.members[0], syntheticGroupOwner(c.deviceCount)) << c.name;
        EXPECT_EQ(g.members[0].id, QStringLiteral("local_owner")) << c.name;
        EXPECT_EQ(g.members[0].name, QStringLiteral("This device")) << c.name;
        EXPECT_EQ(g.members[0].role, GroupMemberRole::owner) << c.name;
    }
}

TEST(GroupDestinationReader, SendPolicyIsLenientAndCheckpointKeptOnlyAsAnObject) {
    struct Case {
        const char* extra;
        GroupSendPolicy policy;
        bool checkpoint;
    };
    const Case cases[] = {
        {R"(,"sendPolicy":"broadcast")", GroupSendPolicy::broadcast, false},
        {R"(,"sendPolicy":"BROADCAST")", GroupSendPolicy::open, false},
        {R"(,"sendPolicy":5)", GroupSendPolicy::open, false},
        {R"(,"sendPolicy":"nobody")", GroupSendPolicy::open, false},
        {"", GroupSendPolicy::open, false},
        {R"(,"checkpoint":"x")", GroupSendPolicy::open, false},
        {R"(,"checkpoint":[])", GroupSendPolicy::open, false},
        {R"(,"checkpoint":{"scopeId":"g"})", GroupSendPolicy::open, true},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string(R"({"id":"g","name":"N","type":"equal_group","createdAt":1)") + c.extra + "}";
        const GroupDestination g = read(json.c_str());
        EXPECT_EQ(g.sendPolicy, c.policy) << c.extra;
        EXPECT_EQ(g.checkpoint.has_value(), c.checkpoint) << c.extra;
    }
}

TEST(GroupWireEnums, StrictReadersAndLogTexts) {
    EXPECT_EQ(groupSendPolicyFromWireName(QStringLiteral("broadcast")), GroupSendPolicy::broadcast);
    EXPECT_EQ(groupSendPolicyFromWireName(QStringLiteral("open")), GroupSendPolicy::open);
    EXPECT_EQ(groupMemberRoleFromWireName(QStringLiteral("owner")), GroupMemberRole::owner);
    const std::pair<std::function<void()>, const char*> refusals[] = {
        {[] { groupSendPolicyFromWireName(QStringLiteral("BROADCAST")); },
         "Unknown group send policy: BROADCAST"},
        {[] { groupMemberRoleFromWireName(QStringLiteral("Owner")); }, "Unknown group member role: Owner"},
        {[] { groupDestinationTypeFromWireName(QString()); }, "Unknown group destination type: "},
    };
    for (const auto& [run, text] : refusals) {
        try {
            run();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(text));
        }
    }
    EXPECT_EQ(groupSendPolicyLogText(GroupSendPolicy::broadcast),
              QStringLiteral("GroupSendPolicy.broadcast"));
    EXPECT_EQ(groupMemberRoleLogText(GroupMemberRole::member), QStringLiteral("GroupMemberRole.member"));
    EXPECT_EQ(groupDestinationTypeLogText(GroupDestinationType::equalGroup),
              QStringLiteral("GroupDestinationType.equalGroup"));
}

TEST(GroupDestinationWriter, WritesKeysInOrderAndReadsBackEqual) {
    GroupMember bob{
        QStringLiteral("mem_b"), QStringLiteral("Bob"), GroupMemberRole::member,   2, QStringLiteral("dev-b"),
        QStringLiteral("linux"), QStringLiteral("KEY"), QStringLiteral("declined")};
    GroupMember bare{
        QStringLiteral("mem_c"), QStringLiteral("Cy"), GroupMemberRole::member, 1, {}, {}, {}, {}};
    GroupDestination g = GroupDestination::equalGroup(
        1700000000000, QStringLiteral("group-1"), QStringLiteral("Team \"A\""), GroupSendPolicy::broadcast,
        QList<GroupMember>{syntheticGroupOwner(), bob, bare});
    g.checkpoint = parseJson(R"({"scopeId":"group-1","epoch":1})");
    EXPECT_EQ(
        toJsonBytes(g.toJson()),
        QByteArray(R"({"id":"group-1","name":"Team \"A\"","type":"equal_group","createdAt":1700000000000,)"
                   R"("members":[{"id":"local_owner","name":"This device","role":"owner","deviceCount":1},)"
                   R"({"id":"mem_b","name":"Bob","role":"member","deviceCount":2,"deviceId":"dev-b",)"
                   R"("platform":"linux","identity":"KEY","inviteStatus":"declined"},)"
                   R"({"id":"mem_c","name":"Cy","role":"member","deviceCount":1}],)"
                   R"("sendPolicy":"broadcast","checkpoint":{"scopeId":"group-1","epoch":1}})"));
    EXPECT_EQ(GroupDestination::fromJson(g.toJson()), g);

    // An optional text left empty is written as absent, so it reads back.
    GroupMember empty = bare;
    empty.platform = QString();
    EXPECT_FALSE(empty.toJson().contains("platform"));
    EXPECT_NO_THROW(GroupMember::fromJson(empty.toJson()));
}

TEST(GroupDestinationWriter, TextAndReadBackCheckAgreeWithTheTreeAndTheReader) {
    // writeJson must give the tree's bytes, and readsBack must say exactly
    // what the reader says of the tree: save relies on both without the tree.
    const GroupMember fine{
        QStringLiteral("m"), QStringLiteral("M"), GroupMemberRole::owner, 1, {}, {}, {}, {}};
    const auto with = [](GroupDestination g, auto change) {
        change(g);
        return g;
    };
    const auto memberWith = [&](auto change) {
        GroupMember m = fine;
        change(m);
        return m;
    };
    const GroupDestination base =
        GroupDestination::equalGroup(-1, QStringLiteral("g"), QStringLiteral("N \"\\ \u00e9\U0001F600\n"),
                                     GroupSendPolicy::broadcast, QList<GroupMember>{fine});
    const GroupDestination cases[] = {
        base,
        with(base, [](GroupDestination& g) { g.id.clear(); }),
        with(base, [](GroupDestination& g) { g.name.clear(); }),
        with(base, [](GroupDestination& g) { g.members.clear(); }),
        with(
            base,
            [&](GroupDestination& g) { g.members.append(memberWith([](GroupMember& m) { m.id.clear(); })); }),
        with(base,
             [&](GroupDestination& g) {
                 g.members.append(memberWith([](GroupMember& m) { m.name.clear(); }));
             }),
        with(base,
             [&](GroupDestination& g) {
                 g.members.append(memberWith([](GroupMember& m) {
                     m.deviceId = QString();
                     m.platform = QString();
                     m.identity = QString();
                     m.inviteStatus = QString();
                     m.deviceCount = std::numeric_limits<qint64>::min();
                 }));
             }),
        with(base,
             [&](GroupDestination& g) {
                 g.members.append(memberWith([](GroupMember& m) {
                     m.deviceId = QStringLiteral("d\u2028");
                     m.platform = QString(QChar(0x1f));
                     m.identity = QStringLiteral("K/+=");
                     m.inviteStatus = QStringLiteral("declined");
                 }));
             }),
        with(base,
             [](GroupDestination& g) { g.checkpoint = parseJson(R"({"epoch":1.5,"x":[{},"\u00e9"]})"); }),
        with(base, [](GroupDestination& g) { g.checkpoint = Json::array({1}); }),
    };
    for (const GroupDestination& g : cases) {
        const QByteArray tree = QByteArray::fromStdString(g.toJson().dump());
        CompactJsonWriter w;
        g.writeJson(w);
        EXPECT_EQ(QByteArray::fromStdString(w.text()), tree);
        bool readerTakesIt = true;
        try {
            GroupDestination::checkReadable(g.toJson());
        } catch (const KovraException&) {
            readerTakesIt = false;
        }
        EXPECT_EQ(g.readsBack(), readerTakesIt) << tree.constData();
    }
}

TEST(GroupDestinationCopy, ReplacesOnlyWhatIsGivenAndKeepsTheCheckpoint) {
    GroupDestination g =
        GroupDestination::equalGroup(5, QStringLiteral("g"), QStringLiteral("N"), GroupSendPolicy::open);
    EXPECT_FALSE(g.checkpoint);
    g.checkpoint = parseJson(R"({"epoch":2})");
    EXPECT_EQ(g.copyWith(), g);

    const GroupDestination renamed = g.copyWith(std::nullopt, std::nullopt, QStringLiteral("M"));
    EXPECT_EQ(renamed.name, QStringLiteral("M"));
    EXPECT_EQ(renamed.checkpoint, g.checkpoint);
    EXPECT_EQ(renamed.members, g.members);

    const GroupDestination changed = g.copyWith(parseJson(R"({"epoch":3})"), QList<GroupMember>{},
                                                std::nullopt, GroupSendPolicy::broadcast);
    EXPECT_EQ(changed.checkpoint, parseJson(R"({"epoch":3})"));
    EXPECT_TRUE(changed.members.isEmpty());
    EXPECT_EQ(changed.sendPolicy, GroupSendPolicy::broadcast);
    EXPECT_EQ(changed.id, g.id);
    EXPECT_EQ(changed.createdAt, g.createdAt);
}

TEST(GroupDestinationList, ParsesAnArrayOfObjectsOnly) {
    const char* group = R"({"id":"g","name":"N","type":"equal_group","createdAt":1})";
    EXPECT_EQ(parseGroupDestinations(QStringLiteral("[%1,%1]").arg(QLatin1String(group))).size(), 2);
    EXPECT_TRUE(parseGroupDestinations(QStringLiteral("[]")).isEmpty());

    const std::pair<QString, QString> refusals[] = {
        {QStringLiteral("{}"), QStringLiteral("Group destinations JSON was not a list")},
        {QStringLiteral("\"x\""), QStringLiteral("Group destinations JSON was not a list")},
        {QStringLiteral("[1]"), QStringLiteral("Expected an object: groups[]")},
    };
    for (const auto& [text, error] : refusals) {
        try {
            parseGroupDestinations(text);
            ADD_FAILURE() << text.toStdString();
        } catch (const KovraException& e) {
            EXPECT_EQ(e.message(), error) << text.toStdString();
        }
    }
    EXPECT_THROW(parseGroupDestinations(QStringLiteral("[")), FormatException);

    // Read group by group, a bad group is reported and the others kept.
    const StoredGroupDestinations stored = readStoredGroupDestinations(
        QStringLiteral(R"([%1,{"id":"h","name":"","type":"equal_group","createdAt":1},7,%1])")
            .arg(QLatin1String(group)));
    EXPECT_EQ(stored.groups.size(), 2);
    EXPECT_EQ(stored.unreadable, (QList<QString>{QStringLiteral("1: Missing string: name"),
                                                 QStringLiteral("2: Expected an object: groups[]")}));
}
