// Membership changes made on this device (Alice), against the cloud stand-in
// with real identities: what the screen's list and store hold afterwards,
// what the cloud stores, who is invited and who hears of it, and in which
// order the background steps reach the cloud.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QMutex>
#include <QNetworkRequest>
#include <QWebSocket>
#include <functional>
#include <memory>

#include "console_capture.h"
#include "../services/groups/group_test_peer.h"
#include "build_constants.h"
#include "cloud_emulator/cloud_emulator.h"
#include "fake_preferences_store.h"
#include "flows/group_membership_ops.h"
#include "l10n/app_localizations.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/json_parse.h"

using namespace kovra;
using test::GroupPeer;
using test::ConsoleCapture;
using test::runTask;
using test::waitUntil;

namespace {

// QCoro moves from a named value it returns: the fakes answer copies, so
// the same answer can be given again.
template <typename T>
T copyOf(const T& value) {
    return value;
}

class FakeDialogs final : public GroupDialogs {
public:
    QCoro::Task<std::optional<NewGroupAnswer>> askNewGroup() override { co_return copyOf(newGroup); }
    QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> askAddMembers(QSet<QString> excluded) override {
        excludedIds = excluded;
        co_return copyOf(addMembers);
    }
    QCoro::Task<std::optional<GroupDestination>> askEditGroup(GroupDestination group,
                                                              bool canManage) override {
        editCanManage = canManage;
        if (!edit) {
            co_return std::nullopt;
        }
        co_return group.copyWith(std::nullopt, std::nullopt, edit->name, edit->sendPolicy);
    }
    QCoro::Task<std::optional<QString>> askRemoveDevice(QString memberName) override {
        asked.append(QStringLiteral("remove ") + memberName);
        co_return copyOf(reason);
    }
    QCoro::Task<std::optional<QString>> askLeaveGroup(QString groupName) override {
        asked.append(QStringLiteral("leave ") + groupName);
        co_return copyOf(reason);
    }
    QCoro::Task<std::optional<bool>> askDeleteGroup(QString groupName) override {
        asked.append(QStringLiteral("delete ") + groupName);
        co_return copyOf(deleteAnswer);
    }
    QCoro::Task<std::optional<QString>> askGroupMessage(QString groupName) override {
        asked.append(QStringLiteral("message ") + groupName);
        co_return copyOf(message);
    }
    QCoro::Task<std::optional<GroupDestination>> askChooseGroup(QList<GroupDestination>, QString,
                                                                QHash<QString, bool>) override {
        co_return std::nullopt;
    }

    std::optional<NewGroupAnswer> newGroup;
    std::optional<QList<DeviceMemberCandidate>> addMembers;
    std::optional<NewGroupAnswer> edit;
    std::optional<QString> reason;
    std::optional<bool> deleteAnswer;
    std::optional<QString> message;
    QSet<QString> excludedIds;
    std::optional<bool> editCanManage;
    QStringList asked;
};

// The screen's side: the list, the selection and the snack bars.
class FakeHost final : public GroupOpsHost {
public:
    bool mounted() const override { return isMounted; }
    QList<GroupDestination> groups() const override { return list; }
    void setGroups(QList<GroupDestination> groups) override { list = std::move(groups); }
    std::optional<QString> selectedGroupId() const override { return selected; }
    void setSelectedGroupId(std::optional<QString> groupId) override { selected = std::move(groupId); }
    void selectedGroupRemoved() override { ++selectedRemovals; }
    void showSnackBar(const QString& title, const std::optional<QString>& line) override {
        snacks.append(title + QStringLiteral(" | ") + line.value_or(QString()));
    }
    std::shared_ptr<const AppLocalizations> catalogue() const override {
        return lookupAppLocalizations(Locale(QStringLiteral("en")));
    }
    QCoro::Task<std::optional<GroupOpsServices>> ensureServices(bool) override { co_return copyOf(services); }
    void refreshPrekeyAvailability(QList<GroupMember> members) override { prekeyRefreshes.append(members); }

    GroupDestination only() const { return list.value(0); }

