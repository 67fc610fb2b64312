// The Devices screen's controller over a real container on the cloud
// stand-in: its boot, the files it takes, its buttons, and the sends its
// tiles start, with a peer that has its own container and local server.
#include <gtest/gtest.h>

#include <QFile>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "../flows/flow_fixture.h"
#include "fake_clock.h"
#include "fake_file_picker.h"
#include "file_hash.h"
#include "flows/cloud_presence.h"
#include "l10n/app_localizations.h"
#include "models/discovery_message.h"
#include "program/app_lifecycle.h"
#include "qt_printers.h"
#include "screens/list_screen.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/lan/discovery_service.h"
#include "services/lan/lan_server.h"
#include "utilities/base64url.h"
#include "utilities/json_parse.h"
#include "widgets/device_list_model.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

QStringList fabIds(const ListScreen& screen) {
    QStringList ids;
    for (const QVariant& fab : screen.fabs()) {
        ids.append(fab.toMap().value(QStringLiteral("id")).toString());
    }
    return ids;
}

class DevicesScreen : public ::testing::Test {
protected:
    DevicesScreen() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        carol.start(host.endpoint(), tray);
        carol.services().setAcceptRequestHandler([](std::shared_ptr<LanAcceptRequest> request) {
            request->accept();
            return []() -> QCoro::Task<void> { co_return; }();
        });
        env.log.clear();
    }
    ~DevicesScreen() override {
        screen.reset();
        EXPECT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));
    }

    RouteContext context(test::Installation& at) {
        return RouteContext{
            .flows = *at.flows,
            .tray = tray,
            .appState = *at.state,
            .settings = AppSettings::instance(),
            .lifecycle = &lifecycle,
            .isForeground = [this] { return foreground; },
            .installLanReceive =
                [this](AppServices&) {
                    ++installs;
                    if (installFails) {
                        throw StateError(QStringLiteral("receive install failed"));
                    }
                },
            .picker = &picker,
            .clock = &clock,
            .sleeper = &clock,
        };
    }
    ListScreen& open() {
        screen = std::make_unique<ListScreen>(context(bob));
        EXPECT_TRUE(waitUntil([&] { return screen->body() != int(DevicesBody::loading); }, kWaitMs));
        return *screen;
    }

    void announceCarol(const QString& name = QStringLiteral("Carol")) {
        test::announceOnLan(carol, bob, name);
    }
    std::optional<DeviceRow> row(DeviceRowKind kind, const QString& id) {
        return screen && screen->deviceList() ? screen->deviceList()->row(kind, id) : std::nullopt;
    }
    QString file(const QString& name, qint64 size) {
        const QString path = sources.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::patternBytes(size, int(size % 89)));
        return path;
    }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    test::Installation carol{QStringLiteral("Carol")};
    test::FakeClock clock;
    test::FakeFilePicker picker;
    AppLifecycle lifecycle;
    QTemporaryDir sources{QDir::tempPath() + QStringLiteral("/kovra devices XXXXXX")};
    bool foreground = true;
    bool installFails = false;
    int installs = 0;
    std::unique_ptr<ListScreen> screen;
};

}  // namespace

TEST(DevicesScreenRules, TheButtonsFollowTheServicesTheCloudModeAndThePendingFiles) {
    const auto strings = lookupAppLocalizations(Locale(QStringLiteral("en")));
    const struct {
        bool services;
        bool cloud;
        int pending;
        QStringList ids;
    } cases[] = {
        {false, true, 2, {}},
        {true, false, 0, {"sendFiles"}},
        {true, true, 0, {"receiveCode", "sendFiles"}},
        {true, true, 3, {"sendByCode", "filesSelected"}},
        {true, false, 1, {"sendByCode", "filesSelected"}},
    };
    for (const auto& c : cases) {
        const QList<DevicesFab> fabs = devicesFabs(*strings, c.services, c.cloud, c.pending);
        QStringList ids;
        for (const DevicesFab& fab : fabs) {
            ids.append(fab.id);
            EXPECT_EQ(fab.pressable, fab.id != QLatin1String("filesSelected")) << qPrintable(fab.id);
        }
        EXPECT_EQ(ids, c.ids) << c.services << c.cloud << c.pending;
    }
    EXPECT_EQ(devicesFabs(*strings, true, false, 3)[1].label, QStringLiteral("3 files\nselected"));
    EXPECT_EQ(devicesBodyState(false, false), DevicesBody::loading);
    EXPECT_EQ(devicesBodyState(true, false), DevicesBody::ready);
    EXPECT_EQ(devicesBodyState(true, true), DevicesBody::failed);
    EXPECT_EQ(devicesBodyState(false, true), DevicesBody::failed);
}

