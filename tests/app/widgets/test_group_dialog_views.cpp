// The group dialogs and the invitation tile in the real root view, opened
// through the group dialog host with their real forms: they load without a
// QML warning, pass the keyboard checks, answer what their buttons say, and
// are photographed in English and Arabic.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "fake_clock.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/kovra_app.h"
#include "utilities/async.h"
#include "view_capture.h"
#include "view_ports/dialog_host.h"
#include "widgets/group_dialog_host.h"
#include "widgets/view_search.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

const QString kOwn = QStringLiteral("dev-own");

GroupMember member(const QString& deviceId, const QString& name,
                   GroupMemberRole role = GroupMemberRole::member) {
    GroupMember m;
    m.id = QStringLiteral("m-") + deviceId;
    m.name = name;
    m.role = role;
    m.deviceId = deviceId;
    m.identity = QStringLiteral("key-") + deviceId;
    return m;
}

GroupDestination group(const QString& id, const QString& name, QList<GroupMember> members) {
    return GroupDestination::equalGroup(1, id, name, GroupSendPolicy::open, std::move(members));
}

struct GroupDialogViewTest : test::RootViewTest {
    test::FakeClock clock;
    QList<CloudFavoriteDevice> favorites;
    QList<DiscoveredDevice> lanDevices;
    QHash<QString, bool> availability;
    std::unique_ptr<GroupDialogHost> dialogs;
    QString locale = QStringLiteral("en");

    void open(const QString& language) {
        locale = language;
        openRootView(language);
        dialogs =
            std::make_unique<GroupDialogHost>([this] { return app ? app->dialogs() : nullptr; },
                                              [this] { return std::optional<AddMembersSources>(sources()); });
    }
    void TearDown() override {
        dialogs.reset();
        // A search still settling ends, its dialog gone.
        clock.advance(kLanSearchSettleMs);
        RootViewTest::TearDown();
    }

    AddMembersSources sources() {
        AddMembersSources s;
        s.self = groupOwnerIdentity(kOwn, QStringLiteral("Desk"), QStringLiteral("own-key"));
        s.favorites = [this] { return favorites; };
        s.lanDevices = [this] { return lanDevices; };
        s.prekeyAvailability = [this] { return availability; };
        s.refreshPrekeyAvailability = [](QString, QList<PrekeyMember>) -> QCoro::Task<void> { co_return; };
        s.resumeAdvertisingIfExpired = [] {};
        s.sendAdvertisementNow = [] {};
        s.sleeper = &clock;
        return s;
    }

    // Starts the question and waits until its dialog shows.
    template <typename T>
    std::shared_ptr<std::optional<T>> ask(QCoro::Task<T> question, QObject** dialog) {
        auto answer = std::make_shared<std::optional<T>>();
        spawn(
            [](QCoro::Task<T> q, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
                *out = co_await std::move(q);
            }(std::move(question), answer),
            QStringLiteral("group dialog"));
        *dialog = nullptr;
        [&] { ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().size() == 1; })); }();
        *dialog = app->dialogs()->openDialogs().value(0);
        if (*dialog) {
            [&] { ASSERT_TRUE(waitUntil([&] { return (*dialog)->property("opened").toBool(); })); }();
        }
        return answer;
    }

    static QQuickItem* item(QObject* dialog, const QString& name) {
        // Delegates and popup contents are only found along the item tree.
        const QList<QObject*> all = findViewObjects(dialog, name);
        auto* found = all.isEmpty() ? nullptr : qobject_cast<QQuickItem*>(all.first());
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    static void click(QObject* dialog, const QString& name) {
        if (QQuickItem* button = item(dialog, name)) {
            QMetaObject::invokeMethod(button, "clicked");
        }
    }
    void type(QQuickItem* field, const QString& text) {
        field->forceActiveFocus();
        QTest::keyClicks(app->widget(), text);
    }
    // The photograph and the keyboard checks of what shows now.
    void check(QObject* shown, const QString& name) {
        test::saveViewScreenshot(*window, *app->widget(),
                                 QStringLiteral("group_%1_%2.png").arg(name, locale));
        test::expectKeyboardAccessible(*app->widget(), shown, name);
    }
    template <typename T>
    void waitFor(const std::shared_ptr<std::optional<T>>& answer) {
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
    }
};

const char* const kLocales[] = {"en", "ar"};

}  // namespace

