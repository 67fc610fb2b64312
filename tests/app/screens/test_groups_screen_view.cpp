// The Groups screen as a person meets it: the program's root view with the
// program's route controllers over a real container on the cloud stand-in
// (this device, Bob), another device (Alice) that invites Bob, and the
// keyboard.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTest>

#include "../flows/flow_fixture.h"
#include "../services/groups/group_test_peer.h"
#include "root_view_fixture.h"
#include "screens/groups_screen.h"
#include "screens/navigator.h"
#include "screens/route_controllers.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "view_capture.h"
#include "widgets/view_search.h"

using namespace kovra;
using test::GroupPeer;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

// Adds the devices and the route controllers to the root view's fixture, which supplies the
// window, the app and the search for items by object name. A test puts groups into the default
// store, opens the view, then works it with key presses and compares what the items show with the
// state of the controller behind them.
struct GroupsView : test::RootViewTest {
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<GroupPeer> alice = GroupPeer::load(QStringLiteral("Alice"));
    // Made but neither registered nor given a published prekey in SetUp, so there is a member
    // whose prekey cannot be found.
    std::unique_ptr<GroupPeer> carol = GroupPeer::load(QStringLiteral("Carol"));
    // The app gets a plain pointer to these, so they must outlive it: open() and TearDown both
    // take the view down before they replace or destroy them.
    std::unique_ptr<RouteControllers> controllers;

    // The base class prepares its part first. The stored list is then emptied, since these tests
    // use the default store and not one of their own; a group left from an earlier run would
    // otherwise show up. Registration and prekeys follow, as inviting Bob needs them.
    void SetUp() override {
        test::RootViewTest::SetUp();
        GroupDestinationStore().save({});
        bob.start(host.endpoint(), tray);
        runTask(bob.services().cloudApi().registerDevice(bob.services().actorProvider()));
        runTask(bob.services().publishCurrentPrekeyInBackground(QStringLiteral("test")));
        runTask(api->registerDevice(alice->actor()));
        runTask(api->publishPrekey(alice->actor(), runTask(alice->identity->currentSignedPrekey())));
    }
    // The base class goes first, while the controllers its view was given still exist. The store
    // is emptied afterwards, so the next user of the default store does not meet these groups.
    void TearDown() override {
        test::RootViewTest::TearDown();
        controllers.reset();
        GroupDestinationStore().save({});
    }

