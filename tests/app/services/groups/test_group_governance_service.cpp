#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "build_constants.h"
#include "fake_clock.h"
#include "fake_secure_key_store.h"
#include "models/group_checkpoint.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/groups/group_governance_service.h"
#include "services/device/identity_service.h"
#include "utilities/logging.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "test_bytes.h"
#include "utilities/json_parse.h"

using namespace kovra;
using kovra::test::FakeClock;
using kovra::test::FakeSecureKeyStore;
using kovra::test::counting;
using kovra::test::runTask;

namespace {

const crypto::Ed25519KeyPair kSelf = crypto::ed25519FromSeed(counting(0, 32));
const crypto::Ed25519KeyPair kOwner = crypto::ed25519FromSeed(counting(32, 32));
const crypto::Ed25519KeyPair kOther = crypto::ed25519FromSeed(counting(64, 32));
const crypto::Ed25519KeyPair kStranger = crypto::ed25519FromSeed(counting(96, 32));
const QString kSelfId = QStringLiteral("kovra-self");

QString keyOf(const crypto::Ed25519KeyPair& pair) {
    return base64UrlNoPadding(pair.publicKey);
}

GroupCheckpointMember member(const QString& id, const crypto::Ed25519KeyPair& key, const char* role) {
    return GroupCheckpointMember{id, keyOf(key), QString::fromLatin1(role), QStringLiteral("n-") + id, {}};
}

class GroupGovernanceServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace identity_keys;
        auto& e = store->entries();
        e[QLatin1String(kDeviceId)] = kSelfId;
        e[QLatin1String(kIdentityPublicKey)] = keyOf(kSelf);
        e[QLatin1String(kIdentityPrivateKey)] = base64UrlNoPadding(kSelf.seed);
        identity = runTask(IdentityService::load(store, clock));
        ASSERT_EQ(identity->identityPublicKey(), keyOf(kSelf));
        pauseLogRecording();  // empties the ring for this case
        resumeLogRecording();
    }

    // Epoch 3 of group-1 made by another owner, with this device as `selfRole`.
    GroupCheckpoint previousWithSelfAs(const char* selfRole, const QString& selfKey = keyOf(kSelf)) {
        GroupCheckpoint p;
        p.scopeId = QStringLiteral("group-1");
        p.type = QStringLiteral("equal_group");
        p.epoch = 3;
        p.createdAt = 1'600'000'000'000;
        p.name = QStringLiteral("Team");
        p.sendPolicy = QStringLiteral("broadcast");
        GroupCheckpointMember self = member(kSelfId, kSelf, selfRole);
        self.identityKey = selfKey;
        p.members = {member(QStringLiteral("kovra-owner"), kOwner, "owner"), self,
                     member(QStringLiteral("kovra-other"), kOther, "member")};
        p.previousCheckpointHash = QStringLiteral("h2");
        p.signedBy = QStringLiteral("kovra-owner");
        p.signature = base64UrlNoPadding(crypto::ed25519Sign(kOwner.seed, p.payload().toUtf8()));
        return p;
    }

    FakeClock clock{1'700'000'000'000};
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    std::unique_ptr<IdentityService> identity;
};