TEST_F(GroupDialogViewTest, ANewGroupIsNamedTrimmedAndABlankNameKeepsTheDialog) {
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto answer = ask(dialogs->askNewGroup(), &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* field = item(dialog, QStringLiteral("groupNameField"));
        ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
        check(dialog, QStringLiteral("new"));

        type(field, QStringLiteral("   "));
        click(dialog, QStringLiteral("createButton"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(answer->has_value());

        type(field, QStringLiteral("Soccer "));
        click(dialog, QStringLiteral("everyoneCanSendSwitch"));
        // Return in the field submits.
        field->forceActiveFocus();
        QTest::keyClick(app->widget(), Qt::Key_Return);
        waitFor(answer);
        ASSERT_TRUE(answer->value());
        EXPECT_EQ(answer->value()->name, QStringLiteral("Soccer"));
        EXPECT_EQ(answer->value()->sendPolicy, GroupSendPolicy::broadcast);
    }
}

TEST_F(GroupDialogViewTest, EditingIsForManagingDevicesOnly) {
    const GroupDestination team = group(QStringLiteral("group-1"), QStringLiteral("<b>Team</b>"),
                                        {member(kOwn, QStringLiteral("Desk"), GroupMemberRole::owner)});
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto managing = ask(dialogs->askEditGroup(team, true), &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* field = item(dialog, QStringLiteral("groupNameField"));
        EXPECT_EQ(field->property("text").toString(), QStringLiteral("<b>Team</b>"));
        EXPECT_FALSE(field->property("readOnly").toBool());
        check(dialog, QStringLiteral("edit_managing"));
        click(dialog, QStringLiteral("everyoneCanSendSwitch"));
        field->forceActiveFocus();
        QTest::keyClick(app->widget(), Qt::Key_End);
        QTest::keyClicks(app->widget(), QStringLiteral(" 2 "));
        click(dialog, QStringLiteral("saveButton"));
        waitFor(managing);
        ASSERT_TRUE(managing->value());
        EXPECT_EQ(managing->value()->name, QStringLiteral("<b>Team</b> 2"));
        EXPECT_EQ(managing->value()->sendPolicy, GroupSendPolicy::broadcast);
        EXPECT_EQ(managing->value()->members, team.members);

        auto readOnly = ask(dialogs->askEditGroup(team, false), &dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(item(dialog, QStringLiteral("groupNameField"))->property("readOnly").toBool());
        EXPECT_FALSE(item(dialog, QStringLiteral("everyoneCanSendSwitch"))->isVisible());
        EXPECT_EQ(item(dialog, QStringLiteral("saveButton"))->window(), nullptr);
        check(dialog, QStringLiteral("edit_readonly"));
        click(dialog, QStringLiteral("closeButton"));
        waitFor(readOnly);
        EXPECT_FALSE(readOnly->value());
    }
}

TEST_F(GroupDialogViewTest, RemoveAndLeaveAnswerTheReasonAsTypedAndCancelNothing) {
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto removed = ask(dialogs->askRemoveDevice(QStringLiteral("<i>Phone</i>")), &dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(item(dialog, QStringLiteral("reasonDialogBody"))->property("textFormat").toInt(),
                  int(Qt::PlainText));
        check(dialog, QStringLiteral("remove"));
        type(item(dialog, QStringLiteral("reasonField"))->property("area").value<QQuickItem*>(),
             QStringLiteral(" lost it "));
        click(dialog, QStringLiteral("confirmButton"));
        waitFor(removed);
        EXPECT_EQ(removed->value(), QStringLiteral(" lost it "));

        auto left = ask(dialogs->askLeaveGroup(QStringLiteral("Team")), &dialog);
        ASSERT_NE(dialog, nullptr);
        check(dialog, QStringLiteral("leave"));
        click(dialog, QStringLiteral("confirmButton"));
        waitFor(left);
        EXPECT_EQ(left->value(), QString());

        auto cancelled = ask(dialogs->askLeaveGroup(QStringLiteral("Team")), &dialog);
        click(dialog, QStringLiteral("cancelButton"));
        waitFor(cancelled);
        EXPECT_FALSE(cancelled->value());
    }
}

TEST_F(GroupDialogViewTest, DeleteStaysDisabledUntilTheNameIsTyped) {
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto answer = ask(dialogs->askDeleteGroup(QStringLiteral("Team")), &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* field = item(dialog, QStringLiteral("confirmNameField"));
        QQuickItem* remove = item(dialog, QStringLiteral("deleteButton"));
        ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
        EXPECT_FALSE(remove->isEnabled());
        QTest::keyClicks(app->widget(), QStringLiteral("team"));
        EXPECT_FALSE(remove->isEnabled());
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Backspace);
        }
        QTest::keyClicks(app->widget(), QStringLiteral(" Tea"));
        EXPECT_FALSE(remove->isEnabled());
        click(dialog, QStringLiteral("deleteButton"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(answer->has_value());
        QTest::keyClicks(app->widget(), QStringLiteral("m "));
        EXPECT_TRUE(remove->isEnabled());
        check(dialog, QStringLiteral("delete"));
        click(dialog, QStringLiteral("deleteButton"));
        waitFor(answer);
        EXPECT_EQ(answer->value(), true);

        auto cancelled = ask(dialogs->askDeleteGroup(QStringLiteral("Team")), &dialog);
        click(dialog, QStringLiteral("cancelButton"));
        waitFor(cancelled);
        EXPECT_EQ(cancelled->value(), false);
    }
}

TEST_F(GroupDialogViewTest, TheMessageRefusesThe1001stCharacter) {
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto answer = ask(dialogs->askGroupMessage(QStringLiteral("Team")), &dialog);
        ASSERT_NE(dialog, nullptr);
        auto* area = item(dialog, QStringLiteral("messageBox"))->property("area").value<QQuickItem*>();
        ASSERT_NE(area, nullptr);
        QQuickItem* send = item(dialog, QStringLiteral("sendButton"));
        QQuickItem* counter = item(dialog, QStringLiteral("remainingCounter"));
        ASSERT_TRUE(waitUntil([&] { return area->hasActiveFocus(); }));
        EXPECT_FALSE(send->isEnabled());
        EXPECT_EQ(counter->property("text").toString(), QStringLiteral("1000"));
        check(dialog, QStringLiteral("message"));

        // 951 typed: 49 left, in the error colour.
        area->setProperty("text", QString(950, QLatin1Char('a')));
        area->setProperty("cursorPosition", 950);
        const QColor muted = counter->property("color").value<QColor>();
        QTest::keyClicks(app->widget(), QStringLiteral("b"));
        EXPECT_EQ(counter->property("text").toString(), QStringLiteral("49"));
        EXPECT_NE(counter->property("color").value<QColor>(), muted);

        area->setProperty("text", QString(999, QLatin1Char('a')));
        area->setProperty("cursorPosition", 999);
        QTest::keyClicks(app->widget(), QStringLiteral("bc"));
        const QString kept = area->property("text").toString();
        EXPECT_EQ(kept.size(), 1000);
        EXPECT_TRUE(kept.endsWith(QStringLiteral("ab")));
        EXPECT_EQ(counter->property("text").toString(), QStringLiteral("0"));
        EXPECT_TRUE(send->isEnabled());
        test::saveViewScreenshot(*window, *app->widget(),
                                 QStringLiteral("group_message_full_%1.png").arg(locale));

        // Return starts a new line, which does not fit any more either.
        QTest::keyClick(app->widget(), Qt::Key_Return);
        EXPECT_EQ(area->property("text").toString(), kept);
        click(dialog, QStringLiteral("sendButton"));
        waitFor(answer);
        EXPECT_EQ(answer->value(), kept);
    }
}

TEST_F(GroupDialogViewTest, AddDevicesListsEachDeviceOnceAndOffersOnlyThoseWithAPrekey) {
    favorites = {
        {QStringLiteral("f1"), QStringLiteral("<b>Bea</b>"), QStringLiteral("android"),
         QStringLiteral("key-f1"), 1},
        {QStringLiteral("f2"), QStringLiteral("Cy"), QStringLiteral("windows"), QStringLiteral("key-f2"), 1}};
    DiscoveredDevice nearby;
    nearby.discovery.id = QStringLiteral("f2");
    nearby.discovery.name = QStringLiteral("Cy");
    nearby.discovery.platform = QStringLiteral("linux");
    nearby.discovery.identity = QStringLiteral("key-f2");
    lanDevices = {nearby};
    availability = {{QStringLiteral("f2"), true}};
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto answer = ask(dialogs->askAddMembers({kOwn}), &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* bea = item(dialog, QStringLiteral("candidate:f1"));
        QQuickItem* cy = item(dialog, QStringLiteral("candidate:f2"));
        ASSERT_TRUE(bea && cy);
        EXPECT_FALSE(bea->isEnabled());
        EXPECT_TRUE(cy->isEnabled());
        EXPECT_FALSE(item(dialog, QStringLiteral("addButton"))->isEnabled());
        check(dialog, QStringLiteral("add_members"));

        click(dialog, QStringLiteral("candidate:f2"));
        EXPECT_TRUE(cy->property("checked").toBool());
        click(dialog, QStringLiteral("addButton"));
        waitFor(answer);
        ASSERT_TRUE(answer->value());
        ASSERT_EQ(answer->value()->size(), 1);
        EXPECT_EQ(answer->value()->first().sourceLabel, QStringLiteral("LAN device"));
        EXPECT_EQ(answer->value()->first().platform, QStringLiteral("linux"));
    }
    // With nothing to add, the dialog says so.
    favorites.clear();
    lanDevices.clear();
    QObject* dialog = nullptr;
    auto empty = ask(dialogs->askAddMembers({kOwn}), &dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(item(dialog, QStringLiteral("noDevicesText"))->isVisible());
    test::saveViewScreenshot(*window, *app->widget(), QStringLiteral("group_add_members_empty.png"));
    click(dialog, QStringLiteral("cancelButton"));
    waitFor(empty);
    EXPECT_FALSE(empty->value());
}

TEST_F(GroupDialogViewTest, AGroupNobodyCanReceiveFromCannotBeChosen) {
    const QList<GroupDestination> groups{
        group(QStringLiteral("g1"), QStringLiteral("Cousins"),
              {member(kOwn, QStringLiteral("Desk"), GroupMemberRole::owner), member(QStringLiteral("a"), "A"),
               member(QStringLiteral("b"), "B")}),
        group(QStringLiteral("g2"), QStringLiteral("\U0001F600 Friends"),
              {member(kOwn, QStringLiteral("Desk")), member(QStringLiteral("c"), "C")}),
    };
    const QHash<QString, bool> ready{{QStringLiteral("a"), true}, {QStringLiteral("b"), true}};
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QObject* dialog = nullptr;
        auto answer = ask(dialogs->askChooseGroup(groups, kOwn, ready), &dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(item(dialog, QStringLiteral("group:g1"))->isEnabled());
        EXPECT_FALSE(item(dialog, QStringLiteral("group:g2"))->isEnabled());
        const AppLocalizationsObject* strings = UiHost::instance().strings();
        EXPECT_EQ(item(dialog, QStringLiteral("groupSubtitle:g2"))->property("text").toString(),
                  strings->catalogue().groupNoOtherDevicesReady());
        EXPECT_EQ(item(dialog, QStringLiteral("groupSubtitle:g1"))->property("text").toString(),
                  strings->catalogue().recipientCount(2));
        check(dialog, QStringLiteral("choose"));
        click(dialog, QStringLiteral("group:g2"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(answer->has_value());
        click(dialog, QStringLiteral("group:g1"));
        waitFor(answer);
        ASSERT_TRUE(answer->value());
        EXPECT_EQ(answer->value()->id, QStringLiteral("g1"));
    }
}

TEST_F(GroupDialogViewTest, TheInvitationTileShowsTheNameAsWrittenAndAsksForEachAnswer) {
    for (const char* language : kLocales) {
        SCOPED_TRACE(language);
        open(QString::fromLatin1(language));
        QQuickItem* root = app->dialogs()->rootItem();
        // On the page's colour, over the top of the page, as a list shows it.
        QQmlComponent component(qmlEngine(root));
        component.setData(
            "import QtQuick\nimport Kovra\n"
            "Rectangle { property alias tile: tile; color: Theme.colors.surface;"
            " height: tile.height;"
            " GroupInviteTile { id: tile; width: parent.width; inviteId: \"m1\";"
            " groupName: \"<b>Soccer</b> Photos\" } }",
            QUrl(QStringLiteral("qrc:/invite_tile_host.qml")));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        std::unique_ptr<QObject> made(component.create());
        auto* host = qobject_cast<QQuickItem*>(made.get());
        ASSERT_NE(host, nullptr);
        host->setParentItem(root);
        host->setWidth(root->width());
        host->setY(80);
        host->setZ(100);
        auto* tile = host->property("tile").value<QQuickItem*>();
        ASSERT_NE(tile, nullptr);
        QQuickItem* name = item(tile, QStringLiteral("inviteGroupName"));
        EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_TRUE(name->property("text").toString().endsWith(QStringLiteral("<b>Soccer</b> Photos")));
        check(tile, QStringLiteral("invite_tile"));
        QSignalSpy accepted(tile, SIGNAL(acceptRequested()));
        QSignalSpy declined(tile, SIGNAL(declineRequested()));
        click(tile, QStringLiteral("acceptInviteButton"));
        click(tile, QStringLiteral("declineInviteButton"));
        EXPECT_EQ(accepted.size(), 1);
        EXPECT_EQ(declined.size(), 1);
    }
}