    // Can be called more than once, for another language. App and window go first, because they
    // use the controllers that are replaced next. The window is activated so that it takes key
    // presses, and the Groups route is then shown and waited for.
    void open(const QString& locale) {
        app.reset();
        window.reset();
        controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
            .ui = &UiHost::instance(),
        });
        addScreenControllers(*controllers);
        openRootView(locale, KovraAppOptions{.controllers = controllers.get()});
        window->activateWindow();
        showGroups();
    }
    // The route opened anew, so its controller reads the stored groups again.
    void showGroups() {
        app->navigator().replaceNamed(QStringLiteral("/groups"));
        // Ready means more than a loaded controller: the services must be there, the page change
        // must be over and the loading sign gone. A search or a key press before that could meet
        // the page that is on its way out.
        ASSERT_TRUE(waitUntil(
            [&] {
                auto* stack = app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
                return screen() && screen()->body() != int(GroupsBody::loading) && screen()->servicesObject() &&
                       stack && !stack->property("busy").toBool() && find(QStringLiteral("groupsLoading")) == nullptr;
            },
            kWaitMs));
    }
    // Null when there is no app or when another screen's controller is current, as after going
    // back to Home. Waits that span a route change therefore test it before using it. Ask again
    // after showGroups, as the route then has a new controller.
    GroupsScreen* screen() const {
        return app ? qobject_cast<GroupsScreen*>(app->navigator().currentController()) : nullptr;
    }
    // One picture for a state and a language, for instance groups_owner_panel_ar.png.
    void shoot(const QString& what, const QString& locale) {
        test::saveViewScreenshot(*window, *app->widget(), QStringLiteral("groups_%1_%2.png").arg(what, locale));
    }
    // Tab from the start of the window until `item` has the focus.
    bool tabTo(QQuickItem* item) {
        // Setting the focus on the widget starts the walk again, so the result does not depend on
        // where an earlier step left off.
        app->widget()->setFocus();
        // A bound on the walk, because Tab goes round and would never end for an item that cannot
        // be reached. After 60 presses the answer is false, and the test fails at its assertion.
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
            if (app->widget()->quickWindow()->activeFocusItem() == item) {
                return true;
            }
        }
        return false;
    }

    // The group is new to the cloud with each call, so the scope id must not have been used before
    // in the same test.
    void aliceInvitesBob(const QString& scopeId, const QString& name) {
        const GroupCheckpointMember bobEntry{bob.id(), bob.services().identity().identityPublicKey(),
                                             QStringLiteral("member"), QStringLiteral("Bob"), QStringLiteral("linux")};
        test::inviteToNewGroup(*api, *alice, {bobEntry}, scopeId, name);
    }
    // Bob's own group: Alice declined, Carol has no prekey yet.
    GroupDestination bobsFamily() {
        // Returns the group without saving it; the caller stores it. The tests count on the order
        // of the members: 0 is Bob, 1 Alice, 2 Carol. It has no checkpoint yet, which lets a test
        // recognise the first publication.
        GroupDestinationStore store;
        GroupDestination family = store.newEqualGroup(
            QStringLiteral("Family"),
            store.newOwnerDevice(bob.id(), bob.services().identity().identityPublicKey(), QStringLiteral("Bob")),
            GroupSendPolicy::open);
        GroupMember a = store.newDeviceMember(alice->id(), alice->identity->identityPublicKey(), QStringLiteral("Alice"),
                                              QStringLiteral("linux"));
        a.inviteStatus = QStringLiteral("declined");
        GroupMember c = store.newDeviceMember(carol->id(), carol->identity->identityPublicKey(), QStringLiteral("Carol"),
                                              QStringLiteral("windows"));
        c.inviteStatus = QStringLiteral("invited");
        family.members.append(a);
        family.members.append(c);
        return family;
    }
};

}  // namespace

