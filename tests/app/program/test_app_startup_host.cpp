// The start-up coordinator over a real container and the cloud stand-in on
// loopback: when it connects the events socket and when it must not, the
// one reconnect timer, the registration renewal, and what it queues for the
// screens (cloud transfers, wake-ups, links, shared files).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_peer.h"
#include "container_parts.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "fake_preferences_store.h"
#include "log_capture.h"
#include "program/app_startup_host.h"
#include "program/app_state.h"
#include "run_task.h"
#include "services/cloud/cloud_events_service.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/device/app_settings.h"
#include "services/device/identity_service.h"
#include "utilities/errors.h"

using namespace kovra;
using test::LogCapture;
using test::runTask;
using test::waitUntil;

namespace {

// Finishes without suspending, so a coordinator that awaits initializeBackend goes straight on and
// the cases need no platform work.
QCoro::Task<void> nothing() {
    co_return;
}

// Holds what one case needs. The container is built from parts and host, and the coordinator
// refers to *state, so the members are declared in that order and destroyed in reverse. A case
// sets tray, nowMs or announcementLimits, calls make(), and then drives the coordinator through
// attach() and handleLifecycleState().
class Coordinator : public ::testing::Test {
protected:
    // nowMs and announcementLimits are handed over here, so a case must set them before calling
    // this. A case that calls it more than once runs TearDown() first, because assigning state
    // destroys the old AppState while the old coordinator would still refer to it. The failure
    // applies to the first build of the whole case, as builds is not set back.
    void make(bool failFirstBuild = false) {
        state = std::make_unique<AppState>(
            AppStateSeams{[this, failFirstBuild]() -> QCoro::Task<std::unique_ptr<AppServices>> {
                              ++builds;
                              if (failFirstBuild && builds == 1) {
                                  // The endpoint comes in as a parameter, not a capture:
                                  // parameters live in the coroutine's own frame, while the lambda
                                  // object is gone once the call expression ends.
                                  return [](QString endpoint) -> QCoro::Task<std::unique_ptr<AppServices>> {
                                      Q_UNUSED(endpoint);
                                      throw StateError(QStringLiteral("no store"));
                                      // Never reached, but its presence makes the lambda a
                                      // coroutine. The StateError is therefore kept in the
                                      // returned task and comes out where the task is awaited, not
                                      // from the call that starts the build.
                                      co_return std::unique_ptr<AppServices>();
                                  }(host.endpoint());
                              }
                              return AppServices::init(parts.seams(host.endpoint()));
                          },
                          &prefs, nullptr, announcementLimits});
        AppStartupCoordinatorSeams seams;
        seams.messenger = &messenger.applicationSide();
        // Read through the fixture at every call, unlike the plain values below, so a change to
        // tray takes effect on a coordinator that already exists.
        seams.trayMode = [this] { return tray; };
        seams.showWindow = [this] { ++shown; };
        seams.notifyIfWindowHidden = [this](const QString& title, const QString& body) {
            notifications.append(title + QLatin1Char('|') + body);
        };
        seams.initializeBackend = [] { return nothing(); };
        // Short enough to keep the retry cases quick, long enough for a case to see
        // reconnectPending() before the timer fires.
        seams.reconnectDelayMs = 150;
        seams.renewalRetryMs = 150;
        seams.nowMs = nowMs;
        coordinator = std::make_unique<AppStartupCoordinator>(*state, AppSettings::instance(), seams);
    }

    // Also called by the cases that loop over several rounds, so it must cope with a state that
    // was never made and with running twice. The coordinator goes first because it works on
    // *state; the services are released last, while host and parts still exist.
    void TearDown() override {
        coordinator.reset();
        if (state) {
            // A build still running holds the container parts of this case.
            waitUntil([&] { return !state->servicesBuildRunning(); }, 20000);
            state->releaseServices();
        }
    }

