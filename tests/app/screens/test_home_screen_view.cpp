// The Home screen as a person meets it: the program's root view with the
// program's route controllers over a real container on the cloud stand-in,
// a peer on loopback, and the keyboard or a drop from outside; also the
// update offer it makes and the help its button opens.
#include <gtest/gtest.h>

#include <QFile>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTemporaryDir>
#include <QTest>

#include "../flows/flow_fixture.h"
#include "cloud_test_device.h"
#include "fake_clock.h"
#include "fake_file_picker.h"
#include "fake_url_launcher.h"
#include "file_hash.h"
#include "log_capture.h"
#include "new_transfers.h"
#include "root_view_fixture.h"
#include "program/app_lifecycle.h"
#include "program/app_startup_host.h"
#include "screens/home_screen.h"
#include "screens/navigator.h"
#include "screens/route_controllers.h"
#include "screens/update_prompt.h"
#include "scripted_http_peer.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/desktop/updates_service.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/groups/group_destination_store.h"
#include "services/lan/lan_server.h"
#include "test_control/test_control.h"
#include "view_capture.h"
#include "view_ports/dialog_host.h"
#include "widgets/device_list_model.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

// Without the marks that isolate a peer's text.
QString bare(QString text) {
    // The argument is a copy, so the caller's text stays as it was. The test drops the whole
    // Unicode format category, which holds the bidi isolates but also the zero-width joiner, so a
    // joined emoji would come out split; the names compared here are plain letters.
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return text;
}

struct HomeView : test::RootViewTest {
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    test::Installation carol{QStringLiteral("Carol")};
    test::FakeFilePicker picker;
    test::LogCapture log;
    QTemporaryDir sources{QDir::tempPath() + QStringLiteral("/kovra home view XXXXXX")};
    std::unique_ptr<RouteControllers> controllers;
    // Set before open(): each root view is then a process with an update
    // offer of its own, waiting on `clock`. None: nothing is offered.
    std::optional<UpdatePrompt::Seams> updates;
    test::FakeClock clock;
    std::unique_ptr<UpdatePrompt> prompt;
    // Counts the `checked` signals of the current prompt. open() sets it back to 0, so a test can
    // wait for exactly 1 in each round.
    int checks = 0;
    // Set before open(): the lifecycle the screens follow; none: always resumed.
    AppLifecycle* lifecycle = nullptr;