QString governanceError(const std::function<void()>& f) {
    try {
        f();
    } catch (const GroupGovernanceException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

TEST_F(GroupGovernanceServiceTest, CreateEqualGroupPutsThisDeviceFirstAsOwnerOnceAndSigns) {
    GroupGovernanceService service(*identity, clock);
    const GroupCheckpointMember alice = member(QStringLiteral("kovra-alice"), kOwner, "member");
    const GroupCheckpointMember bob = member(QStringLiteral("kovra-bob"), kOther, "owner");
    // The given list already holds this device, under another key and role.
    const QList<GroupCheckpointMember> given = {bob, member(kSelfId, kStranger, "member"), alice};
    const GroupCheckpoint c =
        runTask(service.createEqualGroup(given, QStringLiteral("Team \"A\""), QStringLiteral("L\u00e9a"),
                                         QStringLiteral("group-1"), GroupSendPolicy::broadcast));

    ASSERT_EQ(c.members.size(), 3);
    EXPECT_EQ(c.members[0],
              (GroupCheckpointMember{kSelfId, keyOf(kSelf), QStringLiteral("owner"),
                                     QStringLiteral("L\u00e9a"), QString::fromUtf8(build::kPlatform)}));
    EXPECT_EQ(c.members[1], bob);
    EXPECT_EQ(c.members[2], alice);
    EXPECT_EQ(c.scopeId, QStringLiteral("group-1"));
    EXPECT_EQ(c.type, QStringLiteral("equal_group"));
    EXPECT_EQ(c.epoch, 1);
    EXPECT_EQ(c.createdAt, clock.nowMs());
    EXPECT_EQ(c.name, QStringLiteral("Team \"A\""));
    EXPECT_EQ(c.sendPolicy, QStringLiteral("broadcast"));
    EXPECT_EQ(c.previousCheckpointHash, QString());
    EXPECT_EQ(c.signedBy, kSelfId);
    EXPECT_TRUE(runTask(c.verify(keyOf(kSelf))));
    EXPECT_TRUE(runTask(isAuthenticCheckpoint(c, std::nullopt)));
    EXPECT_TRUE(toJsonBytes(c.toJson()).contains(R"("previousCheckpointHash":"")"));
    EXPECT_TRUE(
        concatLogs(dumpLogs())
            .contains(QStringLiteral("GroupGovernanceService: createEqualGroup: scopeId=group-1 members=3 "
                                     "ownerDisplayName=L\u00e9a name=Team \"A\" sendPolicy=broadcast")));

    // No name and no display name: neither is written.
    const GroupCheckpoint bare = runTask(
        service.createEqualGroup({}, QString(), QString(), QStringLiteral("group-2"), GroupSendPolicy::open));
    EXPECT_EQ(bare.name, std::nullopt);
    EXPECT_EQ(bare.members.size(), 1);
    EXPECT_FALSE(bare.toJson().contains("name"));
    EXPECT_FALSE(bare.members[0].toJson().contains("displayName"));
    EXPECT_EQ(bare.sendPolicy, QStringLiteral("open"));

    EXPECT_EQ(
        governanceError([&] {
            runTask(service.createEqualGroup({alice, bob, alice}, QString(), QString(),
                                             QStringLiteral("group-3"), GroupSendPolicy::open));
        }),
        QStringLiteral("GroupGovernanceException: device kovra-alice is listed more than once in group-3"));
}

TEST_F(GroupGovernanceServiceTest, AdvanceSignsOnlyChangesPeersAccept) {
    GroupGovernanceService service(*identity, clock);
    const QString notOwner =
        QStringLiteral("GroupGovernanceException: device kovra-self is not an owner of group-1");
    const GroupCheckpointMember owner = member(QStringLiteral("kovra-owner"), kOwner, "owner");
    const GroupCheckpointMember other = member(QStringLiteral("kovra-other"), kOther, "member");
    const GroupCheckpointMember self = member(kSelfId, kSelf, "member");
    const GroupCheckpointMember selfOwner = member(kSelfId, kSelf, "owner");
    const GroupCheckpointMember added = member(QStringLiteral("kovra-new"), kStranger, "member");
    GroupCheckpointMember otherPromoted = other;
    otherPromoted.role = QStringLiteral("owner");
    GroupCheckpointMember otherRekeyed = other;
    otherRekeyed.identityKey = keyOf(kStranger);

    struct Case {
        const char* what;
        GroupCheckpoint previous;
        QList<GroupCheckpointMember> members;
        GroupSendPolicy policy;
        QString error;           // empty: signed
        const char* sendPolicy;  // of the result
    } cases[] = {
        {"owner adds a member",
         previousWithSelfAs("owner"),
         {owner, selfOwner, other, added},
         GroupSendPolicy::open,
         {},
         "open"},
        {"owner leaves and promotes",
         previousWithSelfAs("owner"),
         {owner, otherPromoted},
         GroupSendPolicy::open,
         {},
         "open"},
        {"owner lists a device twice",
         previousWithSelfAs("owner"),
         {owner, other, other},
         GroupSendPolicy::open,
         QStringLiteral("GroupGovernanceException: device kovra-other is listed more than once in group-1"),
         ""},
        {"member leaves, asking to open sending",
         previousWithSelfAs("member"),
         {other, owner},
         GroupSendPolicy::open,
         {},
         "broadcast"},
        {"member leaves and promotes another",
         previousWithSelfAs("member"),
         {owner, otherPromoted},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        {"member leaves and rekeys another",
         previousWithSelfAs("member"),
         {owner, otherRekeyed},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        {"member leaves and adds a device",
         previousWithSelfAs("member"),
         {owner, other, added},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        {"member leaves and drops another",
         previousWithSelfAs("member"),
         {owner},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        {"member stays and adds a device",
         previousWithSelfAs("member"),
         {owner, self, other, added},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        {"member 'leaves' listing another twice",
         previousWithSelfAs("member"),
         {owner, other, other},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        // This device's entry carries a key it no longer holds: peers would
        // check the signature against that key.
        {"owner by id under an old key",
         previousWithSelfAs("owner", keyOf(kStranger)),
         {owner, other, added},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
        {"member by id under an old key leaves",
         previousWithSelfAs("member", keyOf(kStranger)),
         {owner, other},
         GroupSendPolicy::broadcast,
         notOwner,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(governanceError([&] {
                          runTask(service.advance(c.members, QStringLiteral("Team"), c.previous, c.policy));
                      }),
                      c.error);
            continue;
        }
        const GroupCheckpoint next =
            runTask(service.advance(c.members, QStringLiteral("Renamed"), c.previous, c.policy));
        EXPECT_EQ(next.scopeId, c.previous.scopeId);
        EXPECT_EQ(next.type, c.previous.type);
        EXPECT_EQ(next.epoch, 4);
        EXPECT_EQ(next.createdAt, clock.nowMs());
        EXPECT_EQ(next.name, QStringLiteral("Renamed"));
        EXPECT_EQ(next.sendPolicy, QLatin1String(c.sendPolicy));
        EXPECT_EQ(next.members, c.members);  // unchanged: this device is not added
        EXPECT_EQ(next.previousCheckpointHash, runTask(c.previous.checkpointHash()));
        EXPECT_EQ(next.signedBy, kSelfId);
        EXPECT_TRUE(runTask(next.verify(keyOf(kSelf))));
        EXPECT_TRUE(runTask(isAuthenticCheckpoint(next, c.previous)));
    }
}

TEST_F(GroupGovernanceServiceTest, AMemberLeavingIsSignedByADeviceOutsideTheResult) {
    GroupGovernanceService service(*identity, clock);
    const GroupCheckpoint p = previousWithSelfAs("member");
    const GroupCheckpoint left = runTask(
        service.advance({p.members[0], p.members[2]}, QStringLiteral("Team"), p, GroupSendPolicy::broadcast));
    EXPECT_EQ(firstCheckpointMember(left.members, kSelfId), nullptr);
    EXPECT_EQ(left.signedBy, kSelfId);
    EXPECT_TRUE(runTask(isAuthenticCheckpoint(left, p)));
    EXPECT_FALSE(runTask(isAuthenticCheckpoint(left, std::nullopt)));
    const QString logs = concatLogs(dumpLogs());
    EXPECT_TRUE(
        logs.contains(QStringLiteral("GroupGovernanceService: advance: scopeId=group-1 epoch=3 members=2 "
                                     "name=Team sendPolicy=broadcast")));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("GroupGovernanceService: _isSelfRemovalAdvance: scopeId=group-1")));

    // A peer's %-markers in the scope id reach the log as they are.
    GroupCheckpoint odd = previousWithSelfAs("owner");
    odd.scopeId = QStringLiteral("g-%1%2");
    runTask(service.advance(odd.members, QStringLiteral("%3"), odd, GroupSendPolicy::open));
    EXPECT_TRUE(
        concatLogs(dumpLogs())
            .contains(QStringLiteral("advance: scopeId=g-%1%2 epoch=3 members=3 name=%3 sendPolicy=open")));
}

TEST_F(GroupGovernanceServiceTest, AnExhaustedEpochIsRefusedRatherThanWrapped) {
    GroupGovernanceService service(*identity, clock);
    GroupCheckpoint p = previousWithSelfAs("owner");
    p.epoch = std::numeric_limits<qint64>::max();
    EXPECT_EQ(governanceError([&] { runTask(service.advance(p.members, {}, p, GroupSendPolicy::open)); }),
              QStringLiteral("GroupGovernanceException: epoch of group-1 is exhausted"));
    try {
        runTask(service.advance({}, {}, previousWithSelfAs("member"), GroupSendPolicy::open));
        FAIL() << "advanced";
    } catch (const GroupGovernanceException& e) {
        EXPECT_EQ(e.reason(), QStringLiteral("device kovra-self is not an owner of group-1"));
    }
}

}  // namespace
