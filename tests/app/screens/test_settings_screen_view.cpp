// The Settings screen as a person meets it: the program's root view with the
// program's route controllers over a real container on the cloud stand-in,
// driven by the keyboard alone.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWidget>
#include <QTest>

#include "../flows/flow_fixture.h"
#include "root_view_fixture.h"
#include "screens/route_controllers.h"
#include "screens/settings_screen.h"
#include "view_capture.h"
#include "view_ports/dialog_host.h"
#include "widgets/view_search.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

// Opens the Settings page in a real window, sends it key presses and checks the outcome in QML
// properties, the app settings and the services. A test first calls open(), which builds the
// controllers and the root view for one locale, then pushSettings(), which waits until the page is
// at rest; items are looked up by object name after that. The effects of a key can take several
// turns of the event loop, so they are polled with waitUntil before dependent values are read. Two
// tests use an installation with working services, the third an AppState whose services fail to
// load.
constexpr int kWaitMs = 30'000;

// Members are destroyed in reverse order: the controllers first, then bob, then the tray and the
// emulator he was started with. Keep host and tray declared above bob.
struct SettingsView : test::RootViewTest {
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    std::unique_ptr<RouteControllers> controllers;

    void SetUp() override {
        test::RootViewTest::SetUp();
        bob.start(host.endpoint(), tray);
    }
    void TearDown() override {
        // The view was given the controllers as a bare pointer, so the base class tears down first
        // and they are released after it.
        test::RootViewTest::TearDown();
        controllers.reset();
    }

    // State and flows are parameters so that the same page can be built over bob's services or
    // over an AppState without them.
    void open(const QString& locale, AppState& state, TransferFlows& flows) {
        controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = flows,
            .tray = tray,
            .appState = state,
            .settings = AppSettings::instance(),
            .ui = &UiHost::instance(),
        });
        addScreenControllers(*controllers);
        openRootView(locale, KovraAppOptions{.controllers = controllers.get()});
        // Qt gives a widget keyboard focus only in the active window, and tabTo() and tabStops()
        // depend on that focus.
        window->activateWindow();
    }
    // As the this-device tile opens it: over the first route.
    void pushSettings() {
        app->navigator().pushNamed(QStringLiteral("/settings"));
        // A current controller alone is not enough: while the stack is busy its transition still
        // runs, and positions read then would be those of a moving page.
        ASSERT_TRUE(waitUntil([&] {
            auto* stack = app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
            return screen() && stack && !stack->property("busy").toBool() &&
                   find(QStringLiteral("settingsSectionApp")) != nullptr;
        }));
    }
    // Null when no app is open or another route's controller is current, so a wait can poll it;
    // after pushSettings() the tests dereference it directly.
    SettingsScreen* screen() const {
        return app ? qobject_cast<SettingsScreen*>(app->navigator().currentController()) : nullptr;
    }
    void shoot(const QString& what, const QString& locale) {
        // Lets queued changes take effect before the picture is taken. With "qr" and "ar" the file
        // is settings_qr_ar.png.
        QCoreApplication::processEvents();
        test::saveViewScreenshot(*window, *app->widget(),
                                 QStringLiteral("settings_%1_%2.png").arg(what, locale));
    }
    QQuickItem* focused() const { return app->widget()->quickWindow()->activeFocusItem(); }
    // Tab from the start of the window until `item` has the focus.
    bool tabTo(QQuickItem* item) {
        app->widget()->setFocus();
        // Tab wraps round, and the full page has eleven stops, so forty presses pass each of them
        // at least three times before the search gives up.
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
            if (focused() == item) {
                return true;
            }
        }
        return false;
    }
    void key(Qt::Key k) { QTest::keyClick(app->widget(), k); }
    // The object names of the page's Tab stops, in Tab order from the first.
    QStringList tabStops() {
        QStringList names;
        app->widget()->setFocus();
        for (int i = 0; i < 30; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
            QQuickItem* item = focused();
            QString name;
            // Focus may sit on an unnamed inner part of a control, so the nearest named ancestor
            // stands for the stop.
            for (QQuickItem* up = item; up && name.isEmpty(); up = up->parentItem()) {
                name = up->objectName();
            }
            // The first name coming round again ends the cycle: presses landing on A, B, C, A give
            // A, B, C. If it does not recur, the loop ends after thirty names.
            if (!names.isEmpty() && names.first() == name) {
                break;
            }
            names.append(name);
        }
        return names;
    }
};

}  // namespace