    // Can be called more than once in a test, each call replacing the view. The ASSERTs return
    // from this function alone, so after a failed wait the test that called it still goes on.
    void open(const QString& locale) {
        // Only the first call starts the two devices; later calls keep them with their stores and
        // services.
        if (!bob.state) {
            bob.start(host.endpoint(), tray);
            carol.start(host.endpoint(), tray);
            // Carol says yes to each request at once, so a send to her needs nobody on her side.
            // The inner lambda captures nothing, so the task it returns does not depend on a
            // closure that is already gone.
            carol.services().setAcceptRequestHandler([](std::shared_ptr<LanAcceptRequest> request) {
                request->accept();
                return []() -> QCoro::Task<void> { co_return; }();
            });
        }
        // The old view and its controllers go before the factory they came from.
        app.reset();
        window.reset();
        prompt = updates ? std::make_unique<UpdatePrompt>(*updates) : nullptr;
        checks = 0;
        if (prompt) {
            // Connected before the controllers and the view exist, so that no signal of this
            // prompt is missed. The connection ends with the prompt, which the fixture outlives.
            QObject::connect(prompt.get(), &UpdatePrompt::checked, [this] { ++checks; });
        }
        // The one fake clock serves as both clock and sleeper, so the time read and the waits
        // agree, and a test moves both with advance(). Without an update offer all three of clock,
        // sleeper and updates are null.
        controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
            .ui = &UiHost::instance(),
            .lifecycle = lifecycle,
            .picker = &picker,
            .clock = prompt ? &clock : nullptr,
            .sleeper = prompt ? &clock : nullptr,
            .updates = prompt.get(),
        });
        // The factory has to know its screens before the root view, which is given a pointer to
        // it, opens its first route.
        addScreenControllers(*controllers);
        openRootView(locale, KovraAppOptions{.controllers = controllers.get()});
        window->activateWindow();
        // The wait goes in three stages: the Home controller with its services loaded, then an
        // item of the page, then the end of the transition. screen() is null until Home is the
        // current controller, hence the test before the call.
        ASSERT_TRUE(waitUntil([&] { return screen() && screen()->servicesLoaded(); }, kWaitMs));
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("thisDeviceTile")) != nullptr; }, kWaitMs));
        // The page has come in whole: no transition still draws it.
        ASSERT_TRUE(waitUntil([&] { return stack() && !stack()->property("busy").toBool(); }));
    }
    // Needs an open view, as `app` is used unchecked. Null if the stack is not in the tree; open()
    // has waited for it, so the tests use the result directly.
    QQuickItem* stack() const {
        return app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
    }
    // The order follows use: the base class finishes first, then the controllers go, and last the
    // prompt, to which the controllers were given a plain pointer.
    void TearDown() override {
        test::RootViewTest::TearDown();
        controllers.reset();
        prompt.reset();
    }
    // Null without a view and also whenever another route is on top, such as Settings, because the
    // cast then fails. Tests use that to tell whether Home is the page shown.
    HomeScreen* screen() const {
        return app ? qobject_cast<HomeScreen*>(app->navigator().currentController()) : nullptr;
    }

    // The second pattern argument comes from the size, so files of different sizes get different
    // ones: 70,000 gives 31 and 50,000 gives 34. The QFile closes as the function returns, so the
    // bytes are written out before the caller uses the path.
    QString file(const QString& name, qint64 size) {
        const QString path = sources.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::patternBytes(size, int(size % 83)));
        return path;
    }
    QString tileName() const { return QStringLiteral("deviceTile:") + carol.id(); }
    // Carol's tile on the page, once the list shows her.
    QQuickItem* carolsTile() {
        // Announces Carol to Bob, waits for her tile, then copies the device record behind her row
        // into bob.discovered. A timeout is noted as a failure but still returns null, so callers
        // assert on the result before using it.
        test::announceOnLan(carol, bob, QStringLiteral("Carol"));
        QQuickItem* tile = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (tile = find(tileName())) != nullptr; }, kWaitMs));
        // Cleared first, so a record from an earlier round cannot linger. Carol may be listed as a
        // nearby device or as a favourite; if both rows carry a device, the favourite's is the one
        // kept, being looked up last.
        bob.discovered = {};
        if (screen() && screen()->deviceList()) {
            for (const char* kind : {"lanDevice", "favorite"}) {
                if (const auto r = screen()->deviceList()->row(QString::fromLatin1(kind), carol.id());
                    r && r->device) {
                    bob.discovered = {*r->device};
                }
            }
        }
        return tile;
    }
    QQuickItem* focused() const { return app->widget()->quickWindow()->activeFocusItem(); }
    // Sends the key straight to the Quick widget. Some tests send to window->windowHandle()
    // instead, so that the key comes in at the window and finds its own way to the focused widget.
    void key(Qt::Key k) { QTest::keyClick(app->widget(), k); }
    // Compares before each press, so an item that already has the focus costs no Tab. The bound of
    // 40 ends the walk when the item is not a Tab stop, and the result is then false.
    bool tabTo(QQuickItem* item) {
        app->widget()->setFocus();
        for (int i = 0; i < 40 && focused() != item; ++i) {
            key(Qt::Key_Tab);
        }
        return focused() == item;
    }
    // The one dialog open, once it has come in whole.
    QObject* shownDialog() {
        // Insists on exactly one dialog: with two open the condition stays false and the result is
        // null after kWaitMs. Waiting for `opened` lets the entry transition finish, so focus and
        // screenshots are settled.
        QObject* dialog = nullptr;
        const bool shown = waitUntil(
            [&] {
                const QList<QObject*> open = app->dialogs()->openDialogs();
                dialog = open.size() == 1 ? open.first() : nullptr;
                return dialog && dialog->property("opened").toBool();
            },
            kWaitMs);
        return shown ? dialog : nullptr;
    }
    bool noDialog() const {
        return waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }, kWaitMs);
    }
    // Searches all descendants by object name. Null if there is no such item.
    static QQuickItem* part(QObject* dialog, const char* name) {
        return dialog->findChild<QQuickItem*>(QString::fromLatin1(name));
    }
    void shoot(const QString& shot, const QString& locale) {
        // An answered dialog goes by deferred deletion, which a nested wait does not deliver.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::saveViewScreenshot(*window, *app->widget(), QStringLiteral("%1_%2.png").arg(shot, locale));
    }
    // The picture is taken before the keyboard check, so a focus mark that the check moves about
    // does not show in it.
    void checkPage(const QString& shot, const QString& locale) {
        EXPECT_TRUE(test::shaderLayeredItems(app->widget()->rootObject()).isEmpty());
        test::saveViewScreenshot(*window, *app->widget(), QStringLiteral("%1_%2.png").arg(shot, locale));
        test::expectKeyboardAccessible(*app->widget(), pageBody(), QStringLiteral("Home page"));
    }
};

}  // namespace