    bool isMounted = true;
    QList<GroupDestination> list;
    std::optional<QString> selected;
    int selectedRemovals = 0;
    QStringList snacks;
    std::optional<GroupOpsServices> services;
    QList<QList<GroupMember>> prekeyRefreshes;
};


// A device's events socket: the wake-ups the cloud pushes to it.
class EventsListener {
public:
    bool open(quint16 port, const GroupPeer& peer) {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { frames.append(parseJson(text.toUtf8())); });
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/devices/%2/events").arg(port).arg(peer.id())));
        request.setRawHeader("x-kovra-actor", peer.envelope().actorHeader().toUtf8());
        _socket.open(request);
        return waitUntil([&] { return _socket.state() == QAbstractSocket::ConnectedState; });
    }
    // The body of the first wake-up of that type about that group.
    std::optional<QString> bodyOf(const char* messageType, const QString& groupName) const {
        for (const Json& f : frames) {
            if (f.value("messageType", std::string()) == messageType &&
                QString::fromStdString(f.value("title", std::string())) == groupName) {
                return QString::fromStdString(f.value("body", std::string()));
            }
        }
        return std::nullopt;
    }
    bool waitFor(const char* messageType, const QString& groupName) const {
        return waitUntil([&] { return bodyOf(messageType, groupName).has_value(); });
    }

    QList<Json> frames;

private:
    QWebSocket _socket;
};

DeviceMemberCandidate candidate(const GroupPeer& peer) {
    return DeviceMemberCandidate{peer.id(), peer.name, QStringLiteral("linux"),
                                 peer.identity->identityPublicKey(), QStringLiteral("Cloud favorite")};
}

class GroupOpsAgainstStandIn : public ::testing::Test {
protected:
    GroupOpsAgainstStandIn() {
        EXPECT_TRUE(cloud.isListening());
        for (GroupPeer* p : {alice.get(), bob.get(), carol.get()}) {
            runTask(api->registerDevice(p->actor()));
        }
        for (GroupPeer* p : {bob.get(), carol.get()}) {
            runTask(api->publishPrekey(p->actor(), runTask(p->identity->currentSignedPrekey())));
        }
        screen.services =
            GroupOpsServices{alice->identity.get(), api.get(), alice->actor(), alice->name, api.get()};
    }

    emu::CloudEmulator& emulator() { return cloud.emulator(); }
    QList<GroupDestination> stored() { return runTask(store.load()); }
    qint64 cloudEpoch(const QString& groupId) {
        const std::optional<GroupCheckpoint> c = emulator().checkpoint(groupId);
        return c ? c->epoch : 0;
    }
    static qint64 localEpoch(const GroupDestination& g) {
        return g.checkpoint ? GroupCheckpoint::fromJson(*g.checkpoint).epoch : 0;
    }
    int invitesTo(const GroupPeer& peer) {
        int n = 0;
        for (const MailboxMessage& m : emulator().mailbox(peer.id())) {
            n += m.type == QLatin1String(kGroupInviteMessageType) ? 1 : 0;
        }
        return n;
    }
    // Served requests of a route, in the order they were answered.
    QList<int> positionsOf(const char* route) {
        QList<int> out;
        const QList<emu::RequestLogEntry> log = emulator().requestLog();
        for (int i = 0; i < log.size(); ++i) {
            if (log[i].route == QLatin1String(route)) {
                out.append(i);
            }
        }
        return out;
    }
    QList<int> statusesOf(const char* route) {
        QList<int> out;
        for (const emu::RequestLogEntry& e : emulator().requestLog()) {
            if (e.route == QLatin1String(route)) {
                out.append(e.status);
            }
        }
        return out;
    }
    void holdAnswers(const char* method, const char* path, int ms) {
        emu::FaultRule hold;
        hold.method = method;
        hold.path = QString::fromLatin1(path);
        hold.action = emu::FaultAction::delayHead;
        hold.delayMs = ms;
        hold.times = 1;
        emulator().addFault(hold);
    }
    void refuse(const char* method, const char* path, int status) {
        emu::FaultRule fail;
        fail.method = method;
        fail.path = QString::fromLatin1(path);
        fail.status = status;
        fail.times = 1;
        emulator().addFault(fail);
    }

    bool waitForBaseRequest(const QString& groupId) {
        return waitUntil([&] {
            return log.logged(QStringLiteral("CloudApiService: getGroupCheckpoint: scopeId=") + groupId);
        });
    }