    // Waits until the coordinator itself has taken the container, which comes later than attach().
    // EXPECT is used because the ASSERT macros can't return from a function that has a result.
    AppServices* services() {
        EXPECT_TRUE(waitUntil([&] { return coordinator->services() != nullptr; }, 10000));
        return coordinator->services();
    }
    QString deviceId() { return services()->identity().deviceId(); }
    // Compares the route pattern, not the concrete path, so "{deviceId}" in the constants below
    // matches a request from whichever device sent it. The count runs since the request log was
    // last emptied, so loops either clear the log or compare differences.
    int requests(const char* route) {
        int count = 0;
        for (const emu::RequestLogEntry& entry : host.emulator().requestLog()) {
            count += entry.route == QLatin1String(route) ? 1 : 0;
        }
        return count;
    }
    // Both halves are needed: the emulator can have the socket open while the coordinator is still
    // finishing its connect. Exactly one socket is asked for, so a second one left open by a
    // double connect also counts as not connected.
    bool connected() {
        return host.emulator().openSockets(deviceId()) == 1 && !coordinator->connectInFlight();
    }
    // Expects the frame to go to exactly one socket. A failed ASSERT leaves this helper only; the
    // calling case carries on.
    void push(const QString& frame) { ASSERT_EQ(host.emulator().pushFrame(deviceId(), frame), 1); }
    // Sender, name and sizes are the same in every frame, so two frames differ by their transfer
    // id alone. That is what the queueing case relies on when it sends "t1" twice.
    static QString transferFrame(const char* id) {
        return QStringLiteral(R"({"type":"transfer.created","transferId":"%1","senderId":"kovra-s",)"
                              R"("senderName":"Alice","fileCount":1,"totalBytes":3,"expiresAt":1})")
            .arg(QString::fromUtf8(id));
    }

    LogCapture log;
    emu::CloudEmulatorThread host;
    test::ContainerParts parts;
    test::FakePreferencesStore prefs;
    // Joins both ends of the platform channels: the coordinator gets applicationSide(), and the
    // cases play the platform through hostSide().
    engine::EngineMessenger messenger;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppStartupCoordinator> coordinator;
    // Counts calls of the build seam over the whole case, across repeated make() calls.
    int builds = 0;
    // Empty: the real clock.
    std::function<qint64()> nowMs;
    CloudAnnouncementLimits announcementLimits;
    bool tray = false;
    int shown = 0;
    // One entry for each notification, as title and body joined by "|".
    QStringList notifications;
};

constexpr char kRegister[] = "POST /v1/devices/register";
constexpr char kEvents[] = "GET /v1/devices/{deviceId}/events";
constexpr char kPrekey[] = "PUT /v1/devices/{deviceId}/prekey";

// Follows the plain start: attach() leads to the container build, one registration, the socket,
// and later the prekey. The prekey is a separate step after connecting, which is why it gets a
// wait of its own.
TEST_F(Coordinator, ConnectsInTheForegroundAndPublishesThePrekeyAfterRegistering) {
    make();
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000)) << log.lines().join("\n").toStdString();
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("AppStartupCoordinator: cloud events connected after startup")));
    EXPECT_EQ(requests(kRegister), 1);
    ASSERT_TRUE(host.emulator().device(deviceId()).has_value());
    // The background publication waits 2 s first.
    EXPECT_TRUE(waitUntil([&] { return requests(kPrekey) == 1; }, 6000));
    // A second attach() must neither build another container nor register the device again, so
    // both counts stay at 1.
    coordinator->attach();
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(requests(kRegister), 1);
}