// The empty rounds have to come first: favourites added later stay with Bob across open(), and the
// devices section would then be there.
TEST_F(HomeView, EmptyAndPopulatedInEnglishAndArabicWithEveryControlReachable) {
    // Nobody nearby, no favourites and no groups: no devices or groups section.
    GroupDestinationStore().save({});
    for (const char* name : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(name);
        SCOPED_TRACE(name);
        open(locale);
        EXPECT_EQ(find(QStringLiteral("homeDevicesHeader")), nullptr);
        EXPECT_EQ(find(QStringLiteral("homeGroupsHeader")), nullptr);
        EXPECT_NE(find(QStringLiteral("fab:receiveCode")), nullptr);
        checkPage(QStringLiteral("home_empty"), locale);
    }
    // A favourite away, Carol nearby, a group, files handed over by the program.
    GroupDestinationStore groups;
    groups.save({groups.newEqualGroup(QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467 family"),
                                      std::nullopt, GroupSendPolicy::open)});
    // Placed after the first loop because Bob's services exist only once open() has started him.
    // The name holds markup characters, so the populated screenshot shows how a tile draws them.
    runTask(bob.services().favorites().add(
        CloudFavoriteDevice{QStringLiteral("zoe-device-id"), QStringLiteral("Zoe's <b>tablet</b>"),
                            QStringLiteral("android"), QStringLiteral("key-z"), 1}));
    for (const char* name : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(name);
        SCOPED_TRACE(name);
        open(locale);
        // Tall enough for the whole list: Tab order is judged by where the
        // stops are once the round is over, which a scrolled list would move.
        control.setSizes(QSize(kWindowSize.width(), 760), kMinimumWindowSize);
        ASSERT_TRUE(waitUntil([&] { return app->widget()->height() > kWindowSize.height(); }));
        // Given to the state after Home is up, so the page has to react to the change. The pending
        // file is what brings the banner and the button for selected files.
        bob.state->setPendingOutgoingFiles({test::memoryFile(QStringLiteral("report.pdf"), 2048, 1)});
        QQuickItem* tile = carolsTile();
        ASSERT_NE(tile, nullptr);
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("homeBanner")) != nullptr; }));
        EXPECT_NE(find(QStringLiteral("homeDevicesHeader")), nullptr);
        EXPECT_NE(find(QStringLiteral("fab:filesSelected")), nullptr);
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("homeGroupsHeader")) != nullptr; }));
        // An ASSERT, because the next check reads row 0 and an empty list would have none.
        ASSERT_EQ(screen()->groupList()->count(), 1);
        // The avatar shows the whole first grapheme, a family of three here.
        EXPECT_EQ(screen()->groupList()->rows()[0].value(QStringLiteral("initials")).toString(),
                  QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"));
        checkPage(QStringLiteral("home_populated"), locale);
        // The avatar leads: on the left in English, on the right in Arabic.
        QQuickItem* avatar = find(QStringLiteral("devicePlatform:") + carol.id());
        ASSERT_NE(avatar, nullptr);
        const QPointF at = tile->mapToItem(nullptr, QPointF(0, 0));
        // Compares the avatar's left edge with the middle of the tile, and the answer must match
        // whether the language is Arabic. With a tile from 16 to 316 the middle is 166: an avatar
        // at 28 gives false, right for English, and one at 264 gives true, right for Arabic.
        EXPECT_EQ(avatar->mapToItem(nullptr, QPointF(0, 0)).x() > at.x() + tile->width() / 2,
                  locale == QLatin1String("ar"));
    }
}

TEST_F(HomeView, EnterOnATileReachedByTabPicksFilesAndSendsThem) {
    open(QStringLiteral("en"));
    QQuickItem* tile = carolsTile();
    ASSERT_NE(tile, nullptr);
    const QString picked = file(QStringLiteral("picked by keyboard.bin"), 70'000);
    // One answer is queued, the single file to pick. The final check on `calls` shows that the
    // picker was asked once and no more.
    picker.answers = {QStringList{picked}};
    app->widget()->setFocus();
    QQuickItem* focused = nullptr;
    // The same walk as tabTo, written out so that a failure can name the item on which the focus
    // stopped.
    for (int i = 0; i < 40 && focused != tile; ++i) {
        QTest::keyClick(app->widget(), Qt::Key_Tab);
        focused = app->widget()->quickWindow()->activeFocusItem();
    }
    ASSERT_EQ(focused, tile) << (focused ? focused->objectName().toStdString() : std::string("nothing"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Compares content and not mere existence, so a file still being written does not end
            // the wait early.
            return test::fileHash(carol.inbox.filePath(QStringLiteral("picked by keyboard.bin"))) ==
                   test::fileHash(picked);
        },
        kWaitMs));
    EXPECT_EQ(picker.calls, QList<bool>{false});
}

