// The frame around every route in the real root view: the app bar, the
// main menu, back requests, the cover, About and the licences, the
// placeholder screens; each photographed in English and Arabic.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <memory>

#include "../program/quiet_network.h"
#include "fake_secure_key_store.h"
#include "free_ports.h"
#include "program/app_services.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/navigator.h"
#include "services/device/app_settings.h"
#include "view_capture.h"
#include "widgets/dialog_host.h"
#include "widgets/kovra_scaffold.h"
#include "widgets/licence_registry.h"
#include "widgets/view_search.h"

using namespace kovra;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

// Drives a real root view and looks at it from outside, by object names and QML properties. The
// helpers keep no pointers: each call starts again from the app's root item, because a route
// change or a replaced page would leave an old pointer stale. Call open() before the other
// helpers, since they dereference the app and the navigator's stack unchecked. The usual order is
// to ask for something, wait until the state shows it, then check it.
struct FrameViewFixture : test::RootViewTest {
    void open(const QString& locale = QStringLiteral("en")) { openRootView(locale); }

    QQuickItem* stack() const {
        return app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
    }
    QQuickItem* page() const { return stack()->property("currentItem").value<QQuickItem*>(); }
    QString pageName() const { return page() ? page()->objectName() : QString(); }
    // The name alone is not enough: the new page can already be the current item while the stack
    // is still busy changing to it. Waiting for both keeps clicks and screenshots out of a
    // half-finished transition.
    bool showsPage(const QString& name) const {
        return pageName() == name && stack()->property("busy").toBool() == false;
    }
    // The item of that name on the current page or in its menu, if shown.
    QQuickItem* shown(const QString& name) const {
        // The menu is reached through the page's property and searched as a second root. The page
        // comes first, so it wins if both have an item of that name. A null root is skipped, as on
        // a page without a menu.
        for (QObject* root : {static_cast<QObject*>(page()), menu()}) {
            if (auto* item = qobject_cast<QQuickItem*>(root ? findShownView(root, name) : nullptr)) {
                return item;
            }
        }
        return nullptr;
    }
    QString text(const QString& name) const {
        QQuickItem* item = shown(name);
        // A missing item gives a visible marker instead of an empty string, so a failed comparison
        // tells the two apart. The marker is not empty, so a check for non-empty text must first
        // make sure that the item is shown.
        return item ? item->property("text").toString() : QStringLiteral("<not shown>");
    }
    QObject* menu() const {
        QQuickItem* current = page();
        return current ? current->property("menu").value<QObject*>() : nullptr;
    }
    // In Qt Quick Controls a popup counts as opened when no enter or exit transition is running.
    // So false here can also mean a menu that is still sliding out; where the menu must be gone,
    // wait for its visible property instead.
    bool menuOpen() const { return menu() && menu()->property("opened").toBool(); }
    void click(const QString& name) {
        QQuickItem* item = shown(name);
        // A fatal assertion in a helper leaves the helper alone: the failure is recorded, but the
        // calling test goes on with its next line.
        ASSERT_NE(item, nullptr) << name.toStdString();
        // Emits the control's clicked signal directly, with no mouse event, so position and hit
        // testing play no part. The tests of keys and mouse buttons send real events through QTest
        // instead.
        QMetaObject::invokeMethod(item, "clicked");
    }
    void openMenu() {
        click(QStringLiteral("menuButton"));
        ASSERT_TRUE(waitUntil([&] { return menuOpen(); }));
    }
    void push(const QString& route) {
        // A named route's page is called "page:" plus the route, so "/devices" is awaited as
        // "page:/devices". The first page, whose route is "/", is therefore "page:/".
        app->navigator().pushNamed(route);
        ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:") + route); }))
            << route.toStdString();
    }
    // The object name of the item with the keyboard focus.
    QString focused() const {
        // The focus is read from the Quick window inside the widget. The widget's own focus would
        // only say that the view as a whole has it, not which item.
        QQuickItem* item = app->widget()->quickWindow()->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    // Tab until the item of that name has the focus.
    bool tabTo(const QString& name) {
        // The focus is checked before each key, so an item that already has it costs no Tab. The
        // limit of 12 keys ends the search when the item is not in the tab order.
        for (int i = 0; i < 12 && focused() != name; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
        }
        return focused() == name;
    }
    QObject* openDialog() const {
        const QList<QObject*> open = app->dialogs()->openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }
    void saveScreenshot(const QString& name) {
        // An answered dialog goes by deferred deletion, which a nested wait does not deliver.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The pending deletions have just been run for every object, so a pointer to a dialog that
        // was already closed must not be used after this call.
        test::saveViewScreenshot(*window, *app->widget(), name);
    }
};

}  // namespace