TEST_F(GroupsView, TheEmptyViewTheListAndAnOwnersPanelReadInBothDirectionsByKeyboard) {
    // The whole walk is done once from left to right and once from right to left.
    for (const char* tag : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(tag);
        SCOPED_TRACE(tag);
        // The second pass runs on the same Bob and the same cloud, so what the first one left must
        // go: the stored group here and the invitation in the mailbox below. Otherwise the page
        // would not start out empty.
        GroupDestinationStore().save({});
        for (const MailboxMessage& m : host.emulator().mailbox(bob.id())) {
            runTask(bob.services().cloudApi().deleteMailboxMessage(bob.services().actorProvider(), m.id));
        }
        open(locale);
        ASSERT_EQ(screen()->body(), int(GroupsBody::empty));
        ASSERT_NE(find(QStringLiteral("groupsEmptyTitle")), nullptr);
        shoot(QStringLiteral("empty"), locale);
        test::expectKeyboardAccessible(*app->widget(), pageBody(), QStringLiteral("empty Groups page"));

        const GroupDestination family = bobsFamily();
        GroupDestinationStore().save({family});
        // The language is part of the scope id, "group-chess-en" and then "group-chess-ar", so
        // that the second pass creates a group of its own and does not collide with the first
        // one's checkpoint.
        aliceInvitesBob(QStringLiteral("group-chess-") + locale, QStringLiteral("Chess club"));
        // The list was saved behind the controller's back, so the route is opened anew to read it.
        showGroups();
        ASSERT_TRUE(waitUntil([&] { return screen()->invitesShown().size() == 1; }, kWaitMs));
        QQuickItem* tile = nullptr;
        // The tile is looked up until it appears, and the pointer is kept for the Tab walk below,
        // which compares it with the focused item.
        ASSERT_TRUE(waitUntil([&] { return (tile = find(QStringLiteral("groupTile:") + family.id)) != nullptr; }));
        EXPECT_NE(find(QStringLiteral("groupInviteTile:") + screen()->invitesShown()[0].messageId), nullptr);
        shoot(QStringLiteral("list"), locale);
        test::expectKeyboardAccessible(*app->widget(), pageBody(), QStringLiteral("Groups list"));

        // Enter on the group's tile opens its panel.
        ASSERT_TRUE(tabTo(tile));
        QTest::keyClick(app->widget(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return screen()->body() == int(GroupsBody::detail); }));
        // The keyboard goes on in the panel, at its first action.
        EXPECT_TRUE(waitUntil([&] {
            QQuickItem* focused = app->widget()->quickWindow()->activeFocusItem();
            return focused && focused->objectName() == QLatin1String("detailChip:settings");
        }));
        QQuickItem* alicesRow = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (alicesRow = find(QStringLiteral("memberRow:") + family.members[1].id)); }));
        QQuickItem* alicesAvatar = find(QStringLiteral("memberAvatar:") + family.members[1].id);
        QQuickItem* carolsAvatar = find(QStringLiteral("memberAvatar:") + family.members[2].id);
        ASSERT_NE(alicesAvatar, nullptr);
        ASSERT_NE(carolsAvatar, nullptr);
        // Alice's prekey is found; Carol never published one.
        ASSERT_TRUE(waitUntil([&] { return alicesAvatar->opacity() == 1.0 && carolsAvatar->opacity() < 0.5; },
                              kWaitMs));
        EXPECT_NE(find(QStringLiteral("detailChip:delete")), nullptr);
        EXPECT_NE(find(QStringLiteral("fab:addDevice")), nullptr);
        // Bob's own row has no menu, as there is nothing he could do there to himself.
        EXPECT_EQ(find(QStringLiteral("memberMenuButton:") + family.members[0].id), nullptr);
        shoot(QStringLiteral("owner_panel"), locale);
        test::expectKeyboardAccessible(*app->widget(), pageBody(), QStringLiteral("group panel"));

        // A member's menu opens with Enter, and Escape closes it.
        QQuickItem* menuButton = find(QStringLiteral("memberMenuButton:") + family.members[1].id);
        ASSERT_NE(menuButton, nullptr);
        ASSERT_TRUE(tabTo(menuButton));
        QTest::keyClick(app->widget(), Qt::Key_Return);
        QQuickItem* remove = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (remove = find(QStringLiteral("memberAction:remove"))) != nullptr; }));
        // Shown once its opening has faded in.
        ASSERT_TRUE(waitUntil([&] {
            qreal shown = 1;
            // An item is drawn with its own opacity times that of its ancestors. During the fade
            // the item may be at 1 while the popup around it is at 0.5, which gives 0.5, so the
            // picture waits for a product of 1.
            for (QQuickItem* up = remove; up; up = up->parentItem()) {
                shown *= up->opacity();
            }
            return shown == 1;
        }));
        shoot(QStringLiteral("member_menu"), locale);
        QTest::keyClick(app->widget(), Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("memberAction:remove")) == nullptr; }));

        // The frame hands its back request to the screen: the list again.
        screen()->back();
        EXPECT_TRUE(waitUntil([&] { return screen()->body() == int(GroupsBody::list); }));
    }
}

