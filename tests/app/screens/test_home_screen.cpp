// The Home screen's controller over a real container on the cloud stand-in:
// its start-up duties and when they run, the files it shows and takes, its
// buttons, and the sends its tiles start, with a peer on loopback.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QUrl>

#include "../flows/flow_fixture.h"
#include "../services/groups/group_test_peer.h"
#include "fake_clock.h"
#include "fake_file_picker.h"
#include "file_hash.h"
#include "l10n/app_localizations.h"
#include "program/app_lifecycle.h"
#include "qt_printers.h"
#include "screens/home_screen.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/groups/group_destination_store.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "services/lan/lan_server.h"
#include "utilities/async.h"
#include "widgets/device_list_model.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

// Two forms with one name: this one takes the buttons as the rule function returns them, the next
// takes them as the screen hands them to its view, in maps. Both keep the order.
QStringList fabIds(const QList<HomeFab>& fabs) {
    QStringList ids;
    for (const HomeFab& fab : fabs) {
        ids.append(fab.id);
    }
    return ids;
}

QStringList fabIds(const HomeScreen& screen) {
    QStringList ids;
    for (const QVariant& fab : screen.fabs()) {
        ids.append(fab.toMap().value(QStringLiteral("id")).toString());
    }
    return ids;
}

// Drops the characters of the Unicode category Cf, which holds the invisible marks that steer text
// direction. With them in place, a text that looks equal would not compare equal to the plain
// literal.
QString bare(QString text) {
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return text;
}

// Bob runs the Home screen, and Carol is a second full installation that receives his files over
// loopback. The tests open the screen, make Carol known to it with carolFound, start a send by a
// tile and compare the file in her inbox with the source.
class Home : public ::testing::Test {
protected:
    Home() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        carol.start(host.endpoint(), tray);
        // Carol accepts whatever is offered, without a person to ask. The acceptance happens
        // before the task is made; the task itself is empty and captures nothing, so it does not
        // matter that the lambda it comes from is gone at once.
        carol.services().setAcceptRequestHandler([](std::shared_ptr<LanAcceptRequest> request) {
            request->accept();
            return []() -> QCoro::Task<void> { co_return; }();
        });
        env.log.clear();
    }
    // A send can outlive the screen that started it. Waiting until no wakelock is held lets the
    // transfers end before the devices, the tray and the folders they use are destroyed.
    ~Home() override {
        screen.reset();
        EXPECT_TRUE(waitUntil([] { return Wakelock::count() == 0; }, kWaitMs));
    }

    RouteContext context() { return context(*bob.flows, *bob.state); }
    // Takes flows and state from the caller, so a test can run Home on a program whose services
    // are not built yet. The rest is shared with Bob's context, including the hook that counts in
    // `installs`.
    RouteContext context(TransferFlows& flows, AppState& state) {
        return RouteContext{
            .flows = flows,
            .tray = tray,
            .appState = state,
            .settings = AppSettings::instance(),
            .lifecycle = &lifecycle,
            .installLanReceive = [this](AppServices&) { ++installs; },
            .picker = &picker,
            .clock = &clock,
            .sleeper = &clock,
        };
    }
    // Returns once the services are loaded. The reference is good until the screen is replaced or
    // reset. The wait uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    HomeScreen& open(QList<OutgoingFile> initialFiles = {}) {
        screen = std::make_unique<HomeScreen>(context(), std::move(initialFiles));
        EXPECT_TRUE(waitUntil([&] { return screen->servicesLoaded(); }, kWaitMs));
        return *screen;
    }

    // Nothing while there is no screen or no list yet, so it can be polled from the start.
    std::optional<DeviceRow> row(DeviceRowKind kind, const QString& id) {
        return screen && screen->deviceList() ? screen->deviceList()->row(kind, id) : std::nullopt;
    }
    // Carol as Bob's discovery table shows her, and as the flows find her.
    DeviceRow carolFound(DeviceRowKind kind) {
        // Waits for a row of the given kind that also has a found device: a favourite's row can
        // exist before Carol is seen on the network. The device is copied to `bob.discovered`,
        // where the flows look for their target. If she does not appear, the failure is recorded
        // and an empty row returned.
        test::announceOnLan(carol, bob, QStringLiteral("Carol"));
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto r = row(kind, carol.id());
                return r && r->device.has_value();
            },
            kWaitMs));
        const std::optional<DeviceRow> r = row(kind, carol.id());
        if (r && r->device) {
            bob.discovered = {*r->device};
        }
        return r.value_or(DeviceRow{});
    }
    // The second argument to patternBytes depends on the size, 63 for 3000 bytes and 77 for 1234,
    // so files of different sizes need not share a pattern. The file is closed when the function
    // returns, so its content is written out before the path is used.
    QString file(const QString& name, qint64 size) {
        const QString path = sources.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::patternBytes(size, int(size % 89)));
        return path;
    }
    // Compares contents and not just the name, so a file that is still being written does not end
    // a wait too early.
    bool carolHas(const QString& name, const QString& source) {
        return test::fileHash(carol.inbox.filePath(name)) == test::fileHash(source);
    }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    test::Installation carol{QStringLiteral("Carol")};
    test::FakeClock clock;
    test::FakeFilePicker picker;
    AppLifecycle lifecycle;
    // The folder's name has spaces in it, so the sends are also tried with a path that contains
    // them.
    QTemporaryDir sources{QDir::tempPath() + QStringLiteral("/kovra home XXXXXX")};
    // Counts how often Home installed the LAN receiver, which is how the tests see whether the
    // foreground start-up ran and that it did not run twice.
    int installs = 0;
    // Declared last, so that it would be destroyed before what its context refers to, even without
    // the reset in the destructor.
    std::unique_ptr<HomeScreen> screen;
};

}  // namespace

