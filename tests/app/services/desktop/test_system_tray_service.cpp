#include <gtest/gtest.h>

#include <QWidget>
#include <memory>
#include <optional>

#include "fake_preferences_store.h"
#include "fake_tray_backend.h"
#include "log_capture.h"
#include "run_task.h"
#include "services/desktop/kovra_window_listener.h"
#include "services/desktop/system_tray_service.h"
#include "services/device/app_settings.h"
#include "window/window_control.h"

using namespace kovra;
using kovra::test::FakePreferencesStore;
using kovra::test::FakeTrayBackend;
using kovra::test::LogCapture;
using kovra::test::runTask;
using kovra::test::waitUntil;
using Click = platform::TrayBackend::Click;

namespace {

// A shown window with the tray service and the window listener over it;
// the process exit is recorded instead of taken.
struct TrayFixture : ::testing::Test {
    FakePreferencesStore store;
    FakeTrayBackend backend;
    QWidget window;
    platform::WindowControl control;
    std::optional<int> exitCode;
    std::unique_ptr<SystemTrayService> tray;
    std::unique_ptr<KovraWindowListener> listener;
    LogCapture log;
    QString locale = QStringLiteral("en");

    // Also run between the rows of a table, so each row starts afresh.
    void SetUp() override {
        store.values.clear();
        backend.reset();
        exitCode.reset();
        locale = QStringLiteral("en");
        log.clear();
        window.setWindowState(Qt::WindowNoState);
        AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
        window.resize(450, 500);
        window.show();
        control.attach(&window);
        auto exit = [this](int code) { exitCode = code; };
        tray = std::make_unique<SystemTrayService>(
            AppSettings::instance(),
            SystemTrayService::Seams{.backend = &backend,
                                     .window = &control,
                                     .labels =
                                         [this] {
                                             return TrayLabels{"Show:" + locale, "Quit:" + locale};
                                         },
                                     .exit = exit});
        listener = std::make_unique<KovraWindowListener>(control, *tray, exit);
    }
    void TearDown() override {
        listener.reset();
        tray.reset();
        AppSettings::resetForTest();
    }

    void start(bool trayOn) {
        store.values[AppSettings::kMinimizeToTrayKey] = trayOn;
        runTask(AppSettings::instance().load());
        runTask(tray->init());
    }
};

}  // namespace

TEST_F(TrayFixture, CloseAndMinimiseFollowTheTraySetting) {
    struct Row {
        bool trayOn;
        bool close;  // else minimise
        bool hidden;
        std::optional<int> exit;
    };
    const Row rows[] = {
        {false, true, true, 0},
        {false, false, false, std::nullopt},
        {true, true, true, std::nullopt},
        {true, false, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "tray " << row.trayOn << (row.close ? " close" : " minimise"));
        TearDown();
        SetUp();
        start(row.trayOn);
        ASSERT_EQ(tray->isEnabled(), row.trayOn);
        if (row.close) {
            window.close();
        } else {
            window.setWindowState(Qt::WindowMinimized);
        }
        if (row.exit) {
            ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
        } else {
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(exitCode, row.exit);
        EXPECT_EQ(window.isHidden(), row.hidden);
        // The icon stays while the tray is on.
        EXPECT_EQ(backend.iconShown, row.trayOn);
    }
}

TEST_F(TrayFixture, TurningOnSetsUpTheIconMenuAndToolTip) {
    start(true);
    EXPECT_TRUE(log.loggedLine("SystemTrayService: tray enabled"));
    EXPECT_EQ(backend.iconPath, QStringLiteral(":/assets/icons/kovra_tray.png"));
    EXPECT_EQ(backend.toolTip, QStringLiteral("Kovra"));
    const QList<platform::TrayMenuItem> expected{{"show", "Show:en"}, {"", ""}, {"quit", "Quit:en"}};
    EXPECT_EQ(backend.menu, expected);
    EXPECT_TRUE(control.interceptsClose());

    // A language change alone leaves the existing menu as it is.
    locale = QStringLiteral("de");
    runTask(AppSettings::instance().setLocale(Locale(QStringLiteral("de"))));
    EXPECT_EQ(backend.menu, expected);
}

TEST_F(TrayFixture, TrayEventsAndMenuItems) {
    start(true);
    window.hide();
    backend.click(Click::left);
    EXPECT_TRUE(window.isVisible());

    backend.click(Click::right);
    EXPECT_EQ(backend.menuPopUps, 1);

    window.hide();
    backend.choose(QStringLiteral("something else"));
    EXPECT_FALSE(window.isVisible());
    backend.choose(QStringLiteral("show"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(exitCode.has_value());

    backend.choose(QStringLiteral("quit"));
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(backend.iconShown);
    EXPECT_FALSE(control.interceptsClose());
}

TEST_F(TrayFixture, TurningOffWhileHiddenShowsTheWindowAgain) {
    start(true);
    window.close();
    ASSERT_TRUE(window.isHidden());

    runTask(AppSettings::instance().setMinimizeToTray(false));
    EXPECT_FALSE(tray->isEnabled());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(backend.iconShown);
    EXPECT_TRUE(log.loggedLine("SystemTrayService: tray disabled"));

    // Closing now ends the program.
    window.close();
    ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
    EXPECT_EQ(exitCode, 0);
}

TEST_F(TrayFixture, OnOffOnInQuickSuccessionEndsEnabled) {
    start(false);
    AppSettings& settings = AppSettings::instance();
    // Not awaited one by one: the changes queue up.
    auto first = settings.setMinimizeToTray(true);
    auto second = settings.setMinimizeToTray(false);
    auto third = settings.setMinimizeToTray(true);
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));
    EXPECT_TRUE(tray->isEnabled());
    EXPECT_TRUE(backend.iconShown);
    EXPECT_EQ(backend.removals, 1);
}

TEST_F(TrayFixture, ASetUpFailureLeavesTheTrayOffAndClosingEndsTheProgram) {
    struct Row {
        const char* name;
        bool available;
        bool failIcon;
        const char* error;
    };
    // Without a tray host an icon would never be seen, and a hidden window
    // could not be brought back.
    const Row rows[] = {
        {"no tray host", false, false,
         "SystemTrayService: tray setup failed: no system tray on this desktop"},
        {"icon refused", true, true, "SystemTrayService: tray setup failed: icon refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        backend.available = row.available;
        backend.failIcon = row.failIcon;
        start(true);
        EXPECT_TRUE(log.loggedLine(QString::fromUtf8(row.error))) << log.lines().join("\n").toStdString();
        EXPECT_FALSE(tray->isEnabled());
        EXPECT_FALSE(backend.iconShown);
        EXPECT_FALSE(control.interceptsClose());

        window.setWindowState(Qt::WindowMinimized);
        QCoreApplication::processEvents();
        EXPECT_FALSE(window.isHidden());
        window.close();
        ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
        EXPECT_EQ(exitCode, 0);
    }
}