    // A group of Alice's, stored locally only.
    GroupDestination createGroup(const QString& name) {
        dialogs.newGroup = NewGroupAnswer{name, GroupSendPolicy::open};
        runTask(ops.showNewGroupDialog());
        return screen.list.last();
    }
    // Alice's group with these devices added and its checkpoint stored.
    GroupDestination publishedGroup(const QString& name, QList<GroupPeer*> members) {
        const GroupDestination created = createGroup(name);
        QList<DeviceMemberCandidate> chosen;
        for (GroupPeer* p : members) {
            chosen.append(candidate(*p));
        }
        dialogs.addMembers = chosen;
        runTask(ops.showAddMemberDialog(created));
        EXPECT_TRUE(waitUntil([&] { return localEpoch(groupById(created.id)) == 1; }));
        return groupById(created.id);
    }
    GroupDestination groupById(const QString& id) const {
        for (const GroupDestination& g : screen.list) {
            if (g.id == id) {
                return g;
            }
        }
        return {};
    }
    static std::optional<GroupMember> memberOf(const GroupDestination& g, const GroupPeer& peer) {
        for (const GroupMember& m : g.members) {
            if (m.deviceId == peer.id()) {
                return m;
            }
        }
        return std::nullopt;
    }

    emu::CloudEmulatorThread cloud;
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(cloud.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice")),
                               bob = GroupPeer::load(QStringLiteral("Bob")),
                               carol = GroupPeer::load(QStringLiteral("Carol"));
    test::FakePreferencesStore prefs;
    GroupDestinationStore store{{}, {}, &prefs};
    FakeHost screen;
    FakeDialogs dialogs;
    test::LogCapture log;
    GroupMembershipOps ops{screen, dialogs, store};
};

}  // namespace

TEST_F(GroupOpsAgainstStandIn, ANewGroupStaysLocalAndEachAddPublishesInvitingOnlyTheAdded) {
    const GroupDestination created = createGroup(QStringLiteral("Family"));
    ASSERT_EQ(created.members.size(), 1);
    EXPECT_EQ(created.members[0].deviceId, alice->id());
    EXPECT_EQ(created.members[0].role, GroupMemberRole::owner);
    EXPECT_FALSE(created.checkpoint);
    EXPECT_FALSE(screen.selected);
    EXPECT_EQ(stored(), screen.list);
    EXPECT_TRUE(positionsOf("GET /v1/groups/{scopeId}/checkpoint").isEmpty());
    EXPECT_TRUE(positionsOf("PUT /v1/groups/{scopeId}/checkpoint").isEmpty());

    dialogs.addMembers = QList<DeviceMemberCandidate>{candidate(*bob)};
    runTask(ops.showAddMemberDialog(created));
    EXPECT_EQ(dialogs.excludedIds, QSet<QString>{alice->id()});
    EXPECT_EQ(screen.selected, created.id);
    ASSERT_TRUE(waitUntil([&] { return localEpoch(screen.only()) == 1; }));
    const GroupCheckpoint first = *emulator().checkpoint(created.id);
    EXPECT_EQ(first.epoch, 1);
    EXPECT_EQ(first.members, (QList<GroupCheckpointMember>{
                                 {alice->id(), alice->identity->identityPublicKey(), "owner", "Alice",
                                  QString::fromUtf8(build::kPlatform)},
                                 {bob->id(), bob->identity->identityPublicKey(), "member", "Bob", "linux"}}));
    EXPECT_EQ(GroupCheckpoint::fromJson(*screen.only().checkpoint), first);
    EXPECT_EQ(invitesTo(*bob), 1);
    ASSERT_TRUE(waitUntil([&] { return !statusesOf("POST /v1/groups/membership-notifications").isEmpty(); }));
    EXPECT_EQ(statusesOf("POST /v1/groups/membership-notifications"), QList<int>{200});

    dialogs.addMembers = QList<DeviceMemberCandidate>{candidate(*carol)};
    runTask(ops.showAddMemberDialog(screen.only()));
    EXPECT_EQ(dialogs.excludedIds, (QSet<QString>{alice->id(), bob->id()}));
    ASSERT_TRUE(waitUntil([&] { return localEpoch(screen.only()) == 2; }));
    EXPECT_EQ(cloudEpoch(created.id), 2);
    EXPECT_EQ(invitesTo(*bob), 1);
    EXPECT_EQ(invitesTo(*carol), 1);
    EXPECT_EQ(screen.only().members.size(), 3);
    EXPECT_EQ(stored(), screen.list);
    EXPECT_EQ(screen.prekeyRefreshes.last(), screen.only().members);
}