// Two flags give four cases, and all four are listed. The second row matters most: a frame with
// its own handler gets the request even when there is no route below.
TEST(BackAction, OnBackTakesEveryRequestElseOnlyARouteBelowIsLeftFor) {
    const struct {
        bool hasOnBack, canPop;
        BackAction::Value action;
    } rows[] = {
        {true, true, BackAction::RunOnBack},
        {true, false, BackAction::RunOnBack},
        {false, true, BackAction::Pop},
        {false, false, BackAction::Ignore},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(backAction(row.hasOnBack, row.canPop), row.action) << row.hasOnBack << row.canPop;
    }
}

TEST(MenuModel, MarksTheFramesSectionAndReplacesOnlyForAnotherItem) {
    Navigator navigator;
    // Gives the navigator its first route, "/" at depth 1. The checks after the loop measure from
    // that state.
    navigator.setHome({});
    MenuModel model;
    model.setNavigator(&navigator);
    const struct {
        MenuSection section;
        const char* selectedRoute;  // none for the placeholder screens
    } rows[] = {
        {KovraMenuSection::Home, "/home"},       {KovraMenuSection::Devices, "/devices"},
        {KovraMenuSection::Groups, "/groups"},   {KovraMenuSection::Settings, "/settings"},
        {KovraMenuSection::Family, nullptr},     {KovraMenuSection::History, nullptr},
        {KovraMenuSection::Influencer, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.section));
        model.setSection(row.section);
        // Every marked route is collected, not just the first, so two items marked at once fail as
        // well. A section without a menu item must give an empty list.
        QStringList selected;
        for (int i = 0; i < model.rowCount(); ++i) {
            if (model.data(model.index(i), MenuModel::SelectedRole).toBool()) {
                selected.append(model.data(model.index(i), MenuModel::RouteRole).toString());
            }
        }
        EXPECT_EQ(selected,
                  row.selectedRoute ? QStringList{QString::fromLatin1(row.selectedRoute)} : QStringList{});
    }

    model.setSection(KovraMenuSection::Devices);
    // choose() takes a row index and tells whether it navigated. With Devices as the section, row
    // 1 is the selected item, so the route stays "/"; row 2 then goes to "/groups".
    EXPECT_FALSE(model.choose(1)) << "the selected item only closes the menu";
    EXPECT_EQ(navigator.currentRoute(), QStringLiteral("/"));
    EXPECT_TRUE(model.choose(2));
    EXPECT_EQ(navigator.currentRoute(), QStringLiteral("/groups"));
    // A push would have made the depth 2.
    EXPECT_EQ(navigator.depth(), 1) << "replaced, not pushed";
    EXPECT_FALSE(model.choose(7));
}

TEST(Licences, EachPackageIsRegisteredOnceAndTheFirstTextStays) {
    // The constructor's own list holds the same package twice, so the rule is tested there as well
    // as in registerOnce(). The first text, "a", must be the one that stays.
    LicenceRegistry registry(
        {{QStringLiteral("Qt Base"), {QStringLiteral("libqt6core6")}, QStringLiteral("a")},
         {QStringLiteral("Qt Base"), {QStringLiteral("libqt6gui6")}, QStringLiteral("b")}});
    ASSERT_EQ(registry.entries().size(), 1u);
    const struct {
        const char* package;
        const char* text;
        bool added;
    } rows[] = {
        {"Inter", "OFL", true}, {"Inter", "other", false}, {"inter", "x", true}, {"Qt Base", "c", false}};
    for (const auto& row : rows) {
        EXPECT_EQ(
            registry.registerOnce({QString::fromLatin1(row.package), {}, QString::fromLatin1(row.text)}),
            row.added)
            << row.package;
    }
    // One entry from the constructor plus the two accepted rows makes three. Entries keep the
    // order in which they were registered, which the two index checks rely on.
    ASSERT_EQ(registry.entries().size(), 3u);
    EXPECT_EQ(registry.entries()[0].text, QStringLiteral("a"));
    EXPECT_EQ(registry.entries()[1].text, QStringLiteral("OFL"));

    // What the build embedded: every text is there and no package twice.
    std::vector<LicenceEntry> program = programLicences();
    // The view font's licence is not part of programLicences() and is added by hand. The licence
    // page's row count is checked with the same extra one.
    program.push_back(viewFontLicence());
    QSet<QString> packages;
    for (const LicenceEntry& entry : program) {
        // A text of at most 100 characters fails, so a licence embedded empty or cut to a stub is
        // noticed.
        EXPECT_GT(entry.text.size(), 100) << entry.package.toStdString();
        EXPECT_FALSE(packages.contains(entry.package)) << entry.package.toStdString();
        packages.insert(entry.package);
    }
    EXPECT_TRUE(viewFontLicence().text.contains(QStringLiteral("Open Font License")));
}

