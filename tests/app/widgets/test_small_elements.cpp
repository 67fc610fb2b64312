// The small shared elements without a window: the release rule, the
// platform icons, the pull-down refresh in virtual time, the this-device
// tile over a real navigator, and the ad consent.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <stdexcept>

#include "build_constants.h"
#include "fake_clock.h"
#include "l10n/app_localizations.h"
#include "log_capture.h"
#include "run_task.h"
#include "screens/navigator.h"
#include "services/device/ad_consent.h"
#include "utilities/async.h"
#include "widgets/device_tiles.h"
#include "widgets/refresh_pull_panel.h"
#include "widgets/this_device_tile.h"

using namespace kovra;
using kovra::test::FakeClock;
using kovra::test::runTask;
using kovra::test::waitUntil;

TEST(FlingDecision, CompletesPastTheMiddleOrOnAQuickReleaseOnward) {
    const struct {
        double value;
        double velocity;
        Fling expected;
    } rows[] = {
        {0.4, 0, Fling::springBack},    // a slow drag to 0.4
        {0.5, 300, Fling::springBack},  // both limits are exclusive
        {0.51, 0, Fling::complete},
        {0.1, 301, Fling::complete},  // a quick flick from 0.1
        {0.0, 5000, Fling::complete},
        {0.9, -2000, Fling::complete},    // past the middle, whatever the direction
        {0.4, -2000, Fling::springBack},  // a quick release backwards
    };
    for (const auto& row : rows) {
        EXPECT_EQ(flingDecision(row.value, row.velocity), row.expected)
            << row.value << " at " << row.velocity;
    }
}

TEST(DraggedValue, FollowsTheMovementOverTheSpanWithinZeroAndOne) {
    const struct {
        double value, movement, span, expected;
    } rows[] = {
        {0, 60, 150, 0.4},   {0.4, -30, 150, 0.2}, {0.9, 150, 150, 1},
        {0.1, -300, 150, 0}, {0.3, 200, 400, 0.8}, {0.3, 10, 0, 0.3},  // no span yet: no change
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(draggedValue(row.value, row.movement, row.span), row.expected)
            << row.value << " + " << row.movement << " / " << row.span;
    }
}