TEST_F(SettingsView, ThisDeviceAndTheAppSectionReadInBothDirectionsAndRenameByKeyboard) {
    for (const char* tag : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(tag);
        SCOPED_TRACE(tag);
        open(locale, *bob.state, *bob.flows);
        pushSettings();
        QQuickItem* field = find(QStringLiteral("settingsNameField"));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->property("text").toString(), bob.services().deviceName());
        EXPECT_EQ(find(QStringLiteral("settingsSaveName")), nullptr) << "no save button for the current name";
        EXPECT_EQ(find(QStringLiteral("settingsDeviceId"))->property("text").toString(), bob.id());
        EXPECT_EQ(find(QStringLiteral("settingsPlatform"))->property("name").toString(),
                  QStringLiteral("brand_linux"));
        shoot(QStringLiteral("device"), locale);
        test::expectKeyboardAccessible(*app->widget(), pageBody(), QStringLiteral("Settings page"));

        // Reading order: the name, its link actions, the language, the switches.
        EXPECT_EQ(tabStops(), (QStringList{"backButton", "aboutButton", "settingsNameField",
                                           "settingsCopyLink", "settingsShowQr", "settingsShareEmail",
                                           "settingsLanguage", "settingsAutoAccept", "settingsAlwaysUseCloud",
                                           "settingsSystemTray", "settingsReduceMotion"}));

        // Mirrored: the avatar starts the line on the side the language reads from.
        QQuickItem* avatar = find(QStringLiteral("settingsAvatar"));
        // The two items may have different parents, so both positions are mapped to the scene
        // before they are compared.
        const qreal avatarX = avatar->mapToScene({0, 0}).x();
        const qreal fieldX = field->mapToScene({0, 0}).x();
        // One comparison covers both directions: the avatar must have the larger x in Arabic and
        // must not in English.
        EXPECT_EQ(avatarX > fieldX, locale == QLatin1String("ar"));

        // A new name by keyboard: the save button shows, Return saves, and
        // the screen goes back to the one below.
        ASSERT_TRUE(tabTo(field));
        // End puts the cursor behind the current name, so the typed text is appended: "Bob" and "
        // ar" become "Bob ar".
        key(Qt::Key_End);
        QTest::keyClicks(app->widget(), QStringLiteral(" ") + locale);
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("settingsSaveName")) != nullptr; }));
        shoot(QStringLiteral("dirty"), locale);
        key(Qt::Key_Return);
        // Settings was pushed over the first route, so depth 1 means that the page has closed. The
        // name is read after that.
        ASSERT_TRUE(waitUntil([&] { return app->navigator().depth() == 1; }, kWaitMs));
        EXPECT_EQ(bob.services().deviceName(), QStringLiteral("Bob ") + locale);
        // Both passes share bob, and the next one expects to start from "Bob" again.
        runTask(bob.services().updateDeviceName(QStringLiteral("Bob")));
    }
}