TEST(HomeScreenRules, TheButtonsFollowTheServicesAndThePendingFilesAndTheBannerNamesOneFile) {
    const auto strings = lookupAppLocalizations(Locale(QStringLiteral("en")));
    // Pending files decide first: with them the buttons are the same with and without services.
    // Without them, the services add "receiveCode" in front.
    const struct {
        bool services;
        int pending;
        QStringList ids;
    } cases[] = {
        {false, 0, {"photos", "files"}},
        {true, 0, {"receiveCode", "photos", "files"}},
        {false, 2, {"sendByCode", "filesSelected"}},
        {true, 1, {"sendByCode", "filesSelected"}},
    };
    for (const auto& c : cases) {
        const QList<HomeFab> fabs = homeFabs(*strings, c.services, c.pending);
        EXPECT_EQ(fabIds(fabs), c.ids) << c.services << c.pending;
        // Every Home button acts, the files-selected one too (it clears).
        for (const HomeFab& fab : fabs) {
            EXPECT_TRUE(fab.pressable) << qPrintable(fab.id);
        }
    }
    EXPECT_EQ(homeFabs(*strings, true, 3)[1].label, QStringLiteral("3 files\nselected"));

    // The sizes are chosen for the text: 1536 * 1024 bytes read as 1.5 MB, and with another 512 *
    // 1024 the sum is 2048 * 1024, or 2.0 MB. One file is named; two are counted and their sizes
    // added.
    const OutgoingFile photo{QStringLiteral("/tmp/a b.jpg"), QStringLiteral("a b.jpg"), 1536 * 1024, {}};
    const OutgoingFile other{QStringLiteral("/tmp/c"), QStringLiteral("c"), 512 * 1024, {}};
    EXPECT_EQ(bare(homeBannerText({photo}, *strings)),
              QStringLiteral("Tap a device or group to send a b.jpg (1.5 MB)"));
    EXPECT_EQ(bare(homeBannerText({photo, other}, *strings)),
              QStringLiteral("Tap a device or group to send 2 files (2.0 MB)"));
}

TEST_F(Home, RunsTheForegroundStartUpOnceAndAnnouncesAgainAfterItSettles) {
    HomeScreen& s = open();
    EXPECT_TRUE(s.foregroundStartupDone());
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(fabIds(s), (QStringList{"receiveCode", "photos", "files"}));
    // The second check hangs on the fake clock, which has not moved yet, so the line cannot be
    // there before the advance.
    EXPECT_FALSE(env.log.loggedLine(QStringLiteral("HomeScreen: post-settle discovery check")));
    clock.advance(2000);
    EXPECT_TRUE(waitUntil(
        [&] { return env.log.loggedLine(QStringLiteral("HomeScreen: post-settle discovery check")); }));

    // A resume once it is done: the container resumes, nothing runs twice.
    env.log.clear();
    // The state leaves `resumed` first, so that setting it again is a change.
    lifecycle.setState(LifecycleState::inactive);
    lifecycle.setState(LifecycleState::resumed);
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("HomeScreen: didChangeAppLifecycleState: state=resumed")));
    EXPECT_EQ(installs, 1);
}