TEST_F(FrameViewFixture, EveryRouteOpensInsideTheFrameWithItsTitle) {
    open();
    // The detail route shares the title "Groups" with its list. Settings is the one row with a
    // back button instead of the menu button; the smaller logo and the hidden app title follow
    // from that.
    const struct {
        const char* route;
        const char* title;
        bool menu;
        bool back;
        const char* placeholderIcon;
    } rows[] = {
        {"/home", "Home", true, false, nullptr},
        {"/devices", "Devices", true, false, nullptr},
        {"/groups", "Groups", true, false, nullptr},
        {"/groups/detail", "Groups", true, false, nullptr},
        {"/settings", "Settings", false, true, nullptr},
        {"/family", "Family", true, false, "family_restroom"},
        {"/history", "History", true, false, "history"},
        {"/influencer", "Influencer", true, false, "campaign"},
    };
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    EXPECT_EQ(text(QStringLiteral("frameTitle")), QStringLiteral("Home"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        push(QString::fromLatin1(row.route));
        EXPECT_EQ(text(QStringLiteral("frameTitle")), QString::fromLatin1(row.title));
        EXPECT_EQ(shown(QStringLiteral("menuButton")) != nullptr, row.menu);
        EXPECT_EQ(menu() != nullptr, row.menu) << "no menu drawer without the menu button";
        EXPECT_EQ(shown(QStringLiteral("backButton")) != nullptr, row.back);
        // The logo is 36 wide beside a back button and 40 otherwise.
        EXPECT_EQ(shown(QStringLiteral("appBarLogo"))->width(), row.back ? 36 : 40);
        EXPECT_EQ(shown(QStringLiteral("appBarAppTitle")) != nullptr, !row.back);
        if (row.placeholderIcon) {
            EXPECT_EQ(shown(QStringLiteral("placeholderIcon"))->property("name").toString(),
                      QString::fromLatin1(row.placeholderIcon));
            EXPECT_EQ(text(QStringLiteral("placeholderHeading")), QString::fromLatin1(row.title));
            EXPECT_EQ(text(QStringLiteral("placeholderComingSoon")), QStringLiteral("Coming soon"));
            // The menu has no item for a placeholder screen, so nothing in it may be highlighted.
            // It must be open for this check, because shown() finds no item in a closed menu.
            openMenu();
            for (const char* item : {"/home", "/devices", "/groups", "/settings"}) {
                EXPECT_FALSE(shown(QStringLiteral("menuItem:") + QLatin1String(item))
                                 ->property("highlighted")
                                 .toBool())
                    << item;
            }
            // The menu is closed before the next row pushes its page over this one.
            QMetaObject::invokeMethod(menu(), "close");
            ASSERT_TRUE(waitUntil([&] { return !menuOpen(); }));
        }
    }
    // No page was popped on the way, so the eight rows lie on top of the first route: 8 + 1 = 9.
    EXPECT_EQ(app->navigator().depth(), int(std::size(rows)) + 1);
}

TEST_F(FrameViewFixture, APlaceholderScreenInEnglishAndArabic) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        push(QStringLiteral("/family"));
        // The English wording is pinned by a literal. For Arabic the text is compared with the
        // strings of the locale now in use, which shows that the page follows the locale without
        // repeating the translation here.
        EXPECT_EQ(text(QStringLiteral("placeholderComingSoon")),
                  QString::fromLatin1(locale) == QLatin1String("en")
                      ? QStringLiteral("Coming soon")
                      : UiHost::instance().strings()->comingSoon());
        saveScreenshot(QStringLiteral("placeholder_family_%1.png").arg(QLatin1String(locale)));
    }
}