// Choosing an item of a member's menu closes the menu, also when the choice
// changes the items (a role change rebuilds them at once): the opposite
// action is never left open under the pointer. Up, Down, Home and End move
// through the items.
TEST_F(GroupsView, AMembersMenuClosesOnTheChoiceAndTheArrowsMoveThroughIt) {
    // Saved before the view opens, so the controller finds the group in its first read and
    // openGroup can select it.
    const GroupDestination family = bobsFamily();
    GroupDestinationStore().save({family});
    open(QStringLiteral("en"));
    screen()->openGroup(family.id);
    ASSERT_TRUE(waitUntil([&] { return screen()->body() == int(GroupsBody::detail); }));
    const QString alice = family.members[1].id;
    QQuickItem* menuButton = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menuButton = find(QStringLiteral("memberMenuButton:") + alice)); }));
    // Looks for the menu below its button and counts a menu that does not exist as not shown. The
    // button must still be alive when this is called, also after the role change.
    auto menuShown = [&] {
        auto* menu = menuButton->findChild<QObject*>(QStringLiteral("memberMenu:") + alice);
        return menu && menu->property("visible").toBool();
    };
    auto focusedName = [&] {
        QQuickItem* item = app->widget()->quickWindow()->activeFocusItem();
        return item ? item->objectName() : QString();
    };
    ASSERT_TRUE(tabTo(menuButton));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("memberAction:remove")) != nullptr; }));
    // The items can exist before the menu is visible, and the key presses below need it visible.
    ASSERT_TRUE(waitUntil([&] { return menuShown(); }));
    // A member's items: Resend invite, Make an owner, Remove from group.
    const struct {
        Qt::Key key;
        const char* focused;
    } moves[] = {
        {Qt::Key_Down, "memberAction:reinvite"}, {Qt::Key_End, "memberAction:remove"},
        {Qt::Key_Up, "memberAction:makeOwner"},  {Qt::Key_Home, "memberAction:reinvite"},
        {Qt::Key_Down, "memberAction:makeOwner"},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.focused);
        QTest::keyClick(app->widget(), move.key);
        EXPECT_TRUE(waitUntil([&] { return focusedName() == QLatin1String(move.focused); }))
            << focusedName().toStdString();
    }
    // Makes sure that Enter does not choose another item if the walk went wrong.
    ASSERT_EQ(focusedName(), QStringLiteral("memberAction:makeOwner"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    // The change is published: the stored group gets its checkpoint.
    ASSERT_TRUE(waitUntil(
        [&] {
            // A fresh read at each attempt. The size is tested first, so the index is not used on
            // an empty list, and a checkpoint together with the new role shows that the change was
            // published and saved.
            const QList<GroupDestination> stored = runTask(GroupDestinationStore().load());
            return stored.size() == 1 && stored[0].checkpoint.has_value() &&
                   stored[0].members[1].role == GroupMemberRole::owner;
        },
        kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return !menuShown(); }));
    // F5 reaches the page again: nothing holds the keyboard.
    QTest::keyClick(app->widget(), Qt::Key_F5);
    EXPECT_FALSE(menuShown());
    // "makeMember" is the opposite action that the rebuilt items would offer. Finding it would
    // mean that the menu stayed open with its new content.
    EXPECT_EQ(find(QStringLiteral("memberAction:makeMember")), nullptr);
    // The role is read once more, so a key press that reached the opposite action would be
    // noticed.
    EXPECT_EQ(runTask(GroupDestinationStore().load())[0].members[1].role, GroupMemberRole::owner);
}

// "/groups/detail" for a group that is gone shows the list with a back
// arrow in place of the menu; Back returns to Home.
TEST_F(GroupsView, TheDetailRouteOfAGoneGroupOffersBackToHome) {
    // The stored list holds a group, but not the one asked for below, so the page has a list to
    // fall back on.
    GroupDestinationStore().save({bobsFamily()});
    for (const char* tag : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(tag);
        SCOPED_TRACE(tag);
        open(locale);
        Navigator& navigator = app->navigator();
        // open() ends on the Groups route. Home replaces it and becomes the bottom of the stack,
        // and the detail route is then pushed on top of it, which gives Back somewhere to return
        // to.
        navigator.replaceNamed(QStringLiteral("/"));
        ASSERT_TRUE(waitUntil([&] { return navigator.currentRoute() == QLatin1String("/"); }));
        navigator.pushNamed(QStringLiteral("/groups/detail"), QStringLiteral("group-gone"));
        ASSERT_TRUE(waitUntil(
            [&] {
                auto* stack = app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
                return screen() && screen()->body() == int(GroupsBody::list) && stack &&
                       !stack->property("busy").toBool();
            },
            kWaitMs));
        shoot(QStringLiteral("gone_group"), locale);
        EXPECT_EQ(find(QStringLiteral("menuButton")), nullptr);
        QQuickItem* back = find(QStringLiteral("backButton"));
        ASSERT_NE(back, nullptr);
        ASSERT_TRUE(tabTo(back));
        QTest::keyClick(app->widget(), Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return navigator.currentRoute() == QLatin1String("/"); }));
        // The detail route was popped: Home is alone on the stack again and was not pushed a
        // second time.
        EXPECT_EQ(navigator.depth(), 1);
    }
}