TEST_F(Home, ServicesBuiltInTheBackgroundWaitForTheNextResume) {
    // Set before the screen opens, so the services finish loading while the program is not in
    // front.
    lifecycle.setState(LifecycleState::hidden);
    HomeScreen& s = open();
    EXPECT_TRUE(waitUntil([&] {
        return env.log.loggedLine(QStringLiteral(
            "HomeScreen: services loaded while not resumed; deferring foreground startup work"));
    }));
    EXPECT_FALSE(s.foregroundStartupDone());
    EXPECT_EQ(installs, 0);
    lifecycle.setState(LifecycleState::resumed);
    // Checked without waiting: the resume runs the work that was put off before setState returns.
    EXPECT_TRUE(s.foregroundStartupDone());
    EXPECT_EQ(installs, 1);
    // A second resume must find the work done and leave the count at 1.
    lifecycle.setState(LifecycleState::inactive);
    lifecycle.setState(LifecycleState::resumed);
    EXPECT_EQ(installs, 1);
}

TEST_F(Home, ShowsHandedOverFilesWithoutTakingThemAndItsFilesSelectedButtonClearsBoth) {
    // Both files have the same name on purpose, since the receiver needs to tell them apart.
    HomeScreen& s = open({test::memoryFile(QStringLiteral("same.txt"), 3, 1),
                          test::memoryFile(QStringLiteral("same.txt"), 4, 2)});
    // The start-up files are the screen's own, their names made distinct.
    ASSERT_TRUE(s.ownPendingFiles().has_value());
    ASSERT_EQ(s.ownPendingFiles()->size(), 2);
    EXPECT_NE((*s.ownPendingFiles())[0].name, (*s.ownPendingFiles())[1].name);
    s.clearPendingFiles();
    EXPECT_EQ(s.pendingCount(), 0);

    // These files belong to the app state, not to the screen. Home shows them and counts them,
    // while its own list stays empty, and the state keeps them until something uses them.
    bob.state->setPendingOutgoingFiles(
        {test::memoryFile(QStringLiteral("a.txt"), 3, 1), test::memoryFile(QStringLiteral("b.txt"), 4, 2)});
    EXPECT_EQ(s.pendingCount(), 2);
    EXPECT_TRUE(bob.state->pendingOutgoingFiles().has_value()) << "shown, not taken";
    EXPECT_FALSE(s.ownPendingFiles().has_value());
    EXPECT_TRUE(s.deviceList()->selectionActive());
    // 3 and 4 bytes make the 7 B of the text.
    EXPECT_EQ(bare(s.bannerText()), QStringLiteral("Tap a device or group to send 2 files (7 B)"));
    EXPECT_EQ(fabIds(s), (QStringList{"sendByCode", "filesSelected"}));

    // The two files in the app state are still there, but the count is 1: the screen's own files
    // hide them and are not added to them.
    s.setPendingFiles(QList<OutgoingFile>{test::memoryFile(QStringLiteral("own.txt"), 5, 3)});
    EXPECT_EQ(s.pendingCount(), 1) << "its own files come first";
    // Clears both places at once. If the files in the app state stayed, they would come back into
    // view as soon as the screen's own were gone.
    s.pressFab(QStringLiteral("filesSelected"));
    EXPECT_EQ(s.pendingCount(), 0);
    EXPECT_FALSE(bob.state->pendingOutgoingFiles().has_value());
    EXPECT_FALSE(s.deviceList()->selectionActive());
    EXPECT_EQ(fabIds(s), (QStringList{"receiveCode", "photos", "files"}));
}