TEST_F(FrameViewFixture, ChoosingAMenuItemClosesTheMenuThenReplacesUnlessItIsTheCurrentOne) {
    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    // The spy is set up before the menu first opens, so entry 0 is the opening and entry 1 the
    // closing. The signal is named as a string because the page is known here only as a
    // QQuickItem, which does not declare it.
    QSignalSpy drawerChanges(page(), SIGNAL(endDrawerChanged(bool)));

    openMenu();
    ASSERT_EQ(drawerChanges.size(), 1);
    EXPECT_EQ(drawerChanges.at(0).at(0), QVariant(true));
    EXPECT_EQ(menu()->property("edge").toInt(), int(Qt::RightEdge));
    EXPECT_TRUE(shown(QStringLiteral("menuItem:/home"))->property("highlighted").toBool());
    EXPECT_FALSE(shown(QStringLiteral("menuDeviceName"))) << "no services yet: logo and title only";
    saveScreenshot(QStringLiteral("menu_en.png"));

    // Home is the current section, so the menu must close while the route and the depth stay as
    // they were.
    click(QStringLiteral("menuItem:/home"));
    ASSERT_TRUE(waitUntil([&] { return drawerChanges.size() == 2; }));
    EXPECT_EQ(app->navigator().currentRoute(), QStringLiteral("/"));
    EXPECT_EQ(app->navigator().depth(), 1);
    EXPECT_EQ(drawerChanges.at(1).at(0), QVariant(false));

    openMenu();
    // A page replaced under a menu still sliding out leaves its sheet in the overlay
    // without a window, where the next hover crashes.
    QPointer<QObject> closingMenu = menu();
    // Starts as true so that the check below also fails if the signal never comes and the lambda
    // never runs.
    bool menuShownAtReplace = true;
    // The lambda runs at the moment the navigator announces the new page, which is when the old
    // menu must already be hidden. The guarded pointer turns null if the menu is destroyed first.
    // The page is the connection's context, so the connection ends with the page it belongs to.
    QObject::connect(&app->navigator(), &Navigator::pagePushed, page(),
                     [&] { menuShownAtReplace = closingMenu && closingMenu->property("visible").toBool(); });
    click(QStringLiteral("menuItem:/devices"));
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/devices")); }));
    EXPECT_FALSE(menuShownAtReplace);
    EXPECT_EQ(app->navigator().depth(), 1) << "the first route was replaced";
    // The navigator's list of routes and the stack of pages in QML are counted separately and must
    // agree after a replacement.
    EXPECT_EQ(stack()->property("depth").toInt(), 1);
    EXPECT_EQ(text(QStringLiteral("frameTitle")), QStringLiteral("Devices"));

    // About from the menu closes it and opens the dialog.
    openMenu();
    click(QStringLiteral("menuItem:about"));
    ASSERT_TRUE(waitUntil([&] { return !menuOpen() && openDialog() != nullptr; }));
    EXPECT_EQ(openDialog()->objectName(), QStringLiteral("aboutDialog"));
    app->dialogs()->withdrawAll();
}

TEST_F(FrameViewFixture, TheMenuOpensFromTheLeftInArabicWithItsContentMirrored) {
    open(QStringLiteral("ar"));
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    openMenu();
    EXPECT_EQ(menu()->property("edge").toInt(), int(Qt::LeftEdge));
    QQuickItem* item = shown(QStringLiteral("menuItem:/devices"));
    ASSERT_NE(item, nullptr);
    // The edge alone would show only that the drawer changed sides. The mirrored property of a
    // control shows that the right-to-left direction also reached the items inside it.
    EXPECT_TRUE(item->property("mirrored").toBool());
    EXPECT_EQ(item->property("text").toString(), UiHost::instance().strings()->navDevices());
    saveScreenshot(QStringLiteral("menu_ar.png"));
}