TEST_F(Coordinator, ServicesReadyInTheBackgroundWaitForTheNextResume) {
    make();
    // Set before attach(), so the build, which takes a while, is sure to end while the application
    // is not in the foreground.
    coordinator->handleLifecycleState(LifecycleState::inactive);
    coordinator->attach();
    // Called for its wait: the log line below is written only when the container has arrived.
    services();
    EXPECT_TRUE(log.loggedLine(QStringLiteral(
        "AppStartupCoordinator: services loaded while not resumed; deferring cloud events startup")));
    // A connect would have marked itself before its first wait.
    EXPECT_FALSE(coordinator->connectInFlight());
    EXPECT_EQ(requests(kRegister), 0);

    coordinator->handleLifecycleState(LifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    EXPECT_EQ(requests(kRegister), 1);
}

// Without tray mode every leave starts from the foreground, as the loop resumes after each one. In
// tray mode the four states follow each other with no resume between them, and the same socket has
// to survive them all.
TEST_F(Coordinator, LeavingTheForegroundDisconnectsOutsideTrayModeOnly) {
    for (const bool trayMode : {false, true}) {
        SCOPED_TRACE(trayMode ? "tray mode" : "no tray");
        // Ends the previous round. In the first round there is no state yet and it does nothing.
        TearDown();
        host.emulator().reset();
        tray = trayMode;
        make();
        coordinator->attach();
        ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
        for (const LifecycleState leave : {LifecycleState::inactive, LifecycleState::hidden,
                                           LifecycleState::paused, LifecycleState::detached}) {
            coordinator->handleLifecycleState(leave);
            if (trayMode) {
                // The socket still delivers after the change.
                push(transferFrame(qPrintable(lifecycleStateName(leave))));
                ASSERT_TRUE(waitUntil([&] { return !state->takePendingCloudTransferEvents().isEmpty(); }));
                EXPECT_TRUE(connected());
            } else {
                // The close reaches the emulator with a delay, so this waits for it. A disconnect
                // made on purpose must not arm the reconnect timer, or the socket would come back
                // in the background.
                EXPECT_TRUE(waitUntil([&] { return host.emulator().openSockets(deviceId()) == 0; }));
                EXPECT_FALSE(coordinator->reconnectPending());
                // Back with a new registration.
                const int before = requests(kRegister);
                coordinator->handleLifecycleState(LifecycleState::resumed);
                ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
                EXPECT_EQ(requests(kRegister), before + 1);
            }
        }
    }
}

// The emulator closes the socket, and a second disconnect signal follows while the timer is
// already running. The second one must join the pending reconnect and not start another.
TEST_F(Coordinator, TwoDropsWithinTheDelayMakeOneReconnect) {
    make();
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    // Drops the lines of the start-up, whose own registration would otherwise be counted below.
    log.clear();
    ASSERT_EQ(host.emulator().closeSockets(deviceId(), 1011), 1);
    ASSERT_TRUE(waitUntil([&] { return coordinator->reconnectPending(); }));
    // Emitted by hand because the emulator has no second socket to close at this point. The slot
    // runs before the next line if it is connected directly, so the timer is still pending.
    Q_EMIT services()->cloudEvents().disconnected();
    EXPECT_EQ(log.lines().filter(QStringLiteral("reconnect scheduled after websocket disconnected")).size(),
              1);
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    EXPECT_FALSE(coordinator->reconnectPending());
    // One attempt: one new registration.
    EXPECT_EQ(log.lines().filter(QStringLiteral("CloudApiService: registerDevice")).size(), 1);
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("AppStartupCoordinator: cloud events connected after reconnect timer")));
}

TEST_F(Coordinator, AFailedConnectIsRetriedWhileInTheForeground) {
    make();
    emu::FaultRule refuse;
    refuse.method = "POST";
    refuse.path = QStringLiteral("/v1/devices/register");
    // The first two registrations get a 503 and the third goes through. With a retry 150 ms after
    // each failure, three registerDevice lines are the proof that no attempt was skipped or
    // doubled.
    refuse.times = 2;
    refuse.status = 503;
    host.emulator().addFault(refuse);
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    EXPECT_EQ(log.lines().filter(QStringLiteral("CloudApiService: registerDevice")).size(), 3);
    EXPECT_TRUE(log.logged(QStringLiteral(
        "AppStartupCoordinator: cloud events connection failed after startup: CloudApiException(503)")));
}

