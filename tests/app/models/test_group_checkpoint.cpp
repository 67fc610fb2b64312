#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "models/group_checkpoint.h"
#include "qt_printers.h"
#include "run_task.h"
#include "test_bytes.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using kovra::test::counting;
using kovra::test::runTask;

namespace {

// Fixed Ed25519 seeds 00..1f, 20..3f, 40..5f and 60..7f.
const crypto::Ed25519KeyPair kZed = crypto::ed25519FromSeed(counting(0, 32));
const crypto::Ed25519KeyPair kAlice = crypto::ed25519FromSeed(counting(32, 32));
const crypto::Ed25519KeyPair kBob = crypto::ed25519FromSeed(counting(64, 32));
const crypto::Ed25519KeyPair kMallory = crypto::ed25519FromSeed(counting(96, 32));

QString keyOf(const crypto::Ed25519KeyPair& pair) {
    return base64UrlNoPadding(pair.publicKey);
}

// Computed once, outside this code base, and pinned: a quote, a reverse
// solidus, "/", a non-ASCII letter, U+2028, U+0001 and a tab in the scope id;
// members given Zed, alice, Bob and signed in code-unit order Bob, Zed, alice.
constexpr char kGoldenZedKey[] = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";
constexpr char kGoldenAliceKey[] = "Kay64UG8yvCyLhqU000LxzYeUm0L_hLIl5S8kyKWbdc";
constexpr char kGoldenBobKey[] = "JUO5L_EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0";
constexpr char kGoldenPreviousHash[] = "BZjShSc5AfvSY076DNvks9Ea6AnJrTnX4Pm6WbogqYQ";
constexpr char kGoldenPayload[] =
    R"({"scopeId":"group-\"Q\\/)"
    "\u00e9\u2028"
    R"(\u0001\t","type":"equal_group","epoch":2,"createdAt":1700000000123,"sendPolicy":"broadcast",)"
    R"("members":[{"deviceId":"kovra-Bob","identityKey":"JUO5L_EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0","role":"member"},)"
    R"({"deviceId":"kovra-Zed","identityKey":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg","role":"owner"},)"
    R"({"deviceId":"kovra-alice","identityKey":"Kay64UG8yvCyLhqU000LxzYeUm0L_hLIl5S8kyKWbdc","role":"member"}],)"
    R"("previousCheckpointHash":"BZjShSc5AfvSY076DNvks9Ea6AnJrTnX4Pm6WbogqYQ","signedBy":"kovra-Zed"})";
constexpr char kGoldenHash[] = "P_bx09FYbzBmy5bTV7ps80LNXbsTuy1ut7RzZl-fKMM";
constexpr char kGoldenSignature[] =
    "DlLU4E_8OF74yzVd2Sgu-I_khA1l4wZNTfooc4-bYdG2kwtHAArGW3ZfnWqBSeXZDp7OcCyEde0szIiP6YvHCQ";
constexpr char kGoldenJson[] =
    R"({"scopeId":"group-\"Q\\/)"
    "\u00e9\u2028"
    R"(\u0001\t","type":"equal_group","epoch":2,"createdAt":1700000000123,"sendPolicy":"broadcast",)"
    R"("members":[{"deviceId":"kovra-Zed","identityKey":"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg",)"
    R"("role":"owner","displayName":"Léa \"Boss\"","platform":"linux"},)"
    R"({"deviceId":"kovra-alice","identityKey":"Kay64UG8yvCyLhqU000LxzYeUm0L_hLIl5S8kyKWbdc","role":"member",)"
    R"("displayName":"Alice","platform":"windows"},)"
    R"({"deviceId":"kovra-Bob","identityKey":"JUO5L_EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0","role":"member"}],)"
    R"("previousCheckpointHash":"BZjShSc5AfvSY076DNvks9Ea6AnJrTnX4Pm6WbogqYQ","signedBy":"kovra-Zed",)"
    R"("signature":"DlLU4E_8OF74yzVd2Sgu-I_khA1l4wZNTfooc4-bYdG2kwtHAArGW3ZfnWqBSeXZDp7OcCyEde0szIiP6YvHCQ",)"
    R"("name":"Team ☕"})";