TEST_F(FrameViewFixture, TheMenuHeaderNamesThisDeviceOnceTheServicesAreThere) {
    // The services get a plain pointer to this network. It is declared before them and so outlives
    // them, since locals are destroyed in reverse order.
    test::QuietNetwork network;
    AppServicesSeams seams;
    seams.secureStore = std::make_shared<test::FakeSecureKeyStore>();
    seams.network = &network;
    // With no interfaces there is no address to find, so localAddress() is "unknown" and the
    // header has to say "This device" in its place.
    seams.interfaces = [] { return QList<AddressInterface>{}; };
    // The name contains markup on purpose. It must appear letter for letter, which the check for
    // the plain text format below confirms.
    seams.computerName = [] { return QStringLiteral("Studio <b>PC</b>"); };
    seams.packageVersion = QStringLiteral("1.2.3");
    seams.localeTag = [] { return QStringLiteral("en"); };
    seams.lanBasePort = test::freePortRange(kLanServerPortCount);
    std::unique_ptr<AppServices> services = runTask(AppServices::init(std::move(seams)), 10000);
    ASSERT_EQ(services->localAddress(), QStringLiteral("unknown"));

    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    page()->setProperty("services", QVariant::fromValue(services.get()));
    openMenu();
    ASSERT_NE(shown(QStringLiteral("menuDeviceName")), nullptr);
    // Only the end is compared, so the test does not depend on what the line puts before the name.
    EXPECT_TRUE(text(QStringLiteral("menuDeviceName")).endsWith(QStringLiteral("Studio <b>PC</b>")));
    EXPECT_EQ(shown(QStringLiteral("menuDeviceName"))->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_TRUE(text(QStringLiteral("menuDeviceAddress")).endsWith(QStringLiteral("This device")));
    saveScreenshot(QStringLiteral("menu_with_services_en.png"));
    // Taking the services away must remove the header at once: the next check does not wait.
    page()->setProperty("services", QVariant::fromValue<AppServices*>(nullptr));
    EXPECT_EQ(shown(QStringLiteral("menuDeviceName")), nullptr);
    // The view is taken down here, while the services are still alive. They are locals of this
    // test, whereas app and window belong to the fixture and would otherwise outlast them.
    app.reset();
    window.reset();

    const struct {
        const char* address;
        const char* line;
    } rows[] = {{"unknown", "This device"}, {"192.168.1.5", "192.168.1.5"}, {"Unknown", "Unknown"}};
    // Only the exact word "unknown" is replaced. "Unknown" with a capital passes through
    // unchanged, as a real address does.
    for (const auto& row : rows) {
        EXPECT_EQ(menuAddressLine(QString::fromLatin1(row.address),
                                  *lookupAppLocalizations(Locale(QStringLiteral("en")))),
                  QString::fromLatin1(row.line));
    }
}

TEST_F(FrameViewFixture, BackRequestsLeaveOnlyARouteWithOneBelowUnlessTheFrameTakesThem) {
    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    QQuickWidget* view = app->widget();
    window->activateWindow();
    // QTest hands keys to the widget, which passes them to the item with the focus inside it, so
    // the view needs the focus before the first key.
    view->setFocus();

    // The only route stays, whichever way back is asked for.
    QTest::keyClick(view, Qt::Key_Back);
    QTest::mouseClick(view, Qt::BackButton, {}, QPoint(200, 300));
    // The expected outcome is that nothing changes, so there is no condition to wait for. Pending
    // events are run first, so that a late reaction would still show up in the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(app->navigator().depth(), 1);
    EXPECT_TRUE(showsPage(QStringLiteral("page:/")));

    const struct {
        const char* name;
        std::function<void()> ask;
    } requests[] = {
        {"the back key", [&] { QTest::keyClick(view, Qt::Key_Back); }},
        {"the mouse's back button", [&] { QTest::mouseClick(view, Qt::BackButton, {}, QPoint(200, 300)); }},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.name);
        push(QStringLiteral("/devices"));
        ASSERT_EQ(app->navigator().depth(), 2);
        request.ask();
        ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
        EXPECT_EQ(app->navigator().depth(), 1);
    }

    // A frame that takes back requests hands every one over and stays.
    {
        // A route is pushed first so that there is something to leave for. At depth 1 an ignored
        // request and one handed over would both leave the depth as it was.
        push(QStringLiteral("/devices"));
        QQmlComponent component(app->engine());
        component.setData("import Kovra\nKovraScaffold { hasOnBack: true }",
                          QUrl(QStringLiteral("qrc:/test/back.qml")));
        std::unique_ptr<QObject> frame(component.create());
        ASSERT_NE(frame, nullptr) << component.errorString().toStdString();
        QSignalSpy handed(frame.get(), SIGNAL(back()));
        // Asked twice, so that a frame which hands over just its first request fails. Each request
        // must emit back() and leave the navigator at depth 2.
        QMetaObject::invokeMethod(frame.get(), "requestBack");
        QMetaObject::invokeMethod(frame.get(), "requestBack");
        EXPECT_EQ(handed.size(), 2);
        EXPECT_EQ(app->navigator().depth(), 2);
        app->navigator().pop();
        ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    }

    // Settings takes every back request: from over Home its arrow pops ...
    push(QStringLiteral("/settings"));
    saveScreenshot(QStringLiteral("settings_frame_en.png"));
    click(QStringLiteral("backButton"));
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    // ... and as the only route it goes to Home rather than nowhere.
    app->navigator().replaceNamed(QStringLiteral("/settings"));
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/settings")); }));
    QTest::mouseClick(view, Qt::BackButton, {}, QPoint(200, 300));
    // The page reached is "page:/home", the named route, and not the "page:/" the view started
    // with. The depth of 1 shows that it replaced Settings.
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/home")); }));
    EXPECT_EQ(app->navigator().depth(), 1);
}

TEST_F(FrameViewFixture, TheCoverDriftsOnlyWhileShownAndStandsStillUnderReduceMotion) {
    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    QQuickItem* cover = shown(QStringLiteral("appBarCover"));
    ASSERT_NE(cover, nullptr);
    auto* drift = cover->findChild<QObject*>(QStringLiteral("coverDrift"));
    ASSERT_NE(drift, nullptr);
    // An interval of 500 ms gives 1000 / 500 = 2 steps a second.
    EXPECT_EQ(drift->property("interval").toInt(), 500) << "at most two frames a second";
    ASSERT_TRUE(cover->property("moving").toBool());
    const int start = cover->property("offset").toInt();
    ASSERT_TRUE(waitUntil([&] { return cover->property("offset").toInt() != start; }));

    // The settings object is one instance shared by the whole process, so the change must be
    // undone below. The checks in between are all non-fatal, so a failing one does not skip the
    // reset.
    runTask(AppSettings::instance().setReduceMotion(true));
    EXPECT_FALSE(cover->property("moving").toBool());
    EXPECT_FALSE(drift->property("running").toBool());
    EXPECT_TRUE(showsPage(QStringLiteral("page:/"))) << "swapped without leaving the screen";
    // The same item must still be there. A rebuilt cover would leave the cover and drift pointers
    // used below dangling.
    EXPECT_EQ(shown(QStringLiteral("appBarCover")), cover);

    runTask(AppSettings::instance().setReduceMotion(false));
    EXPECT_TRUE(drift->property("running").toBool());
    // Unlike the setting, the window's state reaches the timer through events, so each change is
    // waited for.
    window->hide();
    ASSERT_TRUE(waitUntil([&] { return !drift->property("running").toBool(); }));
    window->show();
    ASSERT_TRUE(waitUntil([&] { return drift->property("running").toBool(); }));
    // Minimizing is tested apart from hiding because Qt still counts a minimized window as
    // visible, so a check of visibility alone would keep the cover drifting.
    window->showMinimized();
    EXPECT_TRUE(waitUntil([&] { return !drift->property("running").toBool(); }));
}