TEST_F(HomeView, AFileDroppedOnTheTileReachesCarol) {
    open(QStringLiteral("en"));
    // The drop command finds its target by object name, so the tile has to be on the page before
    // the command runs. The call also fills bob.discovered.
    ASSERT_NE(carolsTile(), nullptr);
    const QString dropped = file(QStringLiteral("a dropped file.bin"), 50'000);
    runTestControlCommand({QStringLiteral("drop"), tileName(), dropped});
    ASSERT_TRUE(waitUntil(
        [&] {
            return test::fileHash(carol.inbox.filePath(QStringLiteral("a dropped file.bin"))) ==
                   test::fileHash(dropped);
        },
        kWaitMs));
}

TEST_F(HomeView, TheUpdateOfferShowsTheVersionAndDownloadOpensThePageThenEndsTheProgram) {
    const QString page = makerWebOrigin() + QStringLiteral("/download/kovra-9.9.9.tar.gz");
    // Answers each request with the same manifest. The page address goes into the JSON by plain
    // joining, which works because it has no quotes or backslashes to escape.
    test::ScriptedHttpPeer manifest([&](const test::PeerRequest&) {
        return test::PeerAction::answer(200,
                                        QByteArray(R"({"version":"9.9.9","url":")") + page.toUtf8() + "\"}");
    });
    test::FakeUrlLauncher launcher;
    QList<int> exits;
    // The exit seam records the code instead of ending the test process. The lambdas refer to
    // locals of this test, so a check must be over before the body returns; waiting for `checks`
    // in each round sees to that.
    updates = UpdatePrompt::Seams{
        .check =
            [&] { return UpdatesService::checkForUpdates(manifest.address().resolved(QUrl("/m.json"))); },
        .launcher = &launcher,
        .exit = [&](int code) { exits.append(code); },
    };
    for (const char* tag : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(tag);
        SCOPED_TRACE(tag);
        open(locale);
        // The check waits on the fake clock, so nothing is offered until the time is moved by the
        // whole delay. This has to follow open(), which makes the prompt for the round.
        clock.advance(kUpdateCheckDelayMs);
        QObject* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->objectName(), QStringLiteral("updateDialog"));
        EXPECT_EQ(part(dialog, "updateTitle")->property("text").toString(),
                  UiHost::instance().strings()->updateAvailableTitle());
        EXPECT_EQ(part(dialog, "updateBody")->property("content").toString(),
                  UiHost::instance().strings()->updateAvailableBody(QStringLiteral("9.9.9")));
        // The offer comes unasked: a stray Return only puts it off.
        EXPECT_EQ(focused(), part(dialog, "laterButton"));
        shoot(QStringLiteral("home_update"), locale);
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("update dialog"));

        // The Arabic round puts the offer off with Return on the focused button, and the English
        // round goes on to download. In both, `checked` comes after the answer, so what follows
        // the wait can be tested at once.
        if (locale == QLatin1String("ar")) {
            key(Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return checks == 1; }, kWaitMs));
            EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
            EXPECT_TRUE(launcher.opened.isEmpty());
            EXPECT_TRUE(exits.isEmpty());
            continue;
        }
        key(Qt::Key_Tab);
        ASSERT_EQ(focused(), part(dialog, "downloadButton"));
        key(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return checks == 1; }, kWaitMs));
        EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
        EXPECT_EQ(launcher.opened, QList<QUrl>{QUrl(page)});
        EXPECT_EQ(exits, QList<int>{0});
        // The launcher and the list of exits outlive the round. Without this the Arabic round
        // would find the English download in them and fail its checks for emptiness.
        launcher.opened.clear();
        exits.clear();
    }
}

