// The update offer as the Home screens of one process make it: one check,
// 30 s of virtual time after the first screen, of a manifest served on
// loopback; the offer's answer, the desktop's launcher and the program's
// end are fakes. The screens run without a container: the check needs none.
#include <gtest/gtest.h>

#include "build_constants.h"
#include "fake_clock.h"
#include "fake_preferences_store.h"
#include "fake_url_launcher.h"
#include "flows/transfer_flows.h"
#include "log_capture.h"
#include "program/app_state.h"
#include "qt_printers.h"
#include "run_task.h"
#include "screens/home_screen.h"
#include "screens/update_prompt.h"
#include "scripted_http_peer.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/desktop/updates_service.h"
#include "services/device/app_settings.h"
#include "utilities/errors.h"

using namespace kovra;
using test::PeerAction;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

QString running() {
    return QString::fromUtf8(build::kAppVersion);
}

QString downloadPage() {
    return makerWebOrigin() + QStringLiteral("/download/kovra-9.9.9.tar.gz");
}

class HomeUpdates : public ::testing::Test {
protected:
    HomeUpdates() { startProcess(); }

    // A process of its own: nothing checked, offered, opened or ended yet.
    void startProcess() {
        prompt = std::make_unique<UpdatePrompt>(UpdatePrompt::Seams{
            .check = [this] { return UpdatesService::checkForUpdates(manifestAddress()); },
            .ask = [this](QString version) -> QCoro::Task<bool> {
                offered.append(version);
                co_return download;
            },
            .launcher = &launcher,
            .exit = [this](int code) { exits.append(code); },
        });
        QObject::connect(prompt.get(), &UpdatePrompt::checked, [this] { ++checks; });
        context.updates = prompt.get();
        checks = 0;
        offered.clear();
        launcher.opened.clear();
        exits.clear();
        requestsBefore = manifest.requests().size();
        log.clear();
    }
    std::unique_ptr<HomeScreen> open() {
        return std::make_unique<HomeScreen>(context, QList<OutgoingFile>{});
    }
    QUrl manifestAddress() const { return manifest.address().resolved(QUrl(QStringLiteral("/m.json"))); }
    void serve(const QString& version, const QString& url = downloadPage()) {
        manifestBody =
            QByteArray(R"({"version":")") + version.toUtf8() + R"(","url":")" + url.toUtf8() + "\"}";
    }
    // Past the 30 s, then until the check has run to its end.
    void runCheck() {
        clock.advance(kUpdateCheckDelayMs);
        ASSERT_TRUE(waitUntil([&] { return checks == 1; }, kWaitMs));
    }
    size_t requests() const { return manifest.requests().size() - requestsBefore; }

    test::LogCapture log;
    test::FakePreferencesStore prefs;
    AppState state{AppStateSeams{[]() -> QCoro::Task<std::unique_ptr<AppServices>> {
                                     throw StateError(QStringLiteral("no container here"));
                                     co_return std::unique_ptr<AppServices>();
                                 },
                                 &prefs}};
    TransferTrayController tray;
    TransferFlows flows{state, tray, AppSettings::instance()};
    test::FakeClock clock;
    test::FakeUrlLauncher launcher;
    QList<int> exits;
    QStringList offered;
    bool download = false;
    int status = 200;
    QByteArray manifestBody;
    test::ScriptedHttpPeer manifest{
        [this](const test::PeerRequest&) { return PeerAction::answer(status, manifestBody); }};
    size_t requestsBefore = 0;
    std::unique_ptr<UpdatePrompt> prompt;
    RouteContext context{.flows = flows,
                         .tray = tray,
                         .appState = state,
                         .settings = AppSettings::instance(),
                         .clock = &clock,
                         .sleeper = &clock};
    int checks = 0;
};

}  // namespace

TEST(UpdateOffer, AnyOtherVersionIsOfferedOnlyWithADownloadOnTheMakersSite) {
    const struct {
        const char* manifest;
        const char* running;
        bool urlValid;
        bool offered;
    } cases[] = {
        {"0.1.0", "0.1.0", true, false},  {"0.2.0", "0.1.0", true, true},  {"0.0.9", "0.1.0", true, true},
        {"0.1", "0.1.0", true, true},     {"0.1.0 ", "0.1.0", true, true}, {"0.2.0", "0.1.0", false, false},
        {"0.1.0", "0.1.0", false, false}, {"", "0.1.0", true, false},      {" ", "0.1.0", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shouldOfferUpdate(QString::fromUtf8(c.manifest), QString::fromUtf8(c.running), c.urlValid),
                  c.offered)
            << '"' << c.manifest << "\" " << c.running << ' ' << c.urlValid;
    }
}