TEST_F(FrameViewFixture, AboutShowsTheVersionAndItsLicencesListTheFontOnceAndEveryLinkedLibrary) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
        // The second round opens the licence page again in the same process. If opening it
        // registered the font each time, "Inter" would then be counted twice.
        for (int round = 0; round < 2; ++round) {
            click(QStringLiteral("aboutButton"));
            ASSERT_TRUE(waitUntil([&] { return openDialog() && openDialog()->property("opened").toBool(); }));
            QObject* about = openDialog();
            EXPECT_EQ(about->objectName(), QStringLiteral("aboutDialog"));
            auto* version = about->findChild<QQuickItem*>(QStringLiteral("aboutVersion"));
            ASSERT_NE(version, nullptr);
            EXPECT_EQ(version->property("text").toString(),
                      UiHost::instance().strings()->aboutVersion(aboutVersionText()));
            if (round == 0) {
                saveScreenshot(QStringLiteral("about_%1.png").arg(QLatin1String(locale)));
            }
            QMetaObject::invokeMethod(about->findChild<QQuickItem*>(QStringLiteral("licensesButton")),
                                      "clicked");
            // This page is pushed without a route name, so its object name has no "page:" prefix
            // and the navigator's current route is empty.
            ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("licencePage")); }));
            EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
            EXPECT_EQ(app->navigator().currentRoute(), QString()) << "a page with no route name";
            auto* list = shown(QStringLiteral("licenceList"));
            ASSERT_NE(list, nullptr);
            auto* model = list->property("model").value<QAbstractItemModel*>();
            ASSERT_NE(model, nullptr);
            int inter = 0;
            for (int row = 0; row < model->rowCount(); ++row) {
                // The comparison adds 1 for each row that names the font and 0 for the others.
                inter += model->index(row, 0).data(LicencePageModel::PackageRole).toString() == u"Inter";
            }
            EXPECT_EQ(inter, 1) << "round " << round;
            // One row for each licence of the program, plus one for the view font.
            EXPECT_EQ(model->rowCount(), int(programLicences().size()) + 1);
            EXPECT_EQ(text(QStringLiteral("licenceVersion")),
                      UiHost::instance().strings()->aboutVersion(aboutVersionText()));
            if (round == 0) {
                click(QStringLiteral("licence:ICU"));
                // A licence's text appears only after its row is clicked. The wait is needed for
                // the check below: for an item that is not shown, text() returns a marker that is
                // not empty either.
                ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("licenceText:ICU")) != nullptr; }));
                EXPECT_FALSE(text(QStringLiteral("licenceText:ICU")).isEmpty());
                saveScreenshot(QStringLiteral("licences_%1.png").arg(QLatin1String(locale)));
            }
            click(QStringLiteral("backButton"));
            ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
        }
    }
}