GroupCheckpointMember member(const char* id, const crypto::Ed25519KeyPair& key, const char* role,
                             std::optional<QString> displayName = {}, std::optional<QString> platform = {}) {
    return GroupCheckpointMember{QString::fromUtf8(id), keyOf(key), QString::fromLatin1(role),
                                 std::move(displayName), std::move(platform)};
}

QString signWith(const crypto::Ed25519KeyPair& key, const GroupCheckpoint& c) {
    return base64UrlNoPadding(crypto::ed25519Sign(key.seed, c.payload().toUtf8()));
}

GroupCheckpoint goldenCheckpoint() {
    GroupCheckpoint c;
    c.scopeId = QStringLiteral("group-\"Q\\/\u00e9\u2028\u0001\t");
    c.type = QStringLiteral("equal_group");
    c.epoch = 2;
    c.createdAt = 1'700'000'000'123;
    c.name = QStringLiteral("Team \u2615");
    c.sendPolicy = QStringLiteral("broadcast");
    c.members = {
        member("kovra-Zed", kZed, "owner", QStringLiteral("L\u00e9a \"Boss\""), QStringLiteral("linux")),
        member("kovra-alice", kAlice, "member", QStringLiteral("Alice"), QStringLiteral("windows")),
        member("kovra-Bob", kBob, "member")};
    c.previousCheckpointHash = QLatin1String(kGoldenPreviousHash);
    c.signedBy = QStringLiteral("kovra-Zed");
    c.signature = signWith(kZed, c);
    return c;
}

TEST(GroupCheckpointGolden, CanonicalTextHashSignatureAndJsonAreFixed) {
    ASSERT_EQ(keyOf(kZed), QLatin1String(kGoldenZedKey));
    ASSERT_EQ(keyOf(kAlice), QLatin1String(kGoldenAliceKey));
    ASSERT_EQ(keyOf(kBob), QLatin1String(kGoldenBobKey));
    const GroupCheckpoint c = goldenCheckpoint();
    EXPECT_EQ(c.payload(), QString::fromUtf8(kGoldenPayload));
    EXPECT_EQ(runTask(c.checkpointHash()), QLatin1String(kGoldenHash));
    EXPECT_EQ(c.signature, QLatin1String(kGoldenSignature));
    EXPECT_EQ(toJsonBytes(c.toJson()), QByteArray(kGoldenJson));
    EXPECT_TRUE(runTask(c.verify(QLatin1String(kGoldenZedKey))));
    EXPECT_FALSE(runTask(c.verify(QLatin1String(kGoldenAliceKey))));

    const GroupCheckpoint parsed = GroupCheckpoint::fromJson(parseJson(QByteArray(kGoldenJson)));
    EXPECT_EQ(parsed, c);
    EXPECT_EQ(runTask(parsed.checkpointHash()), QLatin1String(kGoldenHash));
}

TEST(GroupCheckpointCanonicalText, UnsignedFieldsChangeNeitherTextNorHashNorValidity) {
    const GroupCheckpoint base = goldenCheckpoint();
    using Edit = std::function<void(GroupCheckpoint&)>;
    const std::pair<const char*, Edit> cases[] = {
        {"members reordered", [](GroupCheckpoint& c) { std::reverse(c.members.begin(), c.members.end()); }},
        {"name changed", [](GroupCheckpoint& c) { c.name = QStringLiteral("Other \"name\""); }},
        {"name removed", [](GroupCheckpoint& c) { c.name.reset(); }},
        {"display name changed",
         [](GroupCheckpoint& c) { c.members[1].displayName = QStringLiteral("\u00c5sa"); }},
        {"platform removed", [](GroupCheckpoint& c) { c.members[0].platform.reset(); }},
    };
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        GroupCheckpoint c = base;
        edit(c);
        EXPECT_EQ(c.payload(), base.payload());
        EXPECT_EQ(runTask(c.checkpointHash()), QLatin1String(kGoldenHash));
        EXPECT_TRUE(runTask(c.verify(keyOf(kZed))));
    }
    const GroupCheckpoint resigned = base.copyWith(QStringLiteral("AAAA"));
    EXPECT_EQ(resigned.signature, QStringLiteral("AAAA"));
    EXPECT_EQ(resigned.payload(), base.payload());
    EXPECT_EQ(resigned.copyWith(base.signature), base);
}