// Leaves the foreground at a chosen step of a running connect and checks that the connect gives up
// there: no socket stays open, nothing is registered a second time and no reconnect is armed.
TEST_F(Coordinator, LeavingTheForegroundMidwayStopsTheConnect) {
    // The stand-in answers every request late, so each step can be overtaken.
    host.emulator().setLatencyMs(400);
    // waitFor is the log line that shows the step is under way, and upgrades is the number of
    // events requests the emulator should then have seen. During the registration it is 0, as the
    // connect stops before the socket. The renewal is scheduled once the registration is answered,
    // so by then the handshake follows and it is 1.
    const struct {
        const char* during;
        const char* waitFor;
        int upgrades;
    } cases[] = {
        {"registration", "CloudApiService: registerDevice: id=", 0},
        // The handshake ends after the window went away: it is closed again.
        {"handshake", "AppStartupCoordinator: cloud registration renewal scheduled in", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.during);
        TearDown();
        // Both logs are emptied between rounds. An old log line would satisfy waitFor at once, and
        // an old registration would spoil the count of 1 below.
        host.emulator().clearRequestLog();
        log.clear();
        make();
        coordinator->attach();
        ASSERT_TRUE(waitUntil([&] { return log.logged(QString::fromUtf8(c.waitFor)); }, 10000));
        coordinator->handleLifecycleState(LifecycleState::inactive);
        // The checks after this look at a connect that has ended; before that, a count of 0
        // upgrades could simply mean that it had not got so far.
        ASSERT_TRUE(waitUntil([&] { return !coordinator->connectInFlight(); }, 10000));
        EXPECT_TRUE(waitUntil([&] { return requests(kEvents) == c.upgrades; }, 5000));
        EXPECT_TRUE(waitUntil([&] { return host.emulator().openSockets(deviceId()) == 0; }));
        EXPECT_FALSE(services()->cloudEvents().isConnected());
        EXPECT_EQ(requests(kRegister), 1);
        EXPECT_FALSE(coordinator->reconnectPending());
    }
}

TEST_F(Coordinator, AFailedFirstBuildIsPickedUpWhenTheContainerAppears) {
    make(/*failFirstBuild=*/true);
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] {
        return log.logged(QStringLiteral("AppStartupCoordinator: services startup failed: no store"));
    }));
    // After a failed build the coordinator holds nothing and does not retry by itself here; the
    // next build comes from someone else's call.
    EXPECT_EQ(coordinator->services(), nullptr);
    // A screen asks for the container later: the coordinator takes it and connects.
    AppServices* built = runTask(state->services());
    ASSERT_NE(built, nullptr);
    // The same pointer: the coordinator picks up the container that the other caller built and
    // does not build its own. That makes two builds in all, the failed one and this one.
    EXPECT_EQ(services(), built);
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    EXPECT_EQ(builds, 2);
}

// Unlike the case above, nobody else asks for the container, so the return to the foreground has
// to start the second build itself.
TEST_F(Coordinator, AFailedFirstBuildIsRetriedOnResume) {
    make(/*failFirstBuild=*/true);
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return log.logged(QStringLiteral("services startup failed")); }));
    coordinator->handleLifecycleState(LifecycleState::inactive);
    coordinator->handleLifecycleState(LifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    EXPECT_EQ(builds, 2);
}

// A lifetime of 1500 ms is far below five minutes, so the renewal comes at half of what remains,
// about 750 ms after registering. The third request, which is the second renewal, follows at about
// 1.5 s, well inside the 5 s wait.
TEST_F(Coordinator, RenewsTheRegistrationBeforeItEnds) {
    emu::EmulatorLifetimes lifetimes;
    lifetimes.registrationMs = 1500;
    host.emulator().setLifetimes(lifetimes);
    make();
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    // Kept to show below that a renewal takes over the new expiry; with the old one the next delay
    // would shrink towards zero.
    const qint64 firstExpiry = *coordinator->registrationExpiresAtMs();
    // Half of the 1.5 s that remain, then again from the new expiry.
    ASSERT_TRUE(waitUntil([&] { return requests(kRegister) >= 3; }, 5000));
    EXPECT_GT(*coordinator->registrationExpiresAtMs(), firstExpiry);
    EXPECT_TRUE(log.logged(
        QStringLiteral("AppStartupCoordinator: cloud registration renewed after scheduled renewal")));
    // Renewing leaves the open socket alone.
    EXPECT_EQ(
        log.lines().filter(QStringLiteral("AppStartupCoordinator: cloud events connected after")).size(), 1);
    EXPECT_TRUE(connected());
    // Outside the foreground nothing renews; the next resume registers anew.
    coordinator->handleLifecycleState(LifecycleState::hidden);
    // tray is false here, so hiding the window ends the renewal timer along with the connection.
    EXPECT_FALSE(coordinator->renewalPending());
}