TEST_F(Home, ADropATapAndEnterOnCarolsTileSendHerTheFiles) {
    HomeScreen& s = open();
    carolFound(DeviceRowKind::lanDevice);
    const QString kind = QStringLiteral("lanDevice");

    const QString dropped = file(QStringLiteral("drop me.bin"), 70'000);
    // Local files arrive as a list of URLs inside a QVariant, so the space in the name also has to
    // survive the way through a URL.
    s.dropOnTile(kind, carol.id(), QVariant::fromValue(QList<QUrl>{QUrl::fromLocalFile(dropped)}));
    ASSERT_TRUE(waitUntil([&] { return carolHas(QStringLiteral("drop me.bin"), dropped); }, kWaitMs));
    EXPECT_EQ(s.pendingCount(), 0) << "the drop's files were taken by its send";

    // Handed-over files go with a tap, and are taken from the program then.
    const QString handed = file(QStringLiteral("handed.txt"), 3000);
    bob.state->setPendingOutgoingFiles({OutgoingFile{handed, QStringLiteral("handed.txt"), 3000, {}}});
    s.activateTile(kind, carol.id());
    // Checked right after the tap: the files are taken when the send starts, not when it ends, so
    // another tap cannot send them again.
    EXPECT_FALSE(bob.state->pendingOutgoingFiles().has_value());
    ASSERT_TRUE(waitUntil([&] { return carolHas(QStringLiteral("handed.txt"), handed); }, kWaitMs));

    // Enter without pending files opens the picker; what it gives goes to Carol.
    const QString picked = file(QStringLiteral("picked.txt"), 1234);
    // The answer the fake picker gives next. The wait below shows that it was used, and that what
    // was picked went to the tile that was tapped.
    picker.answers.append(QStringList{picked});
    s.activateTile(kind, carol.id());
    ASSERT_TRUE(waitUntil([&] { return carolHas(QStringLiteral("picked.txt"), picked); }, kWaitMs));
    // One call in the whole test: the two sends before it had files and did not open the picker.
    EXPECT_EQ(picker.calls, QList<bool>{false});
    EXPECT_EQ(s.pendingCount(), 0);
}

TEST_F(Home, AFavouriteFoundWithItsOwnKeyIsOneTileAndItsStarRemovesIt) {
    HomeScreen& s = open();
    // Stored with the same id and the same identity key that Carol shows on the network, which is
    // what lets the two be joined in one tile.
    runTask(bob.services().favorites().add(
        CloudFavoriteDevice{carol.id(), QStringLiteral("Carol"), QStringLiteral("linux"),
                            carol.services().identity().identityPublicKey(), 1}));
    const DeviceRow twin = carolFound(DeviceRowKind::favorite);
    EXPECT_EQ(twin.kind, DeviceRowKind::favorite);
    // The found device sits in the favourite's row; a row of its own would show Carol twice.
    EXPECT_FALSE(row(DeviceRowKind::lanDevice, carol.id()).has_value());
    // The model applies the source's changes from the event loop.
    EXPECT_TRUE(waitUntil([&] { return s.deviceList()->rowCount() == 1; }));

    // A tap sends through the local path, as the twin has the favourite's key.
    const QString picked = file(QStringLiteral("to favourite.txt"), 4321);
    // The screen's own files this time, so the tap has something to send and does not ask the
    // picker.
    s.setPendingFiles(
        QList<OutgoingFile>{OutgoingFile{picked, QStringLiteral("to favourite.txt"), 4321, {}}});
    s.activateTile(QStringLiteral("favorite"), carol.id());
    ASSERT_TRUE(waitUntil([&] { return carolHas(QStringLiteral("to favourite.txt"), picked); }, kWaitMs))
        << qPrintable(env.log.lines().join(QLatin1Char('\n')));

    // Without the favourite, Carol is still found on the network, so she comes back as a tile of
    // the other kind. The star there adds her again, which closes the circle.
    s.pressStar(QStringLiteral("favorite"), carol.id());
    ASSERT_TRUE(waitUntil([&] { return bob.services().favorites().devices().isEmpty(); }, kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return row(DeviceRowKind::lanDevice, carol.id()).has_value(); }, kWaitMs));
    s.pressStar(QStringLiteral("lanDevice"), carol.id());
    ASSERT_TRUE(waitUntil([&] { return bob.services().favorites().devices().size() == 1; }, kWaitMs));
}

TEST_F(Home, RefreshAnnouncesAgainAndTheOpenMenuHidesThePullPanel) {
    HomeScreen& s = open();
    // Opening the screen has logged lines of its own, so they are removed before the refresh is
    // looked for.
    env.log.clear();
    s.refresh();
    EXPECT_TRUE(env.log.loggedLine(QStringLiteral("HomeScreen: _refresh")));
    s.setDrawerOpen(true);
    EXPECT_TRUE(s.pullPanelHidden());
    s.setDrawerOpen(false);
    EXPECT_FALSE(s.pullPanelHidden());
}