// Every shared library the program names beyond the C and C++ runtime has
// its package's licence on the page.
TEST_F(FrameViewFixture, TheLicencePageCoversEveryLibraryTheProgramLinks) {
    QProcess readelf;
    // readelf lists the libraries the program names itself. ldd below would also list what those
    // libraries pull in, so it is used only to find where each name resolves to.
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(KOVRA_PROGRAM_PATH)});
    ASSERT_TRUE(readelf.waitForFinished(10000));
    const QString dynamic = QString::fromUtf8(readelf.readAllStandardOutput());
    QStringList needed;
    // Captures the name between the brackets: a line ending in "(NEEDED) Shared library:
    // [libfoo.so.1]" gives "libfoo.so.1".
    const QRegularExpression entry(QStringLiteral(R"(\(NEEDED\).*\[(.+)\])"));
    for (auto it = entry.globalMatch(dynamic); it.hasNext();) {
        needed.append(it.next().captured(1));
    }
    // Guards against a pass with nothing tested: if readelf printed nothing usable, the loop over
    // the libraries would be empty.
    ASSERT_GT(needed.size(), 5) << dynamic.toStdString();
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(KOVRA_PROGRAM_PATH)});
    ASSERT_TRUE(ldd.waitForFinished(10000));
    const QString resolved = QString::fromUtf8(ldd.readAllStandardOutput());

    open();
    click(QStringLiteral("aboutButton"));
    ASSERT_TRUE(waitUntil([&] { return openDialog() && openDialog()->property("opened").toBool(); }));
    QMetaObject::invokeMethod(openDialog()->findChild<QQuickItem*>(QStringLiteral("licensesButton")),
                              "clicked");
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("licencePage")); }));
    auto* model = shown(QStringLiteral("licenceList"))->property("model").value<QAbstractItemModel*>();
    QSet<QString> covered;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString packages = model->index(row, 0).data(LicencePageModel::DebianPackagesRole).toString();
        // One licence can cover several Debian packages, listed in a single string with ", "
        // between them.
        for (const QString& package : packages.split(QStringLiteral(", "))) {
            covered.insert(package);
        }
    }

    // The names are anchored at the start and must be followed directly by ".so". So "libc.so.6"
    // is skipped as runtime, while "libcrypto.so.3" still needs a licence.
    const QRegularExpression runtime(
        QStringLiteral(R"(^(libc|libm|libstdc\+\+|libgcc_s|ld-linux.*|libpthread|libdl|librt)\.so)"));
    for (const QString& library : needed) {
        if (runtime.match(library).hasMatch()) {
            continue;
        }
        // Finds the path in a line such as "libfoo.so.1 => /usr/lib/libfoo.so.1 (0x...)". The name
        // is escaped because its dots, and any plus signs, have a meaning in a pattern.
        const QRegularExpression line(
            QStringLiteral(R"(\s%1 => (\S+))").arg(QRegularExpression::escape(library)));
        const QString path = line.match(resolved).captured(1);
        ASSERT_FALSE(path.isEmpty()) << library.toStdString();
        QProcess dpkg;
        // The path from ldd may run through symbolic links, so dpkg is asked about the real file.
        dpkg.start(QStringLiteral("dpkg"), {QStringLiteral("-S"), QFileInfo(path).canonicalFilePath()});
        ASSERT_TRUE(dpkg.waitForFinished(10000));
        // dpkg answers with "package:architecture: path" or "package: path". The part before the
        // first colon is the package name in both forms.
        const QString package =
            QString::fromUtf8(dpkg.readAllStandardOutput()).section(QLatin1Char(':'), 0, 0);
        EXPECT_TRUE(covered.contains(package)) << library.toStdString() << " (package "
                                               << package.toStdString() << ") has no licence on the page";
    }
}

// Tab, Enter and Escape alone: the bar's About and menu buttons, the menu's
// items, the About dialog; the control with the focus shows its ring.
TEST_F(FrameViewFixture, TheFrameIsDrivenByTheKeyboardAlone) {
    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    QQuickWidget* view = app->widget();
    window->activateWindow();
    view->setFocus();

    ASSERT_TRUE(tabTo(QStringLiteral("aboutButton"))) << focused().toStdString();
    QQuickItem* about = view->quickWindow()->activeFocusItem();
    // visualFocus is true only when the focus came by the keyboard. It is what a control draws its
    // focus ring from, so focus alone would not prove the ring.
    EXPECT_TRUE(about->property("visualFocus").toBool());
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return openDialog() && openDialog()->property("opened").toBool(); }));
    // The dialog being open does not yet say where the focus is, so that is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return focused() == QStringLiteral("licensesButton"); }))
        << focused().toStdString();
    QTest::keyClick(view, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }));

    ASSERT_TRUE(tabTo(QStringLiteral("menuButton"))) << focused().toStdString();
    QTest::keyClick(view, Qt::Key_Enter);
    ASSERT_TRUE(waitUntil([&] { return menuOpen(); }));
    QTest::keyClick(view, Qt::Key_Escape);
    // Waits for the menu to be hidden, not merely no longer opened: menuOpen() already turns false
    // when the menu starts to slide out.
    ASSERT_TRUE(waitUntil([&] { return !menu()->property("visible").toBool(); }));
    EXPECT_EQ(focused(), QStringLiteral("menuButton")) << "back where the menu was opened";

    // Return, Enter and Space are each used once on the bar's buttons in this test, so all three
    // must press them.
    QTest::keyClick(view, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return menuOpen(); }));
    ASSERT_TRUE(tabTo(QStringLiteral("menuItem:/devices"))) << focused().toStdString();
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/devices")); }));
    EXPECT_FALSE(menuOpen());
}