TEST(GroupCheckpointCanonicalText, SignedFieldsBreakTheSignature) {
    const GroupCheckpoint base = goldenCheckpoint();
    using Edit = std::function<void(GroupCheckpoint&)>;
    const std::pair<const char*, Edit> cases[] = {
        {"scopeId", [](GroupCheckpoint& c) { c.scopeId += QLatin1Char('x'); }},
        {"type", [](GroupCheckpoint& c) { c.type = QStringLiteral("other"); }},
        {"epoch", [](GroupCheckpoint& c) { c.epoch += 1; }},
        {"createdAt", [](GroupCheckpoint& c) { c.createdAt += 1; }},
        {"sendPolicy", [](GroupCheckpoint& c) { c.sendPolicy = QStringLiteral("open"); }},
        {"a member's role", [](GroupCheckpoint& c) { c.members[2].role = QStringLiteral("owner"); }},
        {"a member's key", [](GroupCheckpoint& c) { c.members[1].identityKey = keyOf(kMallory); }},
        {"a member's id", [](GroupCheckpoint& c) { c.members[1].deviceId = QStringLiteral("kovra-alic"); }},
        {"a member added",
         [](GroupCheckpoint& c) { c.members.append(member("kovra-m", kMallory, "member")); }},
        {"previousCheckpointHash", [](GroupCheckpoint& c) { c.previousCheckpointHash.clear(); }},
        {"signedBy", [](GroupCheckpoint& c) { c.signedBy = QStringLiteral("kovra-alice"); }},
    };
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        GroupCheckpoint c = base;
        edit(c);
        EXPECT_NE(c.payload(), base.payload());
        EXPECT_NE(runTask(c.checkpointHash()), QLatin1String(kGoldenHash));
        EXPECT_FALSE(runTask(c.verify(keyOf(kZed))));
    }
}

TEST(GroupCheckpointCanonicalText, MembersSortByUtf16CodeUnitsAndEpochOneHasAnEmptyHash) {
    GroupCheckpoint c;
    c.scopeId = QStringLiteral("g");
    c.type = QStringLiteral("equal_group");
    c.epoch = 1;
    c.sendPolicy = QStringLiteral("open");
    c.signedBy = QStringLiteral("b");
    // U+FF21 sorts before U+1F600 by code point, after it by UTF-16 code unit
    // (0xFF21 > 0xD83D); a locale-aware sort would put "a" before "B".
    c.members = {member("\uFF21", kZed, "owner"), member("\U0001F600", kAlice, "member"),
                 member("a", kBob, "member"), member("B", kMallory, "member")};
    const QString text = c.payload();
    const auto at = [&](const char* id) {
        return text.indexOf(QStringLiteral("\"deviceId\":\"%1\"").arg(QString::fromUtf8(id)));
    };
    EXPECT_LT(at("B"), at("a"));
    EXPECT_LT(at("a"), at("\U0001F600"));
    EXPECT_LT(at("\U0001F600"), at("\uFF21"));
    EXPECT_TRUE(text.contains(QLatin1String(R"("previousCheckpointHash":"","signedBy":"b"})")));
    EXPECT_TRUE(toJsonBytes(c.toJson()).contains(R"("previousCheckpointHash":"")"));
    EXPECT_FALSE(c.toJson().contains("name"));
}