TEST_F(GroupOpsAgainstStandIn, TheNoticeOfAnAddGoesOutOnlyOnceItsCheckpointIsStored) {
    const GroupDestination created = createGroup(QStringLiteral("Family"));
    holdAnswers("PUT", "/v1/groups/*/checkpoint", 400);
    dialogs.addMembers = QList<DeviceMemberCandidate>{candidate(*bob), candidate(*carol)};
    runTask(ops.showAddMemberDialog(created));
    ASSERT_TRUE(
        waitUntil([&] { return positionsOf("POST /v1/groups/membership-notifications").size() == 2; }));
    const QList<int> puts = positionsOf("PUT /v1/groups/{scopeId}/checkpoint");
    ASSERT_EQ(puts.size(), 1);
    for (int notice : positionsOf("POST /v1/groups/membership-notifications")) {
        EXPECT_GT(notice, puts[0]);
    }
    EXPECT_EQ(statusesOf("POST /v1/groups/membership-notifications"), (QList<int>{200, 200}));
}

TEST_F(GroupOpsAgainstStandIn, RemovingPublishesTheNextEpochAndSendsTheTrimmedReasonOrNone) {
    EventsListener bobsEvents;
    ASSERT_TRUE(bobsEvents.open(cloud.port(), *bob));
    struct Case {
        const char* group;
        const char* reason;
        const char* notice;
    };
    for (const Case& c : {Case{"Moved", "  moved away \n", "Bob left the group: moved away"},
                          Case{"Quiet", "   ", "Bob left the group"}}) {
        const GroupDestination group = publishedGroup(QString::fromLatin1(c.group), {bob.get(), carol.get()});
        dialogs.reason = QString::fromLatin1(c.reason);
        runTask(ops.removeDeviceFromGroup(group, *memberOf(group, *bob)));
        EXPECT_EQ(dialogs.asked.last(), QStringLiteral("remove Bob")) << c.group;
        EXPECT_FALSE(memberOf(groupById(group.id), *bob)) << c.group;
        ASSERT_TRUE(bobsEvents.waitFor("group.membership.removed", group.name)) << c.group;
        EXPECT_EQ(bobsEvents.bodyOf("group.membership.removed", group.name), QString::fromLatin1(c.notice));
        const GroupCheckpoint after = *emulator().checkpoint(group.id);
        EXPECT_EQ(after.epoch, 2) << c.group;
        EXPECT_FALSE(firstCheckpointMember(after.members, bob->id())) << c.group;
        EXPECT_TRUE(firstCheckpointMember(after.members, carol->id())) << c.group;
    }
}

TEST_F(GroupOpsAgainstStandIn, LeavingDropsTheGroupAtOnceAndItsPublishSelectsNothing) {
    // Bob's group, which Alice joined.
    const GroupCheckpoint c = runTask(
        GroupGovernanceService(*bob->identity)
            .createEqualGroup({alice->entry("member"), carol->entry("member")}, QStringLiteral("Club"),
                              bob->name, QStringLiteral("group-club"), GroupSendPolicy::open));
    runTask(GroupInviteService(*api, *bob->identity)
                .publishAndInvite(bob->envelope(), c, QDateTime::currentMSecsSinceEpoch() + 60000,
                                  QStringLiteral("Club")));
    screen.list = {store.groupFromCheckpoint(c, alice->id(), alice->name, QStringLiteral("Club"))};
    store.save(screen.list);
    screen.selected = c.scopeId;
    EventsListener bobsEvents;
    ASSERT_TRUE(bobsEvents.open(cloud.port(), *bob));

    holdAnswers("PUT", "/v1/groups/*/checkpoint", 300);
    dialogs.reason = QStringLiteral(" bye ");
    runTask(ops.leaveGroup(screen.list[0]));
    EXPECT_EQ(dialogs.asked, QStringList{QStringLiteral("leave Club")});
    EXPECT_TRUE(screen.list.isEmpty());
    EXPECT_FALSE(screen.selected);
    EXPECT_TRUE(stored().isEmpty());

    ASSERT_TRUE(bobsEvents.waitFor("group.membership.removed", QStringLiteral("Club")));
    EXPECT_EQ(bobsEvents.bodyOf("group.membership.removed", QStringLiteral("Club")),
              QStringLiteral("Alice left the group: bye"));
    const GroupCheckpoint after = *emulator().checkpoint(c.scopeId);
    EXPECT_EQ(after.epoch, 2);
    EXPECT_EQ(after.signedBy, alice->id());
    EXPECT_FALSE(firstCheckpointMember(after.members, alice->id()));
    EXPECT_TRUE(screen.list.isEmpty());
    EXPECT_FALSE(screen.selected);
    EXPECT_EQ(screen.selectedRemovals, 0);
    EXPECT_TRUE(screen.snacks.isEmpty());
}