TEST_F(HomeView, TheHelpButtonSitsAcrossFromTheFloatingButtonsAndItsDialogClosesOnlyFromItsButton) {
    const QString seen = QString::fromLatin1(kCloudHelpSeenKey);
    for (const char* tag : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(tag);
        SCOPED_TRACE(tag);
        open(locale);
        // Bob's store is kept between rounds, and the English round ends with this key set. It is
        // erased so that the Arabic round can again show that the key is absent until the button
        // is pressed.
        bob.store->entries().erase(seen);
        QQuickItem* help = find(QStringLiteral("helpFab"));
        ASSERT_NE(help, nullptr);
        // On the start side, 16 in and 20 up; the floating buttons on the end side.
        const QRectF at = help->mapRectToScene(QRectF(0, 0, help->width(), help->height()));
        const QSize size = app->widget()->size();
        EXPECT_EQ(size.height() - at.bottom(), 20);
        // The margin is measured from the side where reading starts. In a view 400 wide the
        // English button must begin at 16 and the Arabic one must end at 384.
        EXPECT_EQ(locale == QLatin1String("ar") ? size.width() - at.right() : at.left(), 16);
        QQuickItem* files = find(QStringLiteral("fab:files"));
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->mapToScene(QPointF(0, 0)).x() > at.left(), locale == QLatin1String("en"));

        ASSERT_TRUE(tabTo(help));
        key(Qt::Key_Return);
        QObject* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->objectName(), QStringLiteral("cloudHelpDialog"));
        EXPECT_EQ(part(dialog, "cloudHelpParagraph1")->property("content").toString(),
                  UiHost::instance().strings()->helpBodyParagraph1());
        EXPECT_EQ(part(dialog, "cloudHelpParagraph2")->property("content").toString(),
                  UiHost::instance().strings()->helpBodyParagraph2());
        EXPECT_EQ(focused(), part(dialog, "gotItButton"));
        shoot(QStringLiteral("home_cloud_help"), locale);
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("cloud help dialog"));

        // A press beside it leaves it open, and nothing is noted yet.
        QTest::mouseClick(app->widget(), Qt::LeftButton, {}, QPoint(4, size.height() - 4));
        // Gives a close, had the press caused one, the chance to take effect before the dialog is
        // found still open.
        QCoreApplication::processEvents();
        EXPECT_TRUE(app->dialogs()->isOpen(dialog));
        EXPECT_FALSE(bob.store->contains(seen));
        key(Qt::Key_Return);
        ASSERT_TRUE(noDialog());
        // The note may be stored a little after the dialog has gone, so it is waited for. While
        // the key is absent the optional is empty and does not equal "true".
        EXPECT_TRUE(
            waitUntil([&] { return bob.store->value(seen) == std::optional(QStringLiteral("true")); }));
    }
}

// Home acts on links while its route is on the stack, under Settings too,
// with the root view's dialogs; once replaced it leaves them to the next
// Home.
TEST_F(HomeView, ALinkAsksOverSettingsAndWaitsWhileHomeIsReplaced) {
    open(QStringLiteral("en"));
    Navigator& navigator = app->navigator();
    // Unlike shownDialog this does not wait and does not mind other dialogs. It returns the link
    // dialog only while fully open, so a dialog still coming in gives null.
    const auto favouriteDialog = [&]() -> QObject* {
        for (QObject* dialog : app->dialogs()->openDialogs()) {
            if (dialog->objectName() == QLatin1String("favoriteLinkDialog") &&
                dialog->property("opened").toBool()) {
                return dialog;
            }
        }
        return nullptr;
    };
    // Beta exists only as the identity carried in the link; it is not announced on the network, so
    // the favourite can come from nowhere else.
    const test::TestDevice beta(QStringLiteral("Beta"));
    const QString link = QStringLiteral("kovra://app/favorite/") + beta.record().actorHeader();

    navigator.pushNamed(QStringLiteral("/settings"));
    ASSERT_EQ(navigator.currentRoute(), QStringLiteral("/settings"));
    ASSERT_TRUE(waitUntil([&] { return !stack()->property("busy").toBool(); }));
    bob.state->setPendingDeepLink(link);
    QObject* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = favouriteDialog()) != nullptr; }, kWaitMs));
    EXPECT_EQ(
        bare(dialog->findChild<QObject*>(QStringLiteral("favoriteLinkName"))->property("content").toString()),
        QStringLiteral("Beta"));
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    // Waits for the refusal to be logged, because an empty list of favourites proves nothing by
    // itself: it was just as empty before the dialog was answered.
    ASSERT_TRUE(
        waitUntil([&] { return log.loggedLine(QStringLiteral("HomeScreen: favorite link not added")); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(favouriteDialog(), nullptr);
    EXPECT_TRUE(bob.services().favorites().devices().isEmpty());

    ASSERT_TRUE(navigator.pop());
    // A guarded pointer turns null when its object is destroyed. The wait below uses that to be
    // sure the old Home is really gone, not just off the stack, before the link is set again.
    QPointer<QObject> home = navigator.currentController();
    ASSERT_NE(qobject_cast<HomeScreen*>(home), nullptr);
    navigator.replaceNamed(QStringLiteral("/devices"));
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return home.isNull();
    }));
    // A live router would have taken it within this call.
    bob.state->setPendingDeepLink(link);
    EXPECT_EQ(bob.state->pendingDeepLink(), link);
    EXPECT_EQ(favouriteDialog(), nullptr);

    // The new Home finds the link still pending and asks. By the time its dialog is open the link
    // has been taken out of the state, so a later Home would not ask again.
    navigator.replaceNamed(QStringLiteral("/home"));
    ASSERT_TRUE(waitUntil([&] { return (dialog = favouriteDialog()) != nullptr; }, kWaitMs));
    EXPECT_FALSE(bob.state->pendingDeepLink());
    // Cancel is where the keyboard starts; adding takes a move to Add.
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !bob.services().favorites().devices().isEmpty(); }, kWaitMs));
    EXPECT_EQ(bob.services().favorites().devices()[0].identity, beta.identityKey());
}