TEST(DevicePlatformIcon, GivesEachPlatformItsBrandAndAnyOtherTheDevicesIcon) {
    const struct {
        const char* platform;
        const char* icon;
    } rows[] = {
        {"windows", "brand_windows"}, {"Windows", "brand_windows"}, {"linux", "brand_linux"},
        {"LINUX", "brand_linux"},     {"ios", "brand_apple"},       {"macos", "brand_apple"},
        {"MacOS", "brand_apple"},     {"android", "brand_android"}, {"", "devices"},
        {"web", "devices"},           {" linux", "devices"},        {"mac", "devices"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(devicePlatformIcon(QString::fromLatin1(row.platform)), QString::fromLatin1(row.icon))
            << '"' << row.platform << '"';
    }
    EXPECT_EQ(thisPlatformIcon(), devicePlatformIcon(QString::fromLatin1(build::kPlatform)));
    EXPECT_EQ(thisPlatformIcon(), QStringLiteral("brand_linux"));
}

namespace {

// The pull runner over virtual time, with a refresh the test finishes or
// fails when it wants.
struct PullRunnerFixture : ::testing::Test {
    FakeClock clock;
    int refreshes = 0;
    // Set: the refresh waits for this many virtual milliseconds.
    qint64 refreshMs = 0;
    bool failRefresh = false;
    std::unique_ptr<PullRefreshRunner> runner;
    std::vector<std::pair<double, int>> animations;

    void SetUp() override {
        runner = std::make_unique<PullRefreshRunner>([this] { return refresh(); }, clock);
        QObject::connect(runner.get(), &PullRefreshRunner::animationRequested,
                         [this](double target, int ms) { animations.emplace_back(target, ms); });
    }

    QCoro::Task<void> refresh() {
        ++refreshes;
        if (refreshMs > 0) {
            co_await clock.sleep(refreshMs);
        }
        if (failRefresh) {
            throw std::runtime_error("no network");
        }
    }
};

}  // namespace

TEST_F(PullRunnerFixture, ASlowDragBelowTheMiddleSpringsBackAndAQuickFlickRefreshes) {
    runner->beginDrag();
    runner->dragBy(60);
    EXPECT_DOUBLE_EQ(runner->value(), 0.4);
    runner->release(100);
    EXPECT_FALSE(runner->refreshing());
    EXPECT_EQ(refreshes, 0);
    ASSERT_EQ(animations.size(), 1u);
    EXPECT_EQ(animations[0], std::make_pair(0.0, PullRefreshRunner::kBackwardMs));

    runner->setValue(0);
    runner->dragBy(15);
    runner->release(301);
    EXPECT_TRUE(runner->refreshing());
    EXPECT_EQ(animations.back(), std::make_pair(1.0, PullRefreshRunner::kForwardMs));
    clock.advance(PullRefreshRunner::kForwardMs);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(PullRunnerFixture, TheSpinnerStaysHalfASecondAfterARefreshThatEndsAtOnce) {
    runner->tap();
    EXPECT_TRUE(runner->refreshing());
    // The refresh starts once the handle is fully down.
    clock.advance(PullRefreshRunner::kForwardMs - 1);
    EXPECT_EQ(refreshes, 0);
    clock.advance(1);
    EXPECT_EQ(refreshes, 1);
    clock.advance(PullRefreshRunner::kMinimumSpinMs - 1);
    EXPECT_TRUE(runner->refreshing());
    clock.advance(1);
    EXPECT_FALSE(runner->refreshing());
    EXPECT_EQ(animations.back(), std::make_pair(0.0, PullRefreshRunner::kBackwardMs));
}

TEST_F(PullRunnerFixture, ALongRefreshKeepsTheSpinnerUntilItEnds) {
    refreshMs = 2000;
    runner->tap();
    clock.advance(PullRefreshRunner::kForwardMs + 1999);
    EXPECT_TRUE(runner->refreshing());
    clock.advance(1);
    EXPECT_FALSE(runner->refreshing());
}

TEST_F(PullRunnerFixture, DragsTapsAndFlicksWhileRefreshingDoNothing) {
    runner->setValue(0.6);
    runner->release(0);
    ASSERT_TRUE(runner->refreshing());
    const size_t requested = animations.size();
    QSignalSpy stops(runner.get(), &PullRefreshRunner::animationStopRequested);

    runner->beginDrag();
    runner->dragBy(-90);
    runner->release(0);
    runner->release(5000);
    runner->tap();
    EXPECT_DOUBLE_EQ(runner->value(), 0.6);
    EXPECT_EQ(stops.count(), 0);
    EXPECT_EQ(animations.size(), requested);

    clock.advance(PullRefreshRunner::kForwardMs + PullRefreshRunner::kMinimumSpinMs);
    EXPECT_FALSE(runner->refreshing());
    EXPECT_EQ(refreshes, 1);
    // Afterwards the handle answers again.
    runner->tap();
    EXPECT_TRUE(runner->refreshing());
}

TEST_F(PullRunnerFixture, AFailedRefreshReturnsTheHandleAndIsLogged) {
    test::LogCapture log;
    failRefresh = true;
    runner->tap();
    clock.advance(PullRefreshRunner::kForwardMs);
    EXPECT_TRUE(runner->refreshing());  // still the half second
    clock.advance(PullRefreshRunner::kMinimumSpinMs);
    EXPECT_FALSE(runner->refreshing());
    EXPECT_EQ(animations.back(), std::make_pair(0.0, PullRefreshRunner::kBackwardMs));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("RefreshPullPanel: refresh: no network")));
}