TEST_F(GroupOpsAgainstStandIn, DeletingRemovesTheGroupUnlessTheCloudFailsOtherwiseThanNotFound) {
    ConsoleCapture console;
    struct Case {
        const char* what;
        bool publish;
        int failure;  // 0: none
        bool removed;
    };
    for (const Case& c : {Case{"published", true, 0, true}, Case{"never published (404)", false, 0, true},
                          Case{"server error", true, 500, false}}) {
        const QString name = QString::fromLatin1(c.what);
        const GroupDestination group = c.publish ? publishedGroup(name, {bob.get()}) : createGroup(name);
        screen.selected = group.id;
        const int removalsBefore = screen.selectedRemovals;
        screen.snacks.clear();
        if (c.failure) {
            refuse("DELETE", "/v1/groups/*/checkpoint", c.failure);
        }
        dialogs.deleteAnswer = true;
        runTask(ops.deleteGroup(group));
        EXPECT_EQ(dialogs.asked.last(), QStringLiteral("delete ") + name);
        EXPECT_EQ(groupById(group.id).id.isEmpty(), c.removed) << c.what;
        EXPECT_EQ(stored(), screen.list) << c.what;
        EXPECT_EQ(screen.selected.has_value(), !c.removed) << c.what;
        EXPECT_EQ(screen.selectedRemovals - removalsBefore, c.removed ? 1 : 0) << c.what;
        if (c.removed) {
            EXPECT_TRUE(screen.snacks.isEmpty()) << c.what;
            EXPECT_EQ(cloudEpoch(group.id), 0) << c.what;
        } else {
            ASSERT_EQ(screen.snacks.size(), 1) << c.what;
            EXPECT_TRUE(screen.snacks[0].startsWith(QStringLiteral("Could not delete group | "))) << c.what;
            EXPECT_EQ(cloudEpoch(group.id), 1) << c.what;
        }
    }
    EXPECT_TRUE(console.printed(QStringLiteral("Group checkpoint already missing for ")));

    // A plain member may not delete, and is not asked.
    screen.list = {store.groupFromCheckpoint(
        runTask(GroupGovernanceService(*bob->identity)
                    .createEqualGroup({alice->entry("member")}, QStringLiteral("Bobs"), bob->name,
                                      QStringLiteral("group-bobs"), GroupSendPolicy::open)),
        alice->id(), alice->name, QStringLiteral("Bobs"))};
    screen.snacks.clear();
    dialogs.asked.clear();
    runTask(ops.deleteGroup(screen.list[0]));
    EXPECT_EQ(screen.snacks,
              QStringList{QStringLiteral("Kovra | Only the group owner can delete this group.")});
    EXPECT_TRUE(dialogs.asked.isEmpty());
    EXPECT_EQ(screen.list.size(), 1);
}