// Home, then a group's page, then Back: whatever asks goes through Home
// again. A cloud offer asks there; Escape on it is a no, which cancels the
// transfer in the cloud and is not asked again. While Settings is on top an
// offer waits for Home. Receive code opens its dialog.
TEST_F(HomeView, AfterAGroupsPageAndBackHomeAsksAgainAndEscapeDeclines) {
    GroupDestinationStore store;
    const GroupDestination chess = store.newEqualGroup(
        QStringLiteral("Chess"), store.newOwnerDevice(QStringLiteral("owner-1"), QStringLiteral("key-1"),
                                                      QStringLiteral("Owner")),
        GroupSendPolicy::open);
    // Saved before open(), so that the group's tile is on the page from the start and Tab can
    // reach it.
    store.save({chess});
    open(QStringLiteral("en"));
    Navigator& navigator = app->navigator();
    QQuickItem* groupTile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (groupTile = find(QStringLiteral("homeGroupTile:") + chess.id)); },
                          kWaitMs));
    ASSERT_TRUE(tabTo(groupTile));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return navigator.currentRoute() == QLatin1String("/groups/detail"); }));
    ASSERT_TRUE(waitUntil([&] { return !stack()->property("busy").toBool(); }));
    QQuickItem* back = find(QStringLiteral("backButton"));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(tabTo(back));
    key(Qt::Key_Return);
    // Home must be current again with the transition over. Posted deletions are delivered inside
    // the wait so that the group's page is destroyed and can no longer take the offer that
    // follows.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return screen() != nullptr && !stack()->property("busy").toBool();
    }));

    runTask(bob.services().cloudApi().registerDevice(bob.services().actorProvider()));
    runTask(bob.services().publishCurrentPrekey());
    test::CloudPeer alice{QStringLiteral("Alice"), host.endpoint()};
    runTask(alice.api->registerDevice(alice.actor()));
    // In place before the first send. Each next() then gives the id of the transfer just made,
    // which goes into the event.
    test::NewTransfers seen{host.emulator()};
    CloudTransferService engine;
    const OutgoingFile sent = test::memoryFile(QStringLiteral("notes.txt"), 2000, 7);
    runTask(engine.send(*alice.api, {sent}, *alice.identity, {}, {}, {}, bob.id(), alice.actor()), kWaitMs);
    const CloudTransferCreatedEvent event{seen.next(), alice.id(), QStringLiteral("Alice"), 1, sent.size};
    // The announcement is put into Bob's queue by hand, after the send has finished, so the test
    // decides which route is on top when it comes.
    bob.state->enqueueCloudTransferEvent(event);
    QObject* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr) << "the offer waits for a screen that is gone";
    EXPECT_EQ(bare(part(dialog, "acceptSender")->property("content").toString()), QStringLiteral("Alice"));
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil(
        [&] { return host.emulator().transfer(event.transferId)->state == QLatin1String("cancelled"); }, kWaitMs));
    ASSERT_TRUE(noDialog());
    // Asked once: the same announcement again is a duplicate.
    bob.state->enqueueCloudTransferEvent(event);
    // The log line shows that the repeat was handled. Without it, finding no dialog could simply
    // mean that the event had not been looked at yet.
    ASSERT_TRUE(waitUntil([&] {
        return log.loggedLine(
            QStringLiteral("KovraScreenMixin: ignoring duplicate transfer %1 from Alice").arg(event.transferId));
    }));
    EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
    EXPECT_FALSE(QFile::exists(QDir(bob.inbox.path()).filePath(sent.name)));

    // While Settings is on top an offer waits; Home asks once it shows again.
    navigator.pushNamed(QStringLiteral("/settings"));
    ASSERT_TRUE(waitUntil([&] { return !stack()->property("busy").toBool(); }));
    // A second send makes a transfer with an id of its own; the first one's would be dropped as a
    // duplicate and would show nothing about waiting.
    runTask(engine.send(*alice.api, {sent}, *alice.identity, {}, {}, {}, bob.id(), alice.actor()), kWaitMs);
    const CloudTransferCreatedEvent later{seen.next(), alice.id(), QStringLiteral("Alice"), 1, sent.size};
    bob.state->enqueueCloudTransferEvent(later);
    QCoreApplication::processEvents();
    // The missing log line shows that the offer was not even started under Settings, which says
    // more than the absence of a dialog.
    EXPECT_FALSE(log.loggedLine(
        QStringLiteral("KovraScreenMixin: incoming cloud transfer %1 from Alice").arg(later.transferId)));
    EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
    ASSERT_TRUE(navigator.pop());
    dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    // Decline has the focus: a stray Return refuses.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(
        [&] { return host.emulator().transfer(later.transferId)->state == QLatin1String("cancelled"); }, kWaitMs));
    ASSERT_TRUE(noDialog());

    QQuickItem* receiveCode = find(QStringLiteral("fab:receiveCode"));
    ASSERT_NE(receiveCode, nullptr);
    ASSERT_TRUE(tabTo(receiveCode));
    key(Qt::Key_Return);
    dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(part(dialog, "codeField"), nullptr);
    // Takes the code dialog down without an answer, so it is not left open when the view is torn
    // down. The saved group is then cleared, as the store's content is not tied to this view.
    app->dialogs()->withdrawAll();
    GroupDestinationStore().save({});
}