TEST_F(PullRunnerFixture, RunRethrowsTheFailureToWhoeverAwaitsIt) {
    failRefresh = true;
    bool threw = false;
    spawn(
        [](PullRefreshRunner& r, bool& out) -> QCoro::Task<void> {
            try {
                co_await r.run();
            } catch (const std::runtime_error&) {
                out = true;
            }
        }(*runner, threw),
        QStringLiteral("test"));
    clock.advance(PullRefreshRunner::kForwardMs + PullRefreshRunner::kMinimumSpinMs);
    EXPECT_TRUE(threw);
}

TEST_F(PullRunnerFixture, APanelGoneMidRefreshStopsWithoutTouchingIt) {
    runner->tap();
    clock.advance(PullRefreshRunner::kForwardMs);
    ASSERT_EQ(refreshes, 1);
    QSignalSpy destroyed(runner.get(), &QObject::destroyed);
    runner.reset();
    ASSERT_EQ(destroyed.count(), 1);
    // Nothing left to resume into: a use after free shows under the sanitizer.
    clock.advance(PullRefreshRunner::kMinimumSpinMs);
    EXPECT_EQ(refreshes, 1);
}

TEST(ThisDeviceSubtitle, AnUnknownAddressReadsThisDevice) {
    const auto strings = lookupAppLocalizations(Locale(QStringLiteral("en")));
    EXPECT_EQ(thisDeviceSubtitle(*strings, QStringLiteral("unknown")), QStringLiteral("this device"));
    EXPECT_EQ(thisDeviceSubtitle(*strings, QStringLiteral("192.168.1.20")), QStringLiteral("192.168.1.20"));
    // Only the exact text: an address is never reworded.
    EXPECT_EQ(thisDeviceSubtitle(*strings, QStringLiteral("Unknown")), QStringLiteral("Unknown"));
}

TEST(ThisDeviceTileModel, OpensSettingsAndRunsTheCallbackOnlyOnceItClosesWithTheNameReadAgain) {
    Navigator navigator;
    navigator.setHome({});
    ThisDeviceInfo info{QStringLiteral("Office PC"), QStringLiteral("unknown")};
    int returns = 0;
    ThisDeviceTileModel tile([&] { return info; }, navigator, [&] { ++returns; });
    QSignalSpy changed(&tile, &ThisDeviceTileModel::changed);
    EXPECT_EQ(tile.name(), QStringLiteral("Office PC"));
    EXPECT_EQ(tile.platformIcon(), QStringLiteral("brand_linux"));

    tile.open();
    ASSERT_TRUE(waitUntil([&] { return navigator.currentRoute() == QLatin1String(kSettingsRoute); }));
    // Renamed in Settings.
    info = {QStringLiteral("Studio"), QStringLiteral("10.0.0.7")};
    test::settle(20);
    EXPECT_EQ(returns, 0);
    EXPECT_EQ(tile.name(), QStringLiteral("Office PC"));

    ASSERT_TRUE(navigator.pop());
    ASSERT_TRUE(waitUntil([&] { return returns == 1; }));
    EXPECT_EQ(tile.name(), QStringLiteral("Studio"));
    EXPECT_EQ(tile.address(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(changed.count(), 1);
}

TEST(ThisDeviceTileModel, ATileGoneWhileSettingsIsOpenRunsNoCallback) {
    Navigator navigator;
    navigator.setHome({});
    int returns = 0;
    auto tile =
        std::make_unique<ThisDeviceTileModel>([] { return ThisDeviceInfo{}; }, navigator, [&] { ++returns; });
    tile->open();
    ASSERT_TRUE(waitUntil([&] { return navigator.depth() == 2; }));
    tile.reset();
    ASSERT_TRUE(navigator.pop());
    test::settle(20);
    EXPECT_EQ(returns, 0);
}

TEST(AdConsent, BothFlagsStayFalseAndThereIsNoIdentifier) {
    const AdConsent& consent = AdConsent::instance();
    EXPECT_EQ(&consent, &AdConsent::instance());
    EXPECT_FALSE(consent.canRequestAds());
    EXPECT_FALSE(consent.personalizedAds());
    EXPECT_EQ(runTask(AdConsent::advertisingIdentifier()), std::nullopt);
}