TEST_F(GroupOpsAgainstStandIn, AMessageReachesTheMembersOnceTrimmedAndNothingGoesWithoutTextOrDevices) {
    EventsListener bobsEvents;
    ASSERT_TRUE(bobsEvents.open(cloud.port(), *bob));
    const GroupDestination family = publishedGroup(QStringLiteral("Family"), {bob.get()});
    GroupDestination unpublished = GroupDestination::equalGroup(
        1, QStringLiteral("group-unpublished"), QStringLiteral("Draft"), GroupSendPolicy::open,
        QList<GroupMember>{store.newDeviceMember(bob->id(), bob->identity->identityPublicKey(), bob->name,
                                                 QStringLiteral("linux"))});
    GroupDestination withoutDevices = GroupDestination::equalGroup(
        2, QStringLiteral("group-synthetic"), QStringLiteral("Synthetic"), GroupSendPolicy::open);
    struct Case {
        const char* what;
        GroupDestination group;
        const char* text;
        QStringList snacks;
        int sent;  // message requests served
    };
    const QList<Case> cases = {
        {"trimmed", family, "  hello \n", {QStringLiteral("Kovra | Message sent to Family.")}, 1},
        {"blank text", family, " \t ", {}, 0},
        {"no device ids", withoutDevices, "hello", {}, 0},
        {"refused by the cloud", unpublished, "hello", {QStringLiteral("Could not send message | ")}, 1},
    };
    for (const Case& c : cases) {
        emulator().clearRequestLog();
        log.clear();
        screen.snacks.clear();
        dialogs.message = QString::fromLatin1(c.text);
        runTask(ops.sendGroupMessage(c.group));
        EXPECT_EQ(dialogs.asked.last(), QStringLiteral("message ") + c.group.name) << c.what;
        EXPECT_EQ(positionsOf("POST /v1/groups/messages").size(), c.sent) << c.what;
        ASSERT_EQ(screen.snacks.size(), c.snacks.size()) << c.what;
        for (int i = 0; i < c.snacks.size(); ++i) {
            EXPECT_TRUE(screen.snacks[i].startsWith(c.snacks[i])) << c.what << screen.snacks[i].toStdString();
        }
        EXPECT_EQ(log.logged(QStringLiteral("GroupsScreen: _sendGroupMessage failed: ")),
                  c.snacks.value(0).startsWith(QStringLiteral("Could not")))
            << c.what;
    }
    ASSERT_TRUE(bobsEvents.waitFor("group.message", QStringLiteral("Family")));
    EXPECT_EQ(bobsEvents.bodyOf("group.message", QStringLiteral("Family")), QStringLiteral("Alice: hello"));
}

TEST_F(GroupOpsAgainstStandIn, ARenameMadeWhileAPublishRunsSurvivesAndIsPublishedNext) {
    const GroupDestination created = createGroup(QStringLiteral("Family"));
    // The first publish waits for its base while the rename is made.
    holdAnswers("GET", "/v1/groups/*/checkpoint", 1500);
    dialogs.addMembers = QList<DeviceMemberCandidate>{candidate(*bob)};
    runTask(ops.showAddMemberDialog(created));
    ASSERT_TRUE(waitForBaseRequest(created.id));

    dialogs.edit = NewGroupAnswer{QStringLiteral("Kin"), GroupSendPolicy::broadcast};
    runTask(ops.showEditGroupDialog(screen.only()));
    EXPECT_EQ(dialogs.editCanManage, true);
    EXPECT_EQ(screen.only().name, QStringLiteral("Kin"));

    ASSERT_TRUE(waitUntil([&] { return localEpoch(screen.only()) == 2; }));
    EXPECT_EQ(screen.only().name, QStringLiteral("Kin"));
    EXPECT_EQ(screen.only().sendPolicy, GroupSendPolicy::broadcast);
    EXPECT_EQ(screen.only().members.size(), 2);
    const GroupCheckpoint second = *emulator().checkpoint(created.id);
    EXPECT_EQ(second.name, QStringLiteral("Kin"));
    EXPECT_EQ(second.sendPolicy, QStringLiteral("broadcast"));
    EXPECT_EQ(GroupCheckpoint::fromJson(*screen.only().checkpoint), second);
    EXPECT_EQ(statusesOf("PUT /v1/groups/{scopeId}/checkpoint"), (QList<int>{200, 200}));
    EXPECT_EQ(stored(), screen.list);
}

TEST_F(GroupOpsAgainstStandIn, APublishSetsOnlyTheCheckpointOnTheGroupAsItIsByThen) {
    struct Case {
        const char* what;
        std::function<void(QList<GroupDestination>&)> meanwhile;
        QStringList namesAfter;
    };
    const QList<Case> cases = {
        {"renamed meanwhile",
         [](QList<GroupDestination>& list) {
             list[0] = list[0].copyWith(std::nullopt, std::nullopt, QStringLiteral("Renamed"));
         },
         {QStringLiteral("Renamed")}},
        {"gone meanwhile", [](QList<GroupDestination>& list) { list.clear(); }, {}},
    };
    for (const Case& c : cases) {
        log.clear();
        GroupDestination group = createGroup(QStringLiteral("Family"));
        group =
            group.copyWith(std::nullopt, group.members + QList<GroupMember>{store.newDeviceMember(
                                                             bob->id(), bob->identity->identityPublicKey(),
                                                             bob->name, QStringLiteral("linux"))});
        screen.list = {group};
        holdAnswers("GET", "/v1/groups/*/checkpoint", 500);
        QCoro::Task<void> publishing = ops.publishAndInvite(group);
        ASSERT_TRUE(waitForBaseRequest(group.id)) << c.what;
        c.meanwhile(screen.list);
        runTask(std::move(publishing));
        EXPECT_EQ(cloudEpoch(group.id), 1) << c.what;
        QStringList names;
        for (const GroupDestination& g : screen.list) {
            names.append(g.name);
            EXPECT_EQ(localEpoch(g), 1) << c.what;
        }
        EXPECT_EQ(names, c.namesAfter) << c.what;
        EXPECT_FALSE(screen.selected) << c.what;
    }
}