namespace {

// Dave's container, built only once the gate opens: a program whose links
// come before its services.
QCoro::Task<std::unique_ptr<AppServices>> servicesOnceOpen(std::shared_ptr<Later<bool>> gate,
                                                           AppServicesSeams seams) {
    // The coroutine may stay suspended here long after its caller has returned. It therefore holds
    // its own share of the gate and has the seams by value.
    Later<bool>::Waiting opened = gate->wait();
    co_await opened;
    // Nothing of the container is built before the gate is open, so a test decides how long Home
    // has to do without services.
    co_return co_await AppServices::init(std::move(seams));
}

// An app state with flows whose services a test can hold back. The build begins when something
// asks the state for the services, and it waits at `gate` until the test sets it.
struct Unbuilt {
    // The function given to the state uses `this` later, when the build is asked for, so the
    // object must stay where it is. The endpoint is captured by value, as the reference need not
    // live that long.
    Unbuilt(const QString& endpoint, TransferTrayController& tray)
        : state(AppStateSeams{[this, endpoint] { return servicesOnceOpen(gate, dave.seams(endpoint)); },
                              &dave.prefs}),
          flows(state, tray, AppSettings::instance()) {}
    // Opens the gate even if the test did not, since a build still waiting there could not end.
    // The services are then released while the installation and the gate they were built from
    // still exist.
    ~Unbuilt() {
        gate->set(true);
        waitUntil([&] { return !state.servicesBuildRunning(); }, kWaitMs);
        state.releaseServices();
    }

    // Supplies the seams and the preferences but is not started itself. It and the gate are
    // declared before `state` and `flows`, so they are there first and go last.
    test::Installation dave{QStringLiteral("Dave")};
    std::shared_ptr<Later<bool>> gate = std::make_shared<Later<bool>>();
    AppState state;
    TransferFlows flows;
};

}  // namespace

// A link handled shows in the log once: the cloud link by its own line too.
TEST_F(Home, ALinkBeforeTheServicesIsActedOnOnceTheyLoadAndANewerOneReplacesIt) {
    Unbuilt unbuilt(host.endpoint(), tray);
    // Counts the handling lines for one link. The text is matched as a part of the line, so a link
    // that begins like another would be counted with it; the two links used here do not.
    const auto handled = [&](const char* link) {
        return int(env.log.lines()
                       .filter(QStringLiteral("HomeScreen: _handleDeepLink: uri=") + QLatin1String(link))
                       .size());
    };
    // Set before there is a Home, which takes it while it is being built.
    unbuilt.state.setPendingDeepLink(QStringLiteral("kovra://app/cloud"));
    screen = std::make_unique<HomeScreen>(context(unbuilt.flows, unbuilt.state));
    EXPECT_FALSE(unbuilt.state.pendingDeepLink()) << "taken by Home";
    // Home is now waiting for its services behind the closed gate, the state in which the newer
    // link must arrive.
    ASSERT_TRUE(waitUntil([&] { return env.log.loggedLine(QStringLiteral("HomeScreen: _loadServices")); }));
    // Home takes this one at once as well and keeps it in place of the first, so a single link is
    // waiting when the gate opens.
    unbuilt.state.setPendingDeepLink(QStringLiteral("kovra://app/sharelog"));
    EXPECT_FALSE(unbuilt.state.pendingDeepLink());
    EXPECT_EQ(handled("kovra://app/sharelog"), 0) << "acted on before the services";

    unbuilt.gate->set(true);
    ASSERT_TRUE(waitUntil([&] { return screen->servicesLoaded(); }, kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return env.log.loggedLine(QStringLiteral("HomeScreen: _showShareLog")); }));
    EXPECT_TRUE(screen->foregroundStartupDone());
    EXPECT_EQ(handled("kovra://app/sharelog"), 1);
    // The replaced link was not acted on late either; its own line, checked next, is missing too.
    EXPECT_EQ(handled("kovra://app/cloud"), 0);
    EXPECT_FALSE(env.log.loggedLine(QStringLiteral("HomeScreen: _enableCloudFromDeepLink")));

    // Later links are acted on as they come.
    unbuilt.state.setPendingDeepLink(QStringLiteral("kovra://app/cloud"));
    EXPECT_TRUE(waitUntil(
        [&] { return env.log.loggedLine(QStringLiteral("HomeScreen: _enableCloudFromDeepLink")); }));
    EXPECT_FALSE(unbuilt.state.pendingDeepLink());
}