TEST(GroupCheckpointReader, WronglyTypedMembersAreTypeErrors) {
    const Json valid = goldenCheckpoint().toJson();
    using Edit = std::function<void(Json&)>;
    const std::pair<const char*, Edit> failing[] = {
        {"not an object", [](Json& j) { j = Json::array(); }},
        {"members missing", [](Json& j) { j.erase("members"); }},
        {"members an object", [](Json& j) { j["members"] = Json::object(); }},
        {"member a text", [](Json& j) { j["members"][1] = "kovra-alice"; }},
        {"member deviceId a number", [](Json& j) { j["members"][0]["deviceId"] = 1; }},
        {"member identityKey missing", [](Json& j) { j["members"][0].erase("identityKey"); }},
        {"member role null", [](Json& j) { j["members"][2]["role"] = nullptr; }},
        {"member displayName a number", [](Json& j) { j["members"][0]["displayName"] = 3; }},
        {"member platform a bool", [](Json& j) { j["members"][0]["platform"] = true; }},
        {"scopeId missing", [](Json& j) { j.erase("scopeId"); }},
        {"type a number", [](Json& j) { j["type"] = 1; }},
        {"epoch 2.0", [](Json& j) { j["epoch"] = 2.0; }},
        {"epoch a text", [](Json& j) { j["epoch"] = "2"; }},
        {"createdAt beyond 64 bits", [](Json& j) { j["createdAt"] = std::uint64_t(1) << 63; }},
        {"sendPolicy null", [](Json& j) { j["sendPolicy"] = nullptr; }},
        {"previousCheckpointHash missing", [](Json& j) { j.erase("previousCheckpointHash"); }},
        {"signedBy an array", [](Json& j) { j["signedBy"] = Json::array(); }},
        {"signature missing", [](Json& j) { j.erase("signature"); }},
    };
    for (const auto& [what, edit] : failing) {
        SCOPED_TRACE(what);
        Json j = valid;
        edit(j);
        EXPECT_THROW(GroupCheckpoint::fromJson(j), TypeError);
    }

    using Check = std::function<void(const GroupCheckpoint&)>;
    const std::tuple<const char*, Edit, Check> lenient[] = {
        {"empty texts",
         [](Json& j) {
             j["scopeId"] = "";
             j["signature"] = "";
             j["members"][0]["identityKey"] = "";
         },
         [](const GroupCheckpoint& c) {
             EXPECT_EQ(c.scopeId, QString());
             EXPECT_EQ(c.members[0].identityKey, QString());
         }},
        {"displayName null, platform absent",
         [](Json& j) {
             j["members"][0]["displayName"] = nullptr;
             j["members"][0].erase("platform");
         },
         [](const GroupCheckpoint& c) {
             EXPECT_EQ(c.members[0].displayName, std::nullopt);
             EXPECT_EQ(c.members[0].platform, std::nullopt);
         }},
        {"empty displayName", [](Json& j) { j["members"][1]["displayName"] = ""; },
         [](const GroupCheckpoint& c) { EXPECT_EQ(c.members[1].displayName, QString()); }},
        {"name a number", [](Json& j) { j["name"] = 5; },
         [](const GroupCheckpoint& c) { EXPECT_EQ(c.name, std::nullopt); }},
        {"name empty", [](Json& j) { j["name"] = ""; },
         [](const GroupCheckpoint& c) { EXPECT_EQ(c.name, std::nullopt); }},
        {"no members", [](Json& j) { j["members"] = Json::array(); },
         [](const GroupCheckpoint& c) { EXPECT_TRUE(c.members.isEmpty()); }},
    };
    for (const auto& [what, edit, check] : lenient) {
        SCOPED_TRACE(what);
        Json j = valid;
        edit(j);
        check(GroupCheckpoint::fromJson(j));
    }
}