TEST_F(DevicesScreen, BootsToTheListThenRegistersAndOffersTheCodeReceive) {
    ListScreen& s = open();
    EXPECT_EQ(s.body(), int(DevicesBody::ready));
    EXPECT_EQ(installs, 1);
    EXPECT_NE(s.deviceList(), nullptr);
    EXPECT_EQ(fabIds(s), QStringList{QStringLiteral("sendFiles")});
    ASSERT_TRUE(waitUntil([&] { return s.cloudModeEnabled(); }, kWaitMs));
    EXPECT_EQ(fabIds(s), (QStringList{QStringLiteral("receiveCode"), QStringLiteral("sendFiles")}));
    EXPECT_TRUE(s.deviceList()->cloudMode());
    EXPECT_TRUE(env.log.logged(QStringLiteral("ListScreen: cloud device registered as ") + bob.id()));
}

TEST_F(DevicesScreen, AFailedBootIsFinalAndKeepsTheButtonsOnlyWhenTheServicesCameUp) {
    installFails = true;
    ListScreen& s = open();
    EXPECT_EQ(s.body(), int(DevicesBody::failed));
    EXPECT_EQ(s.bootError(), QStringLiteral("receive install failed"));
    EXPECT_EQ(fabIds(s), QStringList{QStringLiteral("sendFiles")});
    screen.reset();

    // The container itself does not build: no buttons at all.
    bob.state =
        std::make_unique<AppState>(AppStateSeams{[]() -> QCoro::Task<std::unique_ptr<AppServices>> {
                                                     throw StateError(QStringLiteral("no secure storage"));
                                                     co_return std::unique_ptr<AppServices>();
                                                 },
                                                 &bob.prefs});
    bob.flows = std::make_unique<TransferFlows>(*bob.state, tray, AppSettings::instance());
    ListScreen& failed = open();
    EXPECT_EQ(failed.body(), int(DevicesBody::failed));
    EXPECT_EQ(failed.bootError(), QStringLiteral("no secure storage"));
    EXPECT_TRUE(fabIds(failed).isEmpty());
    EXPECT_EQ(failed.deviceList(), nullptr);
}

TEST_F(DevicesScreen, HandedOverFilesBecomeItsOwnOnlyWhileItHoldsNone) {
    ListScreen& s = open();
    bob.state->setPendingOutgoingFiles(
        {test::memoryFile(QStringLiteral("a.txt"), 3, 1), test::memoryFile(QStringLiteral("b.txt"), 4, 2)});
    ASSERT_EQ(s.pendingCount(), 2);
    EXPECT_FALSE(bob.state->pendingOutgoingFiles().has_value());
    EXPECT_TRUE(s.deviceList()->selectionActive());
    EXPECT_EQ(fabIds(s), (QStringList{QStringLiteral("sendByCode"), QStringLiteral("filesSelected")}));
    s.pressFab(QStringLiteral("filesSelected"));
    EXPECT_EQ(s.pendingCount(), 2);

    bob.state->setPendingOutgoingFiles({test::memoryFile(QStringLiteral("c.txt"), 5, 3)});
    EXPECT_EQ(s.pendingCount(), 2);
    EXPECT_TRUE(bob.state->pendingOutgoingFiles().has_value());

    s.clearPendingFiles();
    EXPECT_EQ(s.pendingCount(), 0);
    EXPECT_FALSE(s.deviceList()->selectionActive());
}