// Each return to the foreground re-checks the local server and re-binds
// discovery once, through the screen shown; the start-up coordinator only
// reconnects the events connection.
TEST_F(HomeView, EachReturnToTheForegroundRebindsDiscoveryOnce) {
    AppLifecycle states;
    lifecycle = &states;
    open(QStringLiteral("en"));
    // Works on the same state as the Home screen, so both hear each change. Its own backend start
    // has nothing to do, since open() has already started Bob.
    AppStartupCoordinator coordinator(*bob.state, AppSettings::instance(),
                                      {.trayMode = [] { return false; },
                                       .initializeBackend = []() -> QCoro::Task<void> { co_return; }});
    AppStartupHost startup(coordinator, &states, std::nullopt);
    // Until the coordinator has the services it could not show whether it rebinds as well, so the
    // rounds start only after that.
    ASSERT_TRUE(waitUntil([&] { return coordinator.services() != nullptr; }, kWaitMs));
    const QString rebind = QStringLiteral("AppServices: resumeFromBackground");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Going inactive first makes each `resumed` a real change. The log is cleared in between,
        // so only lines from the return to the foreground are counted.
        states.setState(LifecycleState::inactive);
        log.clear();
        states.setState(LifecycleState::resumed);
        // Both take the change within the signal.
        ASSERT_TRUE(log.loggedLine(QStringLiteral("AppStartupCoordinator: didChangeAppLifecycleState: state=resumed")));
        ASSERT_TRUE(log.loggedLine(QStringLiteral("HomeScreen: didChangeAppLifecycleState: state=resumed")));
        const QStringList lines = log.lines();
        // Matches the end of the line, so a longer message that merely begins with the same words
        // does not count. Two listeners hear the change; a count of 2 would mean that both rebind,
        // and 0 that neither does.
        EXPECT_EQ(std::count_if(lines.cbegin(), lines.cend(),
                                [&](const QString& line) { return line.endsWith(QStringLiteral(" : ") + rebind); }),
                  1)
            << lines.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(HomeView, ALongListMakesOnlyTheRowsInSightAndTheKeyboardReachesEveryRowInOrder) {
    // Kept outside the loop because Bob's favourites outlast the view. The English round adds all
    // 30; in the Arabic round the size is already 30 and the adding loop does not run.
    QStringList ids;
    for (const char* name : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(name);
        SCOPED_TRACE(name);
        GroupDestinationStore groupStore;
        groupStore.save({groupStore.newEqualGroup(QStringLiteral("Team"), std::nullopt, GroupSendPolicy::open)});
        open(locale);
        control.setSizes(QSize(kWindowSize.width(), 520), kMinimumWindowSize);
        // More favourites than the window holds, listed by name.
        for (int i = 0; ids.size() < 30; ++i) {
            // The number is padded to two digits, in the name too, so that order by name equals
            // order by index. Unpadded, "Far 10" would sort before "Far 2" and the walk over the
            // rows would not match `ids`.
            ids.append(QStringLiteral("far-device-%1").arg(i, 2, 10, QLatin1Char('0')));
            runTask(bob.services().favorites().add(CloudFavoriteDevice{
                ids.last(), QStringLiteral("Far %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("linux"),
                QStringLiteral("key-%1").arg(i), 1}));
        }
        QQuickItem* list = find(QStringLiteral("homeList"));
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 30; }, kWaitMs));
        ASSERT_TRUE(waitUntil([&] { return screen()->groupList()->count() == 1; }, kWaitMs));
        // Null when the row has not been made, which the checks below rely on as much as on
        // finding it.
        const auto tile = [&](int i) { return find(QStringLiteral("deviceTile:") + ids[i]); };
        const auto made = [&] {
            // The rows gone from sight go by deferred deletion, which a nested wait does not deliver.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Counts ids and not objects, so a row counts once however many items match its name.
            return int(std::count_if(ids.begin(), ids.end(), [&](const QString& id) {
                return !findViewObjects(app->widget()->rootObject(), QStringLiteral("deviceTile:") + id).isEmpty();
            }));
        };
        const auto drawn = [](QQuickItem* row) {
            // A row may exist with its parts hidden, so existence is not enough: both the content
            // and the background must be visible.
            return row->property("contentItem").value<QQuickItem*>()->isVisible() &&
                   row->property("background").value<QQuickItem*>()->isVisible();
        };
        const auto inSight = [&](QQuickItem* row) {
            // Any overlap with the list counts. For a row 64 high, a top of -40 leaves 24 showing
            // and is in sight; a top of -64 leaves nothing and is not, nor is a top equal to the
            // list's height.
            const qreal top = row->mapToItem(list, QPointF(0, 0)).y();
            return top + row->height() > 0 && top < list->height();
        };
        ASSERT_TRUE(waitUntil([&] { return tile(0) != nullptr; }));
        EXPECT_TRUE(drawn(tile(0)));
        EXPECT_LT(made(), 20);
        // A row made beyond the edge, ahead of the scrolling, is not drawn.
        for (int i = 0; i < 30; ++i) {
            if (QQuickItem* row = tile(i)) {
                EXPECT_EQ(drawn(row), inSight(row)) << i;
            }
        }

        // Down from the first row to the last: each row the focus reaches is
        // made, comes into sight and is drawn; the rows behind go.
        tile(0)->forceActiveFocus(Qt::TabFocusReason);
        for (int i = 1; i < 30; ++i) {
            // The next row must exist and hold the focus as soon as the key is handled. Only the
            // scrolling that brings it into sight is given time.
            key(Qt::Key_Down);
            ASSERT_NE(tile(i), nullptr) << i;
            ASSERT_EQ(focused(), tile(i)) << i;
            ASSERT_TRUE(waitUntil([&] { return inSight(tile(i)) && drawn(tile(i)); })) << i;
        }
        // made() goes first because it also delivers the pending deletions; the check that row 0
        // is gone depends on that. The same holds for the last row at the end of the round.
        EXPECT_LT(made(), 20);
        EXPECT_EQ(tile(0), nullptr);
        shoot(QStringLiteral("home_long_list_end"), locale);
        // Past the last row's star, Tab goes on to the groups below the rows, and back.
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
        QQuickItem* groups = find(QStringLiteral("homeGroupsHeader"));
        ASSERT_NE(groups, nullptr);
        ASSERT_NE(focused(), nullptr);
        // An item is not its own ancestor, so this asks that the focus be on something inside the
        // groups header.
        EXPECT_TRUE(groups->isAncestorOf(focused())) << focused()->objectName().toStdString();
        EXPECT_TRUE(inSight(groups));
        QTest::keyClick(app->widget(), Qt::Key_Backtab);
        EXPECT_EQ(focused()->objectName(), QStringLiteral("deviceStar:") + ids[29]);
        // Shift+Tab steps back through every row, tile and star, in the rows' order.
        QStringList stops;
        // Starts on the last row's star, which has just been checked and is not recorded. Reaching
        // the first tile takes 30 tiles and 29 stars, 59 presses, so the bound of 80 leaves room
        // and still ends a walk that goes astray.
        for (int i = 0; i < 80 && focused() != tile(0); ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Backtab);
            QQuickItem* now = focused();
            ASSERT_NE(now, nullptr);
            ASSERT_TRUE(waitUntil([&] { return inSight(now); })) << now->objectName().toStdString();
            stops.append(now->objectName());
        }
        QStringList expected;
        // Builds the backward order: tile 29, star 28, tile 28, and so on down to tile 0. No star
        // follows tile 0, as there is no row before it, which gives 59 entries.
        for (int i = 29; i >= 0; --i) {
            expected.append(QStringLiteral("deviceTile:") + ids[i]);
            if (i > 0) {
                expected.append(QStringLiteral("deviceStar:") + ids[i - 1]);
            }
        }
        EXPECT_EQ(stops, expected);
        EXPECT_TRUE(drawn(tile(0)));
        EXPECT_LT(made(), 20);
        EXPECT_EQ(tile(29), nullptr);
    }
}