TEST(StoredGroupCheckpoint, HoldsWhatWritingAndReadingBackWouldGive) {
    // Made from a checkpoint it skips the writing and reading back; what it
    // holds must still be exactly their result.
    using Edit = std::function<void(GroupCheckpoint&)>;
    const std::pair<const char*, Edit> cases[] = {
        {"golden", [](GroupCheckpoint&) {}},
        {"empty name", [](GroupCheckpoint& c) { c.name = QString(); }},
        {"no name", [](GroupCheckpoint& c) { c.name.reset(); }},
        {"empty display name and platform",
         [](GroupCheckpoint& c) {
             c.members[1].displayName = QString();
             c.members[2].platform = QString();
         }},
        {"no members", [](GroupCheckpoint& c) { c.members.clear(); }},
        {"a lone surrogate", [](GroupCheckpoint& c) { c.members[0].displayName = QString(QChar(0xD800)); }},
        {"a lone surrogate in a signed text", [](GroupCheckpoint& c) { c.signedBy += QChar(0xDC00); }},
    };
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        GroupCheckpoint c = goldenCheckpoint();
        edit(c);
        const StoredCheckpoint stored(c);
        EXPECT_EQ(stored.get(), c.toJson());
        EXPECT_EQ(stored.text(), c.toJson().dump());
        EXPECT_EQ(stored.read(), GroupCheckpoint::fromJson(c.toJson()));
        const StoredCheckpoint fromJson(c.toJson());
        EXPECT_EQ(fromJson.read(), stored.read());
        EXPECT_EQ(fromJson, stored);
    }

    // One that cannot be read raises what the reader raises, each time.
    const StoredCheckpoint unreadable(parseJson(R"({"scopeId":"g","epoch":1})"));
    EXPECT_EQ(unreadable.text(), R"({"scopeId":"g","epoch":1})");
    for (int i = 0; i < 2; ++i) {
        try {
            (void)unreadable.read();
            ADD_FAILURE() << "read an unreadable checkpoint";
        } catch (const TypeError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Expected an array: members"));
        }
    }
}

TEST(GroupCheckpointMemberRecord, WriterOmitsEmptyOptionalsAndOwnerIsExact) {
    GroupCheckpointMember m = member("kovra-a", kAlice, "owner", QString(), QStringLiteral("linux"));
    EXPECT_EQ(toJsonBytes(m.toJson()), QByteArray(R"({"deviceId":"kovra-a","identityKey":")") +
                                           kGoldenAliceKey + R"(","role":"owner","platform":"linux"})");
    EXPECT_EQ(GroupCheckpointMember::fromJson(m.toJson()).displayName, std::nullopt);
    EXPECT_TRUE(m.isOwner());
    for (const char* role : {"Owner", "owner ", "member", ""}) {
        m.role = QString::fromLatin1(role);
        EXPECT_FALSE(m.isOwner()) << role;
    }
}

TEST(GroupCheckpointVerify, UndecodableOrWrongLengthValuesGiveFalse) {
    const GroupCheckpoint c = goldenCheckpoint();
    const QString key = keyOf(kZed);
    EXPECT_FALSE(runTask(c.verify(QStringLiteral("not base64!"))));
    EXPECT_FALSE(runTask(c.verify(key.left(key.size() - 1))));  // length 1 mod 4
    EXPECT_FALSE(runTask(c.verify(key.left(40))));              // decodes, but 30 bytes
    EXPECT_FALSE(runTask(c.verify(QString())));
    GroupCheckpoint other = c;
    other.epoch += 1;
    const std::pair<const char*, QString> signatures[] = {
        {"a character outside the alphabet", QString(c.signature).replace(5, 1, QLatin1Char('*'))},
        {"truncated", c.signature.left(80)},
        {"empty", QString()},
        {"another checkpoint's", signWith(kZed, other)},
    };
    for (const auto& [what, sig] : signatures) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(runTask(c.copyWith(sig).verify(key)));
    }
}

// A held checkpoint P at epoch 3: Zed owns, alice and Bob are plain members,
// only owners may send.
GroupCheckpoint heldCheckpoint() {
    GroupCheckpoint p;
    p.scopeId = QStringLiteral("group-1");
    p.type = QStringLiteral("equal_group");
    p.epoch = 3;
    p.createdAt = 1'700'000'000'000;
    p.sendPolicy = QStringLiteral("broadcast");
    p.members = {member("kovra-Zed", kZed, "owner"), member("kovra-alice", kAlice, "member"),
                 member("kovra-Bob", kBob, "member")};
    p.previousCheckpointHash = QLatin1String(kGoldenPreviousHash);
    p.signedBy = QStringLiteral("kovra-Zed");
    p.signature = signWith(kZed, p);
    return p;
}

// The next checkpoint after `p`, chained to it, its members changed by
// `edit` and signed as `signer` with `key`.
GroupCheckpoint next(const GroupCheckpoint& p, const char* signer, const crypto::Ed25519KeyPair& key,
                     const std::function<void(GroupCheckpoint&)>& edit = {}) {
    GroupCheckpoint c = p;
    c.epoch = p.epoch + 1;
    c.createdAt = p.createdAt + 1000;
    c.previousCheckpointHash = runTask(p.checkpointHash());
    c.signedBy = QString::fromUtf8(signer);
    if (edit) {
        edit(c);
    }
    c.signature = signWith(key, c);
    return c;
}