TEST_F(Home, WithoutAHomeALinkWaitsInTheAppStateAlsoOneAHomeTookAndCouldNotActOnYet) {
    Unbuilt unbuilt(host.endpoint(), tray);
    // This Home starts without a link and takes the next one as it is set, although it cannot act
    // on it before the gate opens.
    screen = std::make_unique<HomeScreen>(context(unbuilt.flows, unbuilt.state));
    unbuilt.state.setPendingDeepLink(QStringLiteral("kovra://app/sharelog"));
    EXPECT_FALSE(unbuilt.state.pendingDeepLink());
    // Gone while its services are being built.
    ASSERT_TRUE(waitUntil([&] { return env.log.loggedLine(QStringLiteral("HomeScreen: _loadServices")); }));
    // Destroyed while it still holds the link. It must give the link back to the app state, or it
    // would be lost with the screen.
    screen.reset();
    EXPECT_TRUE(
        waitUntil([&] { return unbuilt.state.pendingDeepLink() == QStringLiteral("kovra://app/sharelog"); }));

    // The build goes on without a Home, so the services are there when the next one opens.
    unbuilt.gate->set(true);
    ASSERT_TRUE(waitUntil([&] { return unbuilt.state.servicesIfBuilt() != nullptr; }, kWaitMs));
    // Replaces the link that was given back. With no Home to take it, it stays where it is and
    // nothing is handled.
    unbuilt.state.setPendingDeepLink(QStringLiteral("kovra://app/cloudlog"));
    EXPECT_EQ(unbuilt.state.pendingDeepLink(), QStringLiteral("kovra://app/cloudlog"));
    EXPECT_FALSE(env.log.logged(QStringLiteral("HomeScreen: _handleDeepLink")));

    // The next Home takes the newest.
    screen = std::make_unique<HomeScreen>(context(unbuilt.flows, unbuilt.state));
    EXPECT_FALSE(unbuilt.state.pendingDeepLink());
    ASSERT_TRUE(waitUntil(
        [&] {
            return env.log.loggedLine(
                QStringLiteral("HomeScreen: _handleDeepLink: uri=kovra://app/cloudlog"));
        },
        kWaitMs));
    // The older link was overwritten, so the new Home must not act on it as well.
    EXPECT_FALSE(env.log.logged(QStringLiteral("HomeScreen: _handleDeepLink: uri=kovra://app/sharelog")));
}