TEST_F(DevicesScreen, ADropAndEnterOnACarolsTileSendHerTheFiles) {
    ListScreen& s = open();
    // In cloud mode she is a nearby device, sent to locally while she is
    // found here with her own key.
    ASSERT_TRUE(waitUntil([&] { return s.cloudModeEnabled(); }, kWaitMs));
    announceCarol();
    ASSERT_TRUE(waitUntil([&] { return row(DeviceRowKind::nearby, carol.id()).has_value(); }, kWaitMs));
    bob.discovered = {*row(DeviceRowKind::nearby, carol.id())->device};
    const QString kind = QStringLiteral("nearby");
    // A drop needs no selection; the path has a blank in it.
    const QString dropped = file(QStringLiteral("drop me.bin"), 70'000);
    s.dropOnTile(kind, carol.id(), QVariant::fromValue(QList<QUrl>{QUrl::fromLocalFile(dropped)}));
    ASSERT_TRUE(
        waitUntil([&] { return carol.inboxNames().contains(QStringLiteral("drop me.bin")); }, kWaitMs));
    ASSERT_TRUE(waitUntil(
        [&] {
            return test::fileHash(carol.inbox.filePath(QStringLiteral("drop me.bin"))) ==
                   test::fileHash(dropped);
        },
        kWaitMs));

    // Enter without pending files opens the picker; what it gives goes to Carol.
    const QString picked = file(QStringLiteral("picked.txt"), 1234);
    picker.answers.append(QStringList{picked});
    s.activateTile(kind, carol.id());
    ASSERT_TRUE(waitUntil([&] { return carol.inboxNames().contains(QStringLiteral("picked.txt")); }, kWaitMs))
        << qPrintable(env.log.lines().join(QLatin1Char('\n')));
    EXPECT_EQ(picker.calls, QList<bool>{false});
    EXPECT_EQ(s.pendingCount(), 0);

    // The picker closed without files: nothing is sent and nothing is pending.
    picker.answers.append(std::nullopt);
    s.activateTile(kind, carol.id());
    ASSERT_TRUE(waitUntil([&] { return picker.calls.size() == 2; }));
    EXPECT_EQ(s.pendingCount(), 0);
}

TEST_F(DevicesScreen, OnlyTheFavouritesOwnKeyShowsAFilledStarAndItsStarRemovesIt) {
    // Local mode throughout: a registration that came through half-way would
    // turn her local row into a cloud-mode one under the waits below.
    emu::FaultRule noRegistration;
    noRegistration.method = "POST";
    noRegistration.path = QStringLiteral("/v1/devices/register");
    noRegistration.status = 400;
    host.emulator().addFault(noRegistration);
    foreground = false;
    ListScreen& s = open();
    ASSERT_TRUE(waitUntil(
        [&] { return env.log.logged(QStringLiteral("ListScreen: cloud registration failed")); }, kWaitMs));
    ASSERT_FALSE(s.cloudModeEnabled());
    const QString key = carol.services().identity().identityPublicKey();
    const struct {
        const char* name;
        QString favouriteKey;
        bool starred;
        qsizetype favouritesAfterStar;
        QString keyAfterStar;
    } cases[] = {
        {"her own key", key, true, 0, {}},
        // Her press would replace that favourite: asked, and with no dialog to
        // ask in, nothing changes.
        {"another key under her id", QStringLiteral("someone-elses-key"), false, 1,
         QStringLiteral("someone-elses-key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(bob.services().favorites().add(CloudFavoriteDevice{
            carol.id(), QStringLiteral("Carol"), QStringLiteral("linux"), c.favouriteKey, 1}));
        announceCarol();
        // A loaded machine may take a while to check her signed announcement.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto r = row(DeviceRowKind::lanDevice, carol.id());
                return r && r->starred == c.starred;
            },
            kWaitMs));
        env.log.clear();
        s.pressStar(QStringLiteral("lanDevice"), carol.id());
        if (!c.starred) {
            ASSERT_TRUE(waitUntil([&] {
                return env.log.loggedLine(QStringLiteral("_toggleFavoriteDevice: favorite not replaced"));
            }));
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                return bob.services().favorites().devices().size() == c.favouritesAfterStar &&
                       (c.favouritesAfterStar == 0 ||
                        bob.services().favorites().devices()[0].identity == c.keyAfterStar);
            },
            kWaitMs));
        runTask(bob.services().favorites().remove(carol.id()));
    }
}

TEST_F(DevicesScreen, RefreshAnnouncesAgainAndTheOpenMenuHidesThePullPanel) {
    ListScreen& s = open();
    env.log.clear();
    s.refreshAll();
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("_refreshDiscovery")));
    s.setDrawerOpen(true);
    EXPECT_TRUE(s.pullPanelHidden());
    s.setDrawerOpen(false);
    EXPECT_FALSE(s.pullPanelHidden());
}

TEST_F(DevicesScreen, AResumeGoesThroughThePresenceAndTheScreensEndStopsIt) {
    foreground = false;
    ListScreen& s = open();
    ASSERT_TRUE(waitUntil([&] { return s.cloudModeEnabled(); }, kWaitMs));
    EXPECT_TRUE(s.presence().renewalPending());
    env.log.clear();
    lifecycle.setState(LifecycleState::resumed);
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("ListScreen: _refreshCloudRegistrationOnResume")));
    screen.reset();
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("_ListScreenState::dispose")));
    // The renewal's wait outlives the screen without calling into it.
    clock.advance(24 * 3600 * 1000LL);
    QCoreApplication::processEvents();
}