void drop(GroupCheckpoint& c, const char* id) {
    c.members.removeIf([&](const GroupCheckpointMember& m) { return m.deviceId == QLatin1String(id); });
}

TEST(GroupCheckpointAuthenticity, JudgesInvitationsAndRefreshesAgainstTheHeldCheckpoint) {
    const GroupCheckpoint p = heldCheckpoint();
    const auto selfRemoval = [](GroupCheckpoint& c) { drop(c, "kovra-alice"); };
    struct Case {
        const char* what;
        GroupCheckpoint c;
        bool withHeld;
        bool authentic;
    } cases[] = {
        // Nothing held (an invitation): signed by an owner it lists.
        {"owner-signed, nothing held", next(p, "kovra-Zed", kZed), false, true},
        {"the held checkpoint itself", p, true, true},
        {"signed by a listed plain member", next(p, "kovra-alice", kAlice), false, false},
        {"listed owner, signature by another key", next(p, "kovra-Zed", kMallory), false, false},
        {"a self-made group names its own owner",
         next(p, "kovra-M", kMallory,
              [](GroupCheckpoint& c) { c.members = {member("kovra-M", kMallory, "owner")}; }),
         false, true},
        {"signer not listed, nothing held", next(p, "kovra-alice", kAlice, selfRemoval), false, false},
        {"a device id listed twice",
         next(p, "kovra-Zed", kZed,
              [](GroupCheckpoint& c) { c.members.append(member("kovra-Bob", kBob, "owner")); }),
         false, false},
        {"a member with an empty key",
         next(p, "kovra-Zed", kZed, [](GroupCheckpoint& c) { c.members[2].identityKey.clear(); }), false,
         false},
        {"a member with an empty id",
         next(p, "kovra-Zed", kZed, [](GroupCheckpoint& c) { c.members[2].deviceId.clear(); }), false, false},

        // Held: an owner's changes.
        {"owner adds a member",
         next(p, "kovra-Zed", kZed,
              [](GroupCheckpoint& c) {
                  c.members.append(member("kovra-new", kMallory, "member"));
                  c.sendPolicy = QStringLiteral("open");
              }),
         true, true},
        {"owner leaves and promotes alice",
         next(p, "kovra-Zed", kZed,
              [](GroupCheckpoint& c) {
                  drop(c, "kovra-Zed");
                  c.members[0].role = QStringLiteral("owner");
              }),
         true, true},
        {"owner, three epochs ahead",
         next(p, "kovra-Zed", kZed,
              [](GroupCheckpoint& c) {
                  c.epoch += 2;
                  c.previousCheckpointHash = QStringLiteral("unrelated");
              }),
         true, true},
        {"one epoch ahead, not chained",
         next(p, "kovra-Zed", kZed,
              [](GroupCheckpoint& c) { c.previousCheckpointHash = QLatin1String(kGoldenHash); }),
         true, false},
        {"one epoch ahead, empty previous hash",
         next(p, "kovra-Zed", kZed, [](GroupCheckpoint& c) { c.previousCheckpointHash.clear(); }), true,
         false},
        {"held checkpoint of another group",
         next(p, "kovra-Zed", kZed, [](GroupCheckpoint& c) { c.scopeId = QStringLiteral("group-2"); }), true,
         false},

        // Held: takeovers that an invitation check alone would accept.
        {"member promotes itself",
         next(p, "kovra-alice", kAlice,
              [](GroupCheckpoint& c) { c.members[1].role = QStringLiteral("owner"); }),
         true, false},
        {"owner's key swapped",
         next(p, "kovra-Zed", kMallory,
              [](GroupCheckpoint& c) { c.members[0].identityKey = keyOf(kMallory); }),
         true, false},
        {"outsider replaces the group",
         next(p, "kovra-M", kMallory,
              [](GroupCheckpoint& c) { c.members = {member("kovra-M", kMallory, "owner")}; }),
         true, false},

        // Held: a member leaving.
        {"member removes itself", next(p, "kovra-alice", kAlice, selfRemoval), true, true},
        {"member removes itself and opens sending",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  c.sendPolicy = QStringLiteral("open");
              }),
         true, false},
        {"member removes itself and renames the group",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  c.name = QStringLiteral("renamed");
              }),
         true, true},
        {"self-removal promoting Bob",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  c.members[1].role = QStringLiteral("owner");
              }),
         true, false},
        {"self-removal swapping Bob's key",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  c.members[1].identityKey = keyOf(kMallory);
              }),
         true, false},
        {"self-removal adding a member",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  c.members.append(member("kovra-new", kMallory, "member"));
              }),
         true, false},
        {"self-removal dropping Bob too",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  drop(c, "kovra-Bob");
              }),
         true, false},
        {"self-removal signed with another key", next(p, "kovra-alice", kMallory, selfRemoval), true, false},
        {"self-removal by a device not held", next(p, "kovra-M", kMallory), true, false},
        {"self-removal, not chained",
         next(p, "kovra-alice", kAlice,
              [&](GroupCheckpoint& c) {
                  selfRemoval(c);
                  c.previousCheckpointHash = QStringLiteral("x");
              }),
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto held = c.withHeld ? std::optional<GroupCheckpoint>(p) : std::nullopt;
        EXPECT_EQ(runTask(isAuthenticCheckpoint(c.c, held)), c.authentic);
    }
}