// Above 300'000 ms the delay is the rest minus five minutes: 3'600'000 gives 3'300'000, and
// 300'001 gives 1. From 300'000 down it is half the rest in whole numbers: 300'000 gives 150'000,
// 3 gives 1, and 1 gives 0. An expiry in the past gives 0, never a negative delay.
TEST(CloudRegistrationRenewalDelay, FiveMinutesAheadOrHalfWhatRemains) {
    const qint64 now = 1'700'000'000'000;
    const struct {
        qint64 remaining;
        qint64 delay;
    } rows[] = {
        {3'600'000, 3'300'000}, {300'001, 1}, {300'000, 150'000}, {3, 1}, {1, 0}, {0, 0}, {-5, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cloudRegistrationRenewalDelay(now + row.remaining, now), row.delay) << row.remaining;
    }
}

// Same values as the table above wherever that delay is positive. Where it would be 0, with 1, 0
// or -5 ms left, the retry interval takes its place: 60'000 ms by default, or the third argument,
// as the last line shows with 150.
TEST(RegistrationRenewalArmDelay, TheRenewalDelayButNeverZero) {
    const qint64 now = 1'700'000'000'000;
    const struct {
        qint64 remaining;
        qint64 delay;
    } rows[] = {
        {3'600'000, 3'300'000}, {300'000, 150'000}, {3, 1}, {1, 60'000}, {0, 60'000}, {-5, 60'000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(registrationRenewalArmDelay(now + row.remaining, now), row.delay) << row.remaining;
    }
    EXPECT_EQ(registrationRenewalArmDelay(now, now, 150), 150);
}

TEST_F(Coordinator, AClockAheadOfTheServerRenewsAtTheRetryIntervalNotInALoop) {
    // Two hours ahead, so the expiry that the emulator hands out looks already past and the plain
    // renewal delay is 0. The coordinator must then use renewalRetryMs, the 150 ms from make(); a
    // zero delay would register again after every answer without a pause.
    nowMs = [] { return QDateTime::currentMSecsSinceEpoch() + 2 * 3'600'000; };
    make();
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("AppStartupCoordinator: cloud registration renewal scheduled in 150ms")));
    EXPECT_FALSE(log.logged(QStringLiteral("renewal scheduled in 0ms")));
}

TEST_F(Coordinator, IncomingTransfersAreQueuedOnceAndShowTheWindowInTrayMode) {
    tray = true;
    make();
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    push(transferFrame("t1"));
    push(transferFrame("t1"));
    push(transferFrame("t2"));
    // Three announcements show the window three times, the repeated t1 included, while the queue
    // below holds two entries. Waiting for the third also makes sure that every frame was handled
    // before the queue is read.
    ASSERT_TRUE(waitUntil([&] { return shown == 3; }));
    const QList<CloudTransferCreatedEvent> queued = state->takePendingCloudTransferEvents();
    ASSERT_EQ(queued.size(), 2);
    EXPECT_EQ(queued[0].transferId, QStringLiteral("t1"));
    EXPECT_EQ(queued[1].transferId, QStringLiteral("t2"));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("AppStartupCoordinator: queued cloud transfer t2 from Alice")));
}