TEST_F(GroupOpsAgainstStandIn, OnlyAMissingCloudCheckpointCountsAsNoneForTheBase) {
    ConsoleCapture console;
    const GroupDestination group = publishedGroup(QStringLiteral("Family"), {bob.get()});
    refuse("GET", "/v1/groups/*/checkpoint", 500);
    runTask(ops.changeDeviceRole(group, *memberOf(group, *bob), GroupMemberRole::owner));
    EXPECT_EQ(memberOf(screen.only(), *bob)->role, GroupMemberRole::owner);
    ASSERT_TRUE(waitUntil([&] { return console.printed(QStringLiteral("Group invite publish failed: ")); }));
    EXPECT_EQ(positionsOf("PUT /v1/groups/{scopeId}/checkpoint").size(), 1);
    EXPECT_EQ(cloudEpoch(group.id), 1);
    EXPECT_EQ(localEpoch(screen.only()), 1);
    EXPECT_EQ(memberOf(screen.only(), *bob)->role, GroupMemberRole::owner);
}

TEST_F(GroupOpsAgainstStandIn, AGroupMadeWithoutServicesKeepsThisDeviceAsOwnerFromItsFirstPublish) {
    // Made while the services were missing: its owner has no device id.
    screen.list = {GroupDestination::equalGroup(1, QStringLiteral("group-early"), QStringLiteral("Early"),
                                                GroupSendPolicy::open)};
    dialogs.addMembers = QList<DeviceMemberCandidate>{candidate(*bob)};
    runTask(ops.showAddMemberDialog(screen.only()));
    ASSERT_TRUE(waitUntil([&] { return localEpoch(screen.only()) == 1; }));
    const std::optional<GroupMember> self = memberOf(screen.only(), *alice);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->id, QLatin1String(kLocalOwnerMemberId));
    EXPECT_EQ(self->role, GroupMemberRole::owner);
    EXPECT_EQ(screen.only().members.size(), 2);

    runTask(ops.changeDeviceRole(screen.only(), *memberOf(screen.only(), *bob), GroupMemberRole::owner));
    ASSERT_TRUE(waitUntil([&] { return localEpoch(screen.only()) == 2; }));
    const GroupCheckpoint second = *emulator().checkpoint(QStringLiteral("group-early"));
    ASSERT_TRUE(firstCheckpointMember(second.members, alice->id()));
    EXPECT_TRUE(firstCheckpointMember(second.members, alice->id())->isOwner());
    EXPECT_TRUE(firstCheckpointMember(second.members, bob->id())->isOwner());
}

TEST_F(GroupOpsAgainstStandIn, AReinviteSealsTheStoredCheckpointForThatMemberAgain) {
    const GroupDestination group = publishedGroup(QStringLiteral("Family"), {bob.get(), carol.get()});
    ASSERT_TRUE(
        waitUntil([&] { return !positionsOf("POST /v1/groups/membership-notifications").isEmpty(); }));
    runTask(ops.reinviteDevice(group, *memberOf(group, *bob)));
    EXPECT_EQ(screen.snacks, QStringList{QStringLiteral("Kovra | Resend invite")});
    EXPECT_EQ(invitesTo(*bob), 2);
    EXPECT_EQ(invitesTo(*carol), 1);

    // No checkpoint on the cloud to seal: nothing is sent or shown.
    screen.snacks.clear();
    const GroupDestination local = createGroup(QStringLiteral("Local"));
    GroupMember stranger = *memberOf(group, *carol);
    runTask(ops.reinviteDevice(local, stranger));
    EXPECT_TRUE(screen.snacks.isEmpty());
    EXPECT_EQ(invitesTo(*carol), 1);
}