namespace {

// Answers the question for a new group and gives nullopt to the others, as these tests do not
// reach them. `asked` counts that one question alone.
class NewGroupOnly final : public GroupDialogs {
public:
    QCoro::Task<std::optional<NewGroupAnswer>> askNewGroup() override {
        ++asked;
        // A new optional is made from the field, so `answer` stays set for the next question.
        co_return std::optional<NewGroupAnswer>(answer);
    }
    QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> askAddMembers(QSet<QString>) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<GroupDestination>> askEditGroup(GroupDestination, bool) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> askRemoveDevice(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> askLeaveGroup(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<bool>> askDeleteGroup(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> askGroupMessage(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<GroupDestination>> askChooseGroup(QList<GroupDestination>, QString,
                                                                QHash<QString, bool>) override {
        co_return std::nullopt;
    }

    std::optional<NewGroupAnswer> answer;
    int asked = 0;
};

// Keeps the list's order, so the comparisons check the order too.
QStringList names(const QList<GroupDestination>& groups) {
    QStringList out;
    for (const GroupDestination& g : groups) {
        out.append(g.name);
    }
    return out;
}

// Bob's Home with Alice, who owns groups and invites him.
class HomeGroups : public ::testing::Test {
protected:
    HomeGroups() {
        EXPECT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        runTask(bob.services().cloudApi().registerDevice(bob.services().actorProvider()));
        // Invitations are sealed to Bob's published prekey.
        runTask(bob.services().publishCurrentPrekeyInBackground(QStringLiteral("test")));
        runTask(api->registerDevice(alice->actor()));
        runTask(api->publishPrekey(alice->actor(), runTask(alice->identity->currentSignedPrekey())));
        env.log.clear();
    }
    ~HomeGroups() override { screen.reset(); }

    // The old screen goes before its context is replaced. The wait asks for the services and for a
    // successful read of the groups, so this cannot be used with a stored list that is unreadable.
    void open() {
        screen.reset();
        context = std::make_unique<RouteContext>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
            .clock = &clock,
            .sleeper = &clock,
        });
        screen = std::make_unique<HomeScreen>(*context, QList<OutgoingFile>{},
                                              HomeScreen::Seams{&store, &dialogs});
        ASSERT_TRUE(waitUntil([&] { return screen->groupsLoaded() && screen->servicesLoaded(); }, kWaitMs));
    }
    GroupCheckpointMember bobEntry() const {
        return GroupCheckpointMember{bob.id(), bob.services().identity().identityPublicKey(),
                                     QStringLiteral("member"), QStringLiteral("Bob"),
                                     QStringLiteral("linux")};
    }
    // Invites Bob to a group new to the cloud and returns its checkpoint, on which Alice's next
    // one is built.
    GroupCheckpoint aliceInvitesBob(const QString& scopeId, const QString& name) {
        return test::inviteToNewGroup(*api, *alice, {bobEntry()}, scopeId, name);
    }
    QList<MailboxMessage> mailboxOf(const QString& deviceId) { return host.emulator().mailbox(deviceId); }
    // Reads from the preferences anew, so it shows what was saved and not what the screen
    // remembers.
    QList<GroupDestination> stored() { return runTask(store.load()); }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    std::unique_ptr<test::GroupPeer> alice = test::GroupPeer::load(QStringLiteral("Alice"));
    test::FakePreferencesStore prefs;
    // Backed by `prefs`, into which a test can write raw text to make the list unreadable.
    GroupDestinationStore store{{}, {}, &prefs};
    NewGroupOnly dialogs;
    test::FakeClock clock;
    std::unique_ptr<RouteContext> context;
    std::unique_ptr<HomeScreen> screen;
};

}  // namespace

TEST_F(HomeGroups, NothingIsSavedOverAListThatCouldNotBeReadAndPlusWaitsForARead) {
    // An object in place of the list: it parses as JSON, but it is no list of groups.
    prefs.setString(QString::fromLatin1(kGroupDestinationsKey), QStringLiteral("{\"not\":\"a list\"}"));
    dialogs.answer = NewGroupAnswer{QStringLiteral("Family"), GroupSendPolicy::open};
    // Built here and not with open(), which waits for the groups to be loaded; with this text that
    // would not happen.
    screen = std::make_unique<HomeScreen>(
        RouteContext{
            .flows = *bob.flows, .tray = tray, .appState = *bob.state, .settings = AppSettings::instance()},
        QList<OutgoingFile>{}, HomeScreen::Seams{&store, &dialogs});
    ASSERT_TRUE(waitUntil([&] { return screen->servicesLoaded(); }, kWaitMs));
    EXPECT_FALSE(screen->groupsLoaded());
    // The dialog has an answer ready, so the count of 0 shows that the screen stopped before
    // asking. A new group saved now would replace the text that could not be read.
    runTask(screen->showNewGroupDialog());
    EXPECT_EQ(dialogs.asked, 0);
    EXPECT_EQ(prefs.getString(QString::fromLatin1(kGroupDestinationsKey)),
              std::optional(QStringLiteral("{\"not\":\"a list\"}")));

    // Readable again: "+" reads first, then makes the group, owned by Bob.
    prefs.setString(QString::fromLatin1(kGroupDestinationsKey), QStringLiteral("[]"));
    runTask(screen->showNewGroupDialog());
    EXPECT_EQ(dialogs.asked, 1);
    ASSERT_EQ(names(stored()), QStringList{"Family"});
    EXPECT_EQ(screen->groupList()->count(), 1);
    EXPECT_EQ(screen->groupList()->rows()[0].value(QStringLiteral("initials")), QStringLiteral("F"));
    // Bob's device is the first member of the group he makes. value(0) gives an empty member
    // instead of failing if the list has none.
    EXPECT_EQ(stored()[0].members.value(0).deviceId, bob.id());
}

TEST_F(HomeGroups, InvitationsAreAcceptedOnceDeclinedAndTheStaleOnesDeleted) {
    const GroupCheckpoint team = aliceInvitesBob(QStringLiteral("group-team"), QStringLiteral("Team"));
    aliceInvitesBob(QStringLiteral("group-chess"), QStringLiteral("Chess"));
    open();
    ASSERT_TRUE(waitUntil([&] { return screen->invitesShown().size() == 2; }, kWaitMs));
    EXPECT_EQ(screen->inviteList()->count(), 2);

    // A copy, because accepting takes the invitation out of the list and the test needs it a
    // second time.
    const GroupInvite teamInvite = screen->invitesShown()[0];
    runTask(screen->acceptInviteNow(teamInvite));
    EXPECT_EQ(names(screen->groupsShown()), QStringList{"Team"});
    EXPECT_EQ(names(stored()), QStringList{"Team"});
    ASSERT_EQ(screen->invitesShown().size(), 1);
    // The same invitation again (as after accepting it on the Groups screen):
    // one group under its id.
    runTask(screen->acceptInviteNow(teamInvite));
    EXPECT_EQ(names(stored()), QStringList{"Team"});

    // Chess is at index 0 now that Team has been accepted.
    runTask(screen->declineInviteNow(screen->invitesShown()[0]));
    EXPECT_TRUE(screen->invitesShown().isEmpty());
    EXPECT_EQ(mailboxOf(alice->id()).size(), 1);  // the decline notice

    // Invited again to a group Bob holds: stale, deleted at the next load.
    runTask(GroupInviteService(*api, *alice->identity)
                .reinviteMember(alice->envelope(), team, bob.id(),
                                QDateTime::currentMSecsSinceEpoch() + 86'400'000, QStringLiteral("Team")));
    // The invitation must have arrived before the load is tried; an empty mailbox afterwards would
    // otherwise show nothing. It runs for a day, 24 * 3600 * 1000 = 86'400'000 ms, so it is
    // removed as stale and not as expired.
    ASSERT_EQ(mailboxOf(bob.id()).size(), 1);
    runTask(screen->loadPendingInvites());
    EXPECT_TRUE(screen->invitesShown().isEmpty());
    EXPECT_TRUE(mailboxOf(bob.id()).isEmpty());
}

TEST_F(HomeGroups, TheMembershipRefreshDropsOnlyAGroupTheCloudRefuses) {
    const GroupCheckpoint team = aliceInvitesBob(QStringLiteral("group-team"), QStringLiteral("Team"));
    aliceInvitesBob(QStringLiteral("group-chess"), QStringLiteral("Chess"));
    // The answer for the third group, which is made on this device and not through the cloud.
    dialogs.answer = NewGroupAnswer{QStringLiteral("Local"), GroupSendPolicy::open};
    open();
    ASSERT_TRUE(waitUntil([&] { return screen->invitesShown().size() == 2; }, kWaitMs));
    runTask(screen->acceptInviteNow(screen->invitesShown()[0]));
    // Index 0 once more: the first acceptance has removed Team, and Chess has moved up.
    runTask(screen->acceptInviteNow(screen->invitesShown()[0]));
    runTask(screen->showNewGroupDialog());
    ASSERT_EQ(names(screen->groupsShown()), (QStringList{"Team", "Chess", "Local"}));

    // Team: Alice publishes it without Bob (403 for him). Chess: gone from
    // the cloud (404), kept here. Local: never published, kept.
    QList<GroupCheckpointMember> withoutBob;
    // Copies Team's members except Bob, so the checkpoint made from them shuts him out while the
    // group lives on.
    for (const GroupCheckpointMember& m : team.members) {
        if (m.deviceId != bob.id()) {
            withoutBob.append(m);
        }
    }
    // Builds the next checkpoint on `team`, the one Alice published before. It reaches the cloud
    // with publishAndInvite below, and from then on Bob is refused.
    const GroupCheckpoint next =
        runTask(GroupGovernanceService(*alice->identity)
                    .advance(withoutBob, QStringLiteral("Team"), team, GroupSendPolicy::open));
    runTask(GroupInviteService(*api, *alice->identity)
                .publishAndInvite(alice->envelope(), next, QDateTime::currentMSecsSinceEpoch() + 86'400'000,
                                  QStringLiteral("Team")));
    runTask(
        api->deleteGroupCheckpoint(alice->actor(), QStringLiteral("group-chess"), QStringLiteral("Chess")));

    // The mailbox wake-up asks for it through the app state.
    bob.state->requestGroupRefresh();
    // Three groups become two. The names checked next show that it was Team that went, and that a
    // group the cloud does not know is no reason to drop it.
    ASSERT_TRUE(waitUntil([&] { return screen->groupsShown().size() == 2; }, kWaitMs));
    EXPECT_EQ(names(screen->groupsShown()), (QStringList{"Chess", "Local"}));
    EXPECT_EQ(names(stored()), (QStringList{"Chess", "Local"}));
    // The request has been served and its flag lowered, so it is not carried out again.
    EXPECT_FALSE(bob.state->groupRefreshRequested());
}