TEST_F(SettingsView, TheLanguageChangesAtOnceAndTheFavoriteQrCodeOpensAndClosesByKeyboard) {
    open(QStringLiteral("en"), *bob.state, *bob.flows);
    // With no stored locale the menu stands at entry 0, from which the key presses below are
    // counted. The store is changed behind the settings' back, so they have to be reloaded.
    store.values.remove(AppSettings::kLocaleKey);
    runTask(AppSettings::instance().reloadForTest());
    pushSettings();
    QQuickItem* language = find(QStringLiteral("settingsLanguage"));
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->property("currentIndex").toInt(), 0);

    ASSERT_TRUE(tabTo(language));
    key(Qt::Key_Return);
    QObject* popup = language->property("popup").value<QObject*>();
    // Shown once its opening has faded in.
    ASSERT_TRUE(waitUntil(
        [&] { return popup->property("visible").toBool() && popup->property("opacity").toReal() == 1.0; }));
    shoot(QStringLiteral("language_menu"), QStringLiteral("en"));
    // "System default", "English", "বাংলা", then "العربية".
    for (int i = 0; i < 3; ++i) {
        key(Qt::Key_Down);
    }
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return UiHost::instance().rightToLeft(); }));
    EXPECT_EQ(store.values.value(AppSettings::kLocaleKey),
              test::FakePreferencesStore::Value(QStringLiteral("ar")));
    // The title is looked up again on each poll and compared with the current strings, so the wait
    // ends when the page itself shows the new language.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* title = find(QStringLiteral("frameTitle"));
        return title && title->property("text").toString() == UiHost::instance().strings()->navSettings();
    }));
    EXPECT_EQ(language->property("currentIndex").toInt(), 3);
    // Whether a local address is known depends on the machine, so the translated fallback is
    // checked only where it applies.
    if (bob.services().localAddress() == QLatin1String(kUnknownLocalAddress)) {
        EXPECT_TRUE(find(QStringLiteral("settingsAddress"))
                        ->property("text")
                        .toString()
                        .endsWith(UiHost::instance().strings()->thisDeviceAddressUnknown()));
    }
    // The focus may be on the menu or on an item inside it; either counts.
    EXPECT_TRUE(focused() == language || (focused() && language->isAncestorOf(focused())))
        << "the keyboard stays on the menu";
    shoot(QStringLiteral("switched"), QStringLiteral("ar"));

    // The QR code of the favourite link, shown and closed from the keyboard.
    QQuickItem* qr = find(QStringLiteral("settingsShowQr"));
    ASSERT_TRUE(tabTo(qr));
    key(Qt::Key_Return);
    DialogHost* dialogs = UiHost::instance().dialogs();
    ASSERT_TRUE(waitUntil([&] { return dialogs->openDialogs().size() == 1; }, kWaitMs));
    QObject* dialog = dialogs->openDialogs().first();
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    // The link stays busy for as long as the dialog is open, and the disabled button keeps a
    // second press from opening another one.
    EXPECT_TRUE(screen()->linkBusy());
    EXPECT_FALSE(qr->isEnabled());
    shoot(QStringLiteral("qr"), QStringLiteral("ar"));
    test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("favorite QR dialog"));
    key(Qt::Key_Escape);
    // Waits for both, as the dialog leaving the list and the flag clearing need not happen in the
    // same turn.
    ASSERT_TRUE(waitUntil([&] { return dialogs->openDialogs().isEmpty() && !screen()->linkBusy(); }));
    EXPECT_TRUE(qr->isEnabled());

    // Back to following the system.
    ASSERT_TRUE(tabTo(language));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return popup->property("visible").toBool(); }));
    // Home jumps to entry 0 from wherever the list stands, here from entry 3.
    key(Qt::Key_Home);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !UiHost::instance().rightToLeft(); }));
    // Following the system is stored as a missing key, not as a value of its own.
    EXPECT_FALSE(store.values.contains(AppSettings::kLocaleKey));
}

TEST_F(SettingsView, WithoutServicesOnlyTheAppSectionShowsAndItsSwitchesWork) {
    // Declared before noServices, which takes its address, and so destroyed after it.
    test::FakePreferencesStore prefs;
    AppState noServices{AppStateSeams{[]() -> QCoro::Task<std::unique_ptr<AppServices>> {
                                          throw StateError(QStringLiteral("no container here"));
                                          // Not reached, but co_return makes the lambda a
                                          // coroutine. Without it the error would leave the call
                                          // itself instead of being carried by the task.
                                          co_return std::unique_ptr<AppServices>();
                                      },
                                      &prefs}};
    TransferFlows flows{noServices, tray, AppSettings::instance()};
    for (const char* tag : {"en", "ar"}) {
        const QString locale = QString::fromLatin1(tag);
        SCOPED_TRACE(tag);
        open(locale, noServices, flows);
        pushSettings();
        EXPECT_FALSE(screen()->servicesLoaded());
        EXPECT_EQ(find(QStringLiteral("settingsNameField")), nullptr);
        EXPECT_EQ(find(QStringLiteral("settingsSectionThisDevice")), nullptr);
        shoot(QStringLiteral("no_services"), locale);
        test::expectKeyboardAccessible(*app->widget(), pageBody(),
                                       QStringLiteral("Settings without services"));

        // Space on a focused switch row turns it on and the setting with it.
        QQuickItem* tray = find(QStringLiteral("settingsSystemTray"));
        ASSERT_TRUE(tabTo(tray));
        key(Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return AppSettings::instance().minimizeToTray(); }));
        EXPECT_TRUE(tray->property("checked").toBool());
        // Return toggles the row as Space does, and leaves the setting off for the next locale.
        key(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return !AppSettings::instance().minimizeToTray(); }));
        EXPECT_FALSE(tray->property("checked").toBool());

        // The back arrow with nothing below goes to Home.
        ASSERT_TRUE(app->navigator().pop());
        app->navigator().replaceNamed(QStringLiteral("/settings"));
        ASSERT_TRUE(waitUntil([&] { return screen() != nullptr && app->navigator().depth() == 1; }));
        screen()->goBack();
        ASSERT_TRUE(waitUntil([&] { return app->navigator().currentRoute() == QLatin1String("/home"); }));
    }
}