// A flood naming one sender, with that sender's real transfer announced in
// the middle of it: the flood costs only the sender's budget, and the real
// transfer, dropped with the rest, is heard again once the flood is over.
TEST_F(Coordinator, AFloodOfAnnouncementsIsBoundedAndATransferInItIsNotLost) {
    // Set before make(), which passes the limits to the state. The small budget is spent within a
    // few frames, and the half-second waits let the second hearing come soon after the flood.
    announcementLimits = {.maxQueued = 64,
                          .burstPerSender = 8,
                          .perSecondPerSender = 2,
                          .lookAgainQuietMs = 500,
                          .lookAgainEveryMs = 500};
    make();
    coordinator->attach();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
    // A real peer with its own registration and API client, so the honest transfer is created by
    // the emulator and is still listed there after its announcement was dropped.
    test::CloudPeer alice(QStringLiteral("Alice"), host.endpoint());
    const SignedDeviceEnvelope aliceRecord = runTask(test::CloudPeer::makeRecord(&alice));
    runTask(alice.api->registerDevice(fixedActor(aliceRecord)));
    // Carries the peer's real id, so the frames use up her budget. The transfer ids are all
    // different, so it is not the check for repeats that holds the flood back.
    const auto fake = [&](int n) {
        return QStringLiteral(R"({"type":"transfer.created","transferId":"flood-%1","senderId":"%2",)"
                              R"("senderName":"Alice","fileCount":1,"totalBytes":3,"expiresAt":1})")
            .arg(n)
            .arg(alice.id());
    };
    QString honest;
    QStringList taken;
    // Empties the queue into taken, both during the flood and after it, so the final count covers
    // everything that was let through.
    const auto takeAll = [&] {
        for (const CloudTransferCreatedEvent& e : state->takePendingCloudTransferEvents()) {
            taken.append(e.transferId);
        }
    };
    for (int n = 0; n < 1000; ++n) {
        push(fake(n));
        // A look-again time exists only once something was dropped. Waiting for it ensures that
        // the honest announcement arrives when the budget is gone and has to be found by the
        // second hearing.
        if (n == 500) {
            // The sender's budget is spent.
            ASSERT_TRUE(waitUntil([&] { return state->cloudTransferLookAgainInMs().has_value(); }));
            honest = runTask(alice.api->createTransfer(
                                 cloudFilePlan({OutgoingFile{{}, QStringLiteral("scan.pdf"), 3, "pdf"}}),
                                 deviceId(), fixedActor(aliceRecord)))
                         .id;
        }
        // The loop would otherwise send without a break; this lets the application receive and
        // judge frames while the flood is still running.
        if (n % 100 == 0) {
            QCoreApplication::processEvents();
            takeAll();
        }
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            takeAll();
            return taken.contains(honest);
        },
        20'000))
        << log.lines().join("\n").toStdString();
    // Its budget, not the flood, decides how many of the sender's
    // announcements were let through.
    EXPECT_LT(taken.size(), 40) << taken.size();
    EXPECT_TRUE(log.loggedLine(QStringLiteral(
        "AppStartupCoordinator: hearing pending cloud transfers again after dropped announcements")));
    EXPECT_TRUE(waitUntil([&] { return connected(); }));
    // One events request from the start-up and one from hearing the pending transfers again, which
    // opens the socket anew. A third would mean that the second hearing repeats itself.
    EXPECT_EQ(requests(kEvents), 2);
}

TEST_F(Coordinator, MailboxWakeupsAskForAGroupRefreshAndNotifyOnlyWithText) {
    for (const bool trayMode : {false, true}) {
        SCOPED_TRACE(trayMode ? "tray mode" : "no tray");
        TearDown();
        // The list belongs to the fixture and outlives the round, so entries of an earlier round
        // have to go.
        notifications.clear();
        tray = trayMode;
        make();
        coordinator->attach();
        ASSERT_TRUE(waitUntil([&] { return connected(); }, 10000));
        push(QStringLiteral(R"({"type":"mailbox.available","messageType":"group.invite"})"));
        ASSERT_TRUE(waitUntil([&] { return state->groupRefreshRequested(); }));
        // Takes back the first request, so the next wait can be satisfied only by the second
        // frame.
        state->consumeGroupRefresh();
        push(QStringLiteral(R"({"type":"mailbox.available","messageType":"group.invite","title":"Invite",)"
                            R"("body":"<b>Family</b>"})"));
        ASSERT_TRUE(waitUntil([&] { return state->groupRefreshRequested(); }));
        // One entry in tray mode, though two frames were sent: the first had no text and stays
        // silent. The markup in the body is passed on unchanged.
        EXPECT_EQ(notifications,
                  trayMode ? QStringList{QStringLiteral("Invite|<b>Family</b>")} : QStringList{});
        EXPECT_TRUE(log.loggedLine(QStringLiteral(
            "AppStartupCoordinator: mailbox wakeup via websocket: messageType=group.invite hasText=true")));
    }
}