// The keyboard alone with real key presses: in the open menu the arrow keys
// move through its items, Home and End go to the ends; the desktop's Back
// (Alt+Left) and the mouse's back button anywhere leave a pushed page as its
// back arrow does, but not while the menu is open.
TEST_F(FrameViewFixture, TheArrowsMoveThroughTheMenuAndTheDesktopsBackLeavesAPushedPage) {
    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    QQuickWidget* view = app->widget();
    window->activateWindow();
    view->setFocus();
    ASSERT_TRUE(tabTo(QStringLiteral("menuButton"))) << focused().toStdString();
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return menuOpen(); }));
    // The rows build on one another, each key starting where the last one left the focus. The
    // first Down enters at the first item, and the ends do not wrap: Down on About and Up on Home
    // stay put. The last row must end on Devices, because the Return after the loop chooses the
    // item with the focus.
    const struct {
        Qt::Key key;
        const char* focused;
    } moves[] = {
        {Qt::Key_Down, "menuItem:/home"},     {Qt::Key_Down, "menuItem:/devices"},
        {Qt::Key_End, "menuItem:about"},      {Qt::Key_Down, "menuItem:about"},
        {Qt::Key_Up, "menuItem:/settings"},   {Qt::Key_Home, "menuItem:/home"},
        {Qt::Key_Up, "menuItem:/home"},       {Qt::Key_Down, "menuItem:/devices"},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.focused);
        QTest::keyClick(view, move.key);
        EXPECT_EQ(focused(), QString::fromLatin1(move.focused));
    }
    saveScreenshot(QStringLiteral("menu_arrows_en.png"));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/devices")); }));

    const auto altLeft = [&] { QTest::keyClick(view, Qt::Key_Left, Qt::AltModifier); };
    const struct {
        const char* name;
        std::function<void()> ask;
    } ways[] = {
        {"Alt+Left", altLeft},
        // Over the bar's title, outside the page's body.
        {"the mouse's back button over the bar", [&] {
             // The title is looked up anew on each call, since every pushed page has its own. Its
             // centre is converted to scene coordinates, which are the ones the widget takes for a
             // click.
             QQuickItem* title = shown(QStringLiteral("frameTitle"));
             ASSERT_NE(title, nullptr);
             const QPointF at = title->mapToScene(QPointF(title->width() / 2, title->height() / 2));
             QTest::mouseClick(view, Qt::BackButton, {}, at.toPoint());
         }},
    };
    // Over Home, a pushed page and Settings (which takes back requests itself).
    app->navigator().replaceNamed(QStringLiteral("/"));
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    for (const auto& way : ways) {
        for (const char* route : {"/devices", "/settings"}) {
            // The name of the way and the route together tell which of the four combinations
            // failed.
            SCOPED_TRACE(std::string(way.name) + " on " + route);
            push(QString::fromLatin1(route));
            view->setFocus();
            way.ask();
            ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
            EXPECT_EQ(app->navigator().depth(), 1);
        }
    }
    // Backspace edits text, whatever a desktop lists for Back; the open menu
    // keeps Back.
    push(QStringLiteral("/devices"));
    view->setFocus();
    // The pushed page gives Backspace something to leave, so the depth staying at 2 shows that the
    // key was not taken for Back.
    QTest::keyClick(view, Qt::Key_Backspace);
    QCoreApplication::processEvents();
    EXPECT_EQ(app->navigator().depth(), 2);
    openMenu();
    altLeft();
    QCoreApplication::processEvents();
    // The menu must neither close nor let the request through to the page under it, hence the two
    // checks.
    EXPECT_TRUE(menuOpen());
    EXPECT_EQ(app->navigator().depth(), 2);
    // So does an open dialog.
    QTest::keyClick(view, Qt::Key_Escape);
    // The menu has to be fully hidden before the dialog opens, so that what follows tests the
    // dialog alone.
    ASSERT_TRUE(waitUntil([&] { return !menu()->property("visible").toBool(); }));
    click(QStringLiteral("aboutButton"));
    ASSERT_TRUE(waitUntil([&] { return openDialog() && openDialog()->property("opened").toBool(); }));
    altLeft();
    QCoreApplication::processEvents();
    EXPECT_NE(openDialog(), nullptr);
    EXPECT_EQ(app->navigator().depth(), 2);
}

TEST_F(FrameViewFixture, TheHelpButtonIsRoundAndPressedByTheKeyboardToo) {
    open();
    ASSERT_TRUE(waitUntil([&] { return showsPage(QStringLiteral("page:/")); }));
    QQmlComponent component(app->engine());
    // Made on its own from a line of QML, so the button is tested without a screen that uses it.
    component.setData("import Kovra\nKovraHelpFab {}", QUrl(QStringLiteral("qrc:/test/help.qml")));
    std::unique_ptr<QObject> object(component.create());
    auto* fab = qobject_cast<QQuickItem*>(object.get());
    ASSERT_NE(fab, nullptr) << component.errorString().toStdString();
    // An item can take the keyboard focus only inside a window's scene, and becoming a child of
    // the page puts it there. This sets the visual parent, not the owner: the unique_ptr still
    // deletes the button, before the fixture takes the page down.
    fab->setParentItem(page());
    EXPECT_EQ(fab->size(), QSizeF(56, 56));
    QSignalSpy presses(fab, SIGNAL(clicked()));
    window->activateWindow();
    app->widget()->setFocus();
    fab->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(fab->hasActiveFocus());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        QTest::keyClick(app->widget(), key);
    }
    // Three keys, one click each. A key that did nothing, or one that clicked twice, would change
    // the count.
    EXPECT_EQ(presses.size(), 3);
}