TEST_F(HomeUpdates, TheFirstHomeChecksOnceAfterThirtySecondsAndLaterOffersNothingMore) {
    serve(QStringLiteral("9.9.9"));
    std::unique_ptr<HomeScreen> first = open();
    std::unique_ptr<HomeScreen> second = open();
    clock.advance(kUpdateCheckDelayMs - 1);
    EXPECT_FALSE(log.loggedLine(QStringLiteral("HomeScreen: _runStartupMaintenance")));
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return checks == 1; }, kWaitMs));
    EXPECT_EQ(offered, QStringList{"9.9.9"});
    EXPECT_EQ(requests(), 1u);
    const QStringList expected = {QStringLiteral("HomeScreen: _runStartupMaintenance"),
                                  QStringLiteral("HomeScreen: _showUpdates"),
                                  QStringLiteral("HomeScreen: _windowsUpdatesScreen: silent=true")};
    QStringList seen;
    for (const QString& line : log.lines()) {
        for (const QString& message : expected) {
            if (line.endsWith(QStringLiteral(" : ") + message)) {
                seen.append(message);
            }
        }
    }
    EXPECT_EQ(seen, expected);
    // Later: nothing opened, the program goes on.
    EXPECT_TRUE(launcher.opened.isEmpty());
    EXPECT_TRUE(exits.isEmpty());

    // Screens made afterwards, and any time passing, check no more.
    first.reset();
    std::unique_ptr<HomeScreen> third = open();
    clock.advance(10 * kUpdateCheckDelayMs);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(requests(), 1u);
}

TEST_F(HomeUpdates, AFirstHomeGoneWithinThirtySecondsCancelsTheProcesssOnlyCheck) {
    serve(QStringLiteral("9.9.9"));
    std::unique_ptr<HomeScreen> first = open();
    clock.advance(kUpdateCheckDelayMs / 2);
    first.reset();
    // The route that replaced it is a new Home, which starts no check of its own.
    std::unique_ptr<HomeScreen> second = open();
    clock.advance(10 * kUpdateCheckDelayMs);
    EXPECT_TRUE(prompt->scheduled());
    EXPECT_FALSE(log.loggedLine(QStringLiteral("HomeScreen: _runStartupMaintenance")));
    EXPECT_EQ(requests(), 0u);

    // Gone while the manifest is on its way: the answer offers nothing.
    startProcess();
    first = open();
    clock.advance(kUpdateCheckDelayMs);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("HomeScreen: _windowsUpdatesScreen: silent=true")));
    first.reset();
    ASSERT_TRUE(waitUntil([&] { return checks == 1; }, kWaitMs));
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(offered.isEmpty());
}

TEST_F(HomeUpdates, TheRunningVersionAForeignDownloadOrAFailedCheckOfferNothing) {
    const struct {
        const char* what;
        int status;
        QString version;
        QString url;
        const char* logged;
    } cases[] = {
        // The build's own version, though no container has told it.
        {"same version", 200, running(), downloadPage(), nullptr},
        {"another site", 200, QStringLiteral("9.9.9"), QStringLiteral("https://evil.test/kovra.tar.gz"),
         nullptr},
        {"plain http", 200, QStringLiteral("9.9.9"),
         QStringLiteral("http://") + QUrl(makerWebOrigin()).host() + QStringLiteral("/kovra.tar.gz"),
         nullptr},
        {"no download", 200, QStringLiteral("9.9.9"), QString(), nullptr},
        {"not found", 404, QStringLiteral("9.9.9"), downloadPage(),
         "Error checking for updates: Failed to check for updates: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startProcess();
        status = c.status;
        serve(c.version, c.url);
        std::unique_ptr<HomeScreen> home = open();
        runCheck();
        EXPECT_EQ(requests(), 1u);
        EXPECT_TRUE(offered.isEmpty());
        if (c.logged) {
            EXPECT_TRUE(log.loggedLine(QString::fromUtf8(c.logged)));
        }
    }
}

TEST_F(HomeUpdates, DownloadEndsTheProgramOnlyOnceTheDownloadPageIsOpen) {
    serve(QStringLiteral("9.9.9"));
    download = true;
    launcher.answer = false;
    std::unique_ptr<HomeScreen> home = open();
    runCheck();
    ASSERT_EQ(launcher.opened, QList<QUrl>{QUrl(downloadPage())});
    EXPECT_TRUE(exits.isEmpty()) << "no browser came up: the program stays";
    EXPECT_FALSE(log.logged(QStringLiteral("Launched update URL")));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("HomeScreen: could not open update URL: ") + downloadPage()));

    home.reset();
    startProcess();
    launcher.answer = true;
    home = open();
    runCheck();
    ASSERT_EQ(launcher.opened, QList<QUrl>{QUrl(downloadPage())});
    EXPECT_EQ(exits, QList<int>{0});
    EXPECT_TRUE(log.loggedLine(QStringLiteral("Launched update URL: ") + downloadPage()));
}