TEST_F(Coordinator, LinksFromTheStartAndFromLaterLaunchesBecomeThePendingLink) {
    // shown is the number of times the window is brought up: once for a usable link in tray mode,
    // and not at all without tray mode or for a blank text. An argument that is not a string, such
    // as the number 5, leaves no pending link.
    const struct {
        const char* what;
        bool trayMode;
        QVariant argument;
        std::optional<QString> pending;
        int shown;
    } cases[] = {
        {"a link", false, QStringLiteral("kovra://app/x"), QStringLiteral("kovra://app/x"), 0},
        {"a link while hidden in tray mode", true, QStringLiteral("kovra://app/y"),
         QStringLiteral("kovra://app/y"), 1},
        {"blanks", true, QStringLiteral("  "), std::nullopt, 0},
        {"no text", false, QVariant(5), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        shown = 0;
        tray = c.trayMode;
        make();
        // Hides the fixture's emulator of the same name: this host is the platform's end of the
        // links channel.
        engine::MethodChannel host(QString::fromLatin1(kAppLinksChannelName), messenger.hostSide());
        // Before attach: the handler is there from the start.
        const QVariant answer = runTask(host.invokeMethod(QStringLiteral("appLink"), c.argument));
        EXPECT_FALSE(answer.isValid());
        EXPECT_EQ(state->pendingDeepLink(), c.pending);
        EXPECT_EQ(shown, c.shown);
    }
    // Another method is answered empty and changes nothing.
    engine::MethodChannel host(QString::fromLatin1(kAppLinksChannelName), messenger.hostSide());
    // Runs on the state of the last row, where no link is pending, so an empty result shows that
    // the unknown method set nothing.
    EXPECT_FALSE(
        runTask(host.invokeMethod(QStringLiteral("other"), QStringLiteral("kovra://app/z"))).isValid());
    EXPECT_EQ(state->pendingDeepLink(), std::nullopt);

    // The start link is handed over once by the host wiring, blank or not.
    TearDown();
    tray = false;
    make();
    // Declared before both wirings, which are given its address, so it outlives them.
    AppLifecycle lifecycle;
    { AppStartupHost wiring(*coordinator, &lifecycle, QStringLiteral("kovra://app/start")); }
    // Takes the link as well as checking it. With nothing left pending, the empty result after the
    // blank wiring shows that the blank text was ignored. The first wiring is already destroyed at
    // this point, and the link it handed over stays in the state.
    EXPECT_EQ(state->takePendingDeepLink(), QStringLiteral("kovra://app/start"));
    // Kept alive to the end of the case, unlike the first wiring, because the lifecycle change
    // below has to pass through it.
    AppStartupHost blank(*coordinator, &lifecycle, QStringLiteral(" "));
    EXPECT_EQ(state->pendingDeepLink(), std::nullopt);
    // The wiring forwards the lifecycle.
    lifecycle.setState(LifecycleState::hidden);
    EXPECT_FALSE(coordinator->isForeground());
}

TEST_F(Coordinator, SharedFilesFromTheHostBecomeThePendingFiles) {
    make();
    engine::MethodChannel host(QStringLiteral("com.mirtova.kovra/shared_files"), messenger.hostSide());
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("a.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();
    // Installed before attach(), so the platform end can already answer when the start-up asks for
    // the files. Any other method gets notImplemented, which the coordinator has to put up with.
    host.setMethodCallHandler(
        engine::MethodChannel::ReplyHandler([&](const engine::MethodCall& call, engine::MethodReply reply) {
            if (call.method == QStringLiteral("getInitialSharedFiles")) {
                reply.success(QVariantList{QVariantMap{{QStringLiteral("path"), file.fileName()},
                                                       {QStringLiteral("name"), QStringLiteral("a.txt")},
                                                       {QStringLiteral("size"), 3}}});
            } else {
                reply.notImplemented();
            }
        }));
    coordinator->attach();
    // The question and its answer go through the messenger, so the files turn up some time after
    // attach(). The size of 3 is the one the host reported, matching the "abc" written above.
    ASSERT_TRUE(waitUntil([&] { return state->pendingOutgoingFiles().has_value(); }, 10000));
    ASSERT_EQ(state->pendingOutgoingFiles()->size(), 1);
    EXPECT_EQ(state->pendingOutgoingFiles()->at(0).name, QStringLiteral("a.txt"));
    EXPECT_EQ(state->pendingOutgoingFiles()->at(0).size, 3);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("AppStartupCoordinator: received 1 shared file(s): a.txt")));
}

}  // namespace