TEST(GroupCheckpointAuthenticity, DuplicatesInTheHeldCheckpointCannotHideAnAddedMember) {
    // Bob listed twice in P: by count and by "each kept member found", a
    // plain member's leave could slip in a new device.
    GroupCheckpoint p = heldCheckpoint();
    p.members.append(member("kovra-Bob", kBob, "member"));
    p.signature = signWith(kZed, p);
    const GroupCheckpoint c = next(p, "kovra-alice", kAlice, [](GroupCheckpoint& c) {
        drop(c, "kovra-alice");
        drop(c, "kovra-Bob");
        c.members.append(member("kovra-Bob", kBob, "member"));
        c.members.append(member("kovra-new", kMallory, "member"));
    });
    ASSERT_EQ(c.members.size(), 3);
    EXPECT_FALSE(isSelfRemovalAdvance(p, c.members, QStringLiteral("kovra-alice")));
    EXPECT_FALSE(runTask(isAuthenticCheckpoint(c, p)));
}

TEST(GroupCheckpointRules, OwnershipNeedsTheSameKeyAndSelfRemovalIsExact) {
    const GroupCheckpoint p = heldCheckpoint();
    EXPECT_TRUE(isOwnerIn(p, QStringLiteral("kovra-Zed"), keyOf(kZed)));
    EXPECT_FALSE(isOwnerIn(p, QStringLiteral("kovra-Zed"), keyOf(kMallory)));
    EXPECT_FALSE(isOwnerIn(p, QStringLiteral("kovra-alice"), keyOf(kAlice)));
    EXPECT_FALSE(isOwnerIn(p, QStringLiteral("kovra-none"), keyOf(kZed)));

    const QString alice = QStringLiteral("kovra-alice");
    QList<GroupCheckpointMember> others = {p.members[0], p.members[2]};
    EXPECT_TRUE(isSelfRemovalAdvance(p, others, alice));
    EXPECT_TRUE(isSelfRemovalAdvance(p, {p.members[2], p.members[0]}, alice));  // order is free
    EXPECT_FALSE(isSelfRemovalAdvance(p, p.members, alice));                    // still listed
    EXPECT_FALSE(isSelfRemovalAdvance(p, {p.members[0]}, alice));
    others[1].displayName = QStringLiteral("Bobby");  // unsigned: still exact
    EXPECT_TRUE(isSelfRemovalAdvance(p, others, alice));
    EXPECT_EQ(duplicateDeviceId({p.members[0], p.members[1], p.members[0]}), QStringLiteral("kovra-Zed"));
    EXPECT_EQ(duplicateDeviceId(p.members), std::nullopt);
}

}  // namespace