namespace {

// Plays the platform's import messages and stores the cancel callback the coordinator passes to
// the view. This checks both directions: began and ended messages steer the overlay, and the
// overlay's cancel goes back as a method call.
TEST_F(Coordinator, OnlyAnImportThatLastsShowsTheOverlayAndItsCancelStopsTheImport) {
    int shownOverlays = 0;
    int hiddenOverlays = 0;
    std::function<void()> cancel;
    make();
    // The seams of the view are set on a coordinator of the test's own.
    coordinator.reset();
    AppStartupCoordinatorSeams seams;
    seams.messenger = &messenger.applicationSide();
    seams.trayMode = [] { return false; };
    seams.initializeBackend = [] { return nothing(); };
    seams.importOverlayDelayMs = 150;
    seams.showImportOverlay = [&](std::function<void()> onCancel) {
        ++shownOverlays;
        cancel = std::move(onCancel);
    };
    seams.hideImportOverlay = [&] { ++hiddenOverlays; };
    // make_unique builds the new coordinator before the assignment lets go of the old one. Without
    // the reset above, two of them would share one messenger for a moment.
    coordinator = std::make_unique<AppStartupCoordinator>(*state, AppSettings::instance(), seams);

    engine::MethodChannel host(QStringLiteral("com.mirtova.kovra/shared_files"), messenger.hostSide());
    int cancels = 0;
    host.setMethodCallHandler(
        engine::MethodChannel::ReplyHandler([&](const engine::MethodCall& call, engine::MethodReply reply) {
            // The handler answers every method with success but counts the cancel call alone, as
            // the coordinator may send other calls on this channel during attach().
            cancels += call.method == QStringLiteral("cancelTransferSharedFiles") ? 1 : 0;
            reply.success();
        }));
    coordinator->attach();
    // Returns when the call has been answered, so the coordinator has already handled the message
    // when the next line checks the result.
    const auto send = [&](const char* method) {
        runTask(host.invokeMethod(QString::fromLatin1(method), QVariantList{}));
    };

    // Ended before the delay: nothing is shown, and nothing later either.
    send("sharedFilesImportBegan");
    // Sent straight after the start, well inside the 150 ms, so the end must also stop the timer
    // that would show the overlay.
    send("sharedFilesImportEnded");
    // No timer is left that could show it later.
    EXPECT_FALSE(coordinator->importOverlayPending());
    EXPECT_EQ(shownOverlays, 0);

    // A long one shows it after the delay; its cancel reaches the host; its end hides it.
    send("sharedFilesImportBegan");
    ASSERT_TRUE(waitUntil([&] { return shownOverlays == 1; }));
    EXPECT_TRUE(coordinator->importOverlayShown());
    cancel();
    EXPECT_TRUE(waitUntil([&] { return cancels == 1; }));
    send("sharedFilesImportEnded");
    // Exactly one hide for the two imports: the short one never showed an overlay and so has none
    // to hide.
    EXPECT_EQ(hiddenOverlays, 1);
    EXPECT_FALSE(coordinator->importOverlayShown());
}

}  // namespace
