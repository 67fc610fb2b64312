// The Devices screen's cloud presence over a real container and the cloud
// stand-in, all three on one virtual clock: the first registration, the
// renewal and its retry, the prekey publication, the events connection and
// its reconnect timer, resumes, the background and the presence's end.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>

#include "../program/container_parts.h"
#include "cloud_emulator/cloud_emulator.h"
#include "fake_clock.h"
#include "flows/cloud_presence.h"
#include "free_ports.h"
#include "log_capture.h"
#include "program/app_services.h"
#include "program/app_startup_host.h"
#include "run_task.h"
#include "services/cloud/cloud_events_service.h"
#include "services/device/identity_service.h"

using namespace kovra;
using test::waitUntil;

namespace {

constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kHourMs = 60 * kMinuteMs;

emu::CloudEmulatorOptions onClock(const Clock& clock) {
    emu::CloudEmulatorOptions options;
    options.clock = &clock;
    return options;
}

class Presence : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.isListening());
        AppServicesSeams seams = parts.seams(host.endpoint());
        seams.clock = &clock;
        seams.sleeper = &clock;
        seams.lanBasePort = test::freePortRange(kLanServerPortCount);
        auto starting = AppServices::init(seams);
        clock.advance(kStartupSettleMs);
        services = test::runTask(std::move(starting), 20'000);
        makePresence();
        host.emulator().clearRequestLog();
        log.clear();
    }

    void TearDown() override {
        presence.reset();
        services.reset();
        // Lets every wait still sleeping wake, find its owner gone and end.
        clock.advance(3 * kHourMs);
    }

    void makePresence() {
        presence.reset();
        presence = std::make_unique<CloudPresence>(clock, clock, [this] { return foreground; });
        presence->setServices(services.get());
    }

    QString deviceId() const { return services->identity().deviceId(); }
    // Requests the stand-in answered, refused ones included.
    int requests(const char* method, const char* pathEnd) {
        int count = 0;
        for (const emu::RequestLogEntry& entry : host.emulator().requestLog()) {
            count += entry.method == method && entry.path.endsWith(pathEnd) ? 1 : 0;
        }
        return count;
    }
    int registrations() { return requests("POST", "/v1/devices/register"); }
    int prekeyPublications() { return requests("PUT", "/prekey"); }
    int eventAttempts() { return requests("GET", "/events"); }
    bool connected() { return host.emulator().openSockets(deviceId()) == 1 && !presence->eventsConnecting(); }
    void setRegistrationLifetime(qint64 ms) {
        emu::EmulatorLifetimes lifetimes;
        lifetimes.registrationMs = ms;
        host.emulator().setLifetimes(lifetimes);
    }
    // Registered and, in the foreground, connected; a registration already
    // over admits no events socket.
    void enable(bool connects = true) {
        presence->ensureCloudModeEnabled();
        ASSERT_TRUE(waitUntil([&] { return presence->cloudModeEnabled(); }, 10'000))
            << log.lines().join("\n").toStdString();
        if (foreground && connects) {
            ASSERT_TRUE(waitUntil([&] { return connected(); }, 10'000))
                << log.lines().join("\n").toStdString();
        }
    }
    int refuseEvents() {
        emu::FaultRule refuse;
        refuse.path = QStringLiteral("/v1/devices/*/events");
        refuse.status = 503;
        return host.emulator().addFault(refuse);
    }
    void refuseRegistrations(int times) {
        emu::FaultRule refuse;
        refuse.method = "POST";
        refuse.path = QStringLiteral("/v1/devices/register");
        refuse.status = 503;
        refuse.times = times;
        host.emulator().addFault(refuse);
    }
    bool waitLogged(const QString& text, int timeoutMs = 10'000) {
        return waitUntil([&] { return log.logged(text); }, timeoutMs);
    }

    test::FakeClock clock;
    emu::CloudEmulatorThread host{onClock(clock)};
    test::ContainerParts parts;
    test::LogCapture log;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<CloudPresence> presence;
    bool foreground = true;
};

TEST(DurationLogText, HoursThenMinutesSecondsAndSixDecimals) {
    const struct {
        qint64 ms;
        const char* text;
    } rows[] = {
        {0, "0:00:00.000000"},
        {1, "0:00:00.001000"},
        {61'001, "0:01:01.001000"},
        {55 * kMinuteMs, "0:55:00.000000"},
        {25 * kHourMs + 999, "25:00:00.999000"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(durationLogText(row.ms), QString::fromLatin1(row.text)) << row.ms;
    }
}

TEST_F(Presence, ArmsTheRenewalFromTheRegistrationsExpiry) {
    const struct {
        qint64 lifetimeMs;
        const char* armed;
    } rows[] = {
        {kHourMs, "0:55:00.000000"},
        {4 * kMinuteMs, "0:02:00.000000"},
        {5 * kMinuteMs, "0:02:30.000000"},
        // Already over by the local clock: the retry interval, not at once.
        {-5000, "0:01:00.000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.armed);
        makePresence();
        setRegistrationLifetime(row.lifetimeMs);
        log.clear();
        enable(row.lifetimeMs > 0);
        EXPECT_EQ(presence->registrationExpiresAtMs(), clock.nowMs() + row.lifetimeMs);
        EXPECT_TRUE(log.loggedLine(QStringLiteral("ListScreen: cloud registration renewal scheduled in ") +
                                   QString::fromLatin1(row.armed)));
        EXPECT_TRUE(presence->renewalPending());
    }
}

TEST_F(Presence, FirstRegistrationArmsPublishesOnceAndConnects) {
    // Renewed half a second later, while the first publication still waits.
    setRegistrationLifetime(1000);
    QSignalSpy changes(presence.get(), &CloudPresence::cloudModeChanged);
    presence->ensureCloudModeEnabled();
    EXPECT_TRUE(presence->cloudModeEnabling());
    presence->ensureCloudModeEnabled();
    enable();
    EXPECT_FALSE(presence->cloudModeEnabling());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(registrations(), 1);
    const qint64 expiry = host.emulator().device(deviceId())->expiresAt;
    EXPECT_EQ(presence->registrationExpiresAtMs(), expiry);
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("_enableCloudMode: userInitiated=false persistPreference=false")));
    EXPECT_TRUE(log.logged(QStringLiteral("ListScreen: cloud mode signed envelope in ")));
    EXPECT_TRUE(log.logged(QStringLiteral("ListScreen: cloud mode registered device in ")));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("ListScreen: cloud device registered as %1, expiresAt=%2")
                                   .arg(deviceId())
                                   .arg(expiry)));
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("ListScreen: cloud registration renewal scheduled in 0:00:00.500000")));
    EXPECT_TRUE(log.logged(QStringLiteral("ListScreen: cloud events connected in ")));
    EXPECT_TRUE(presence->prekeyPublishing());

    setRegistrationLifetime(kHourMs);
    clock.advance(600);
    ASSERT_TRUE(
        waitLogged(QStringLiteral("ListScreen: cloud registration renewed after scheduled renewal in ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));
    EXPECT_TRUE(log.loggedLine(QStringLiteral(
        "ListScreen: _publishPrekeyInBackground: reason=registration renewal: scheduled renewal")));
    // The open connection was left alone.
    EXPECT_EQ(eventAttempts(), 1);
    EXPECT_TRUE(connected());

    // Each step a timer takes is logged at once, so its absence is a fact.
    clock.advance(1399);
    EXPECT_FALSE(log.logged(QStringLiteral("AppServices: publishCurrentPrekey")));
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return !presence->prekeyPublishing(); }));
    EXPECT_EQ(prekeyPublications(), 1);
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("ListScreen: published signed prekey after startup registration")));
    // Nothing was left waiting for the second request either.
    clock.advance(kPresencePrekeyDelayMs);
    test::settle(50);
    EXPECT_FALSE(log.logged(QStringLiteral("published signed prekey after registration renewal")));
    EXPECT_FALSE(presence->prekeyPublishing());
    EXPECT_TRUE(host.emulator().device(deviceId())->prekey.has_value());
}

TEST_F(Presence, AFailedRegistrationKeepsCloudModeOffUntilTheNextResume) {
    refuseRegistrations(1);
    QSignalSpy changes(presence.get(), &CloudPresence::cloudModeChanged);
    presence->ensureCloudModeEnabled();
    ASSERT_TRUE(waitUntil([&] { return !presence->cloudModeEnabling(); }, 10'000));
    EXPECT_TRUE(log.logged(QStringLiteral("ListScreen: cloud registration failed: CloudApiException(503")));
    EXPECT_FALSE(presence->cloudModeEnabled());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_FALSE(presence->renewalPending());
    EXPECT_FALSE(presence->prekeyPublishing());
    EXPECT_EQ(eventAttempts(), 0);

    // Only a resume tries again.
    presence->onApplicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(registrations(), 1);
    presence->onApplicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("didChangeAppLifecycleState: state=resumed")));
    ASSERT_TRUE(waitUntil([&] { return presence->cloudModeEnabled() && connected(); }, 10'000));
    EXPECT_EQ(registrations(), 2);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("AppServices: resumeFromBackground")));
}

TEST_F(Presence, AFailedRenewalIsRetriedEverySixtySeconds) {
    enable();
    refuseRegistrations(2);
    clock.advance(55 * kMinuteMs);
    ASSERT_TRUE(waitLogged(QStringLiteral(
        "ListScreen: cloud registration renewal failed after scheduled renewal: CloudApiException(503")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));
    EXPECT_TRUE(presence->renewalPending());
    EXPECT_EQ(registrations(), 2);

    clock.advance(kRegistrationRenewalRetryMs - 1);
    EXPECT_FALSE(log.logged(QStringLiteral("_renewCloudRegistration: reason=renewal retry")));
    clock.advance(1);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("_renewCloudRegistration: reason=renewal retry")));
    ASSERT_TRUE(waitLogged(QStringLiteral(
        "ListScreen: cloud registration renewal failed after renewal retry: CloudApiException(503")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));

    log.clear();
    clock.advance(kRegistrationRenewalRetryMs);
    ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud registration renewed after renewal retry in ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));
    EXPECT_EQ(registrations(), 4);
    EXPECT_EQ(presence->registrationExpiresAtMs(), host.emulator().device(deviceId())->expiresAt);
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("ListScreen: cloud registration renewal scheduled in 0:55:00.000000")));
}

TEST_F(Presence, AResumeRenewsOnlyWhenNoRenewalDelayIsLeft) {
    const struct {
        const char* what;
        qint64 awayMs;  // the wall clock moves on, as over a suspended machine
        bool dropped;
        int renewals;
        int connects;
        const char* armed;
    } rows[] = {
        {"long before the end", 30 * kMinuteMs, false, 0, 0, "0:25:00.000000"},
        {"long before the end, with the connection gone", 30 * kMinuteMs, true, 0, 1, "0:25:00.000000"},
        // Past the renewal point, the renewal delay from what remains.
        {"with minutes left", 56 * kMinuteMs, false, 0, 0, "0:02:00.000000"},
        {"after the registration ended", 61 * kMinuteMs, false, 1, 0, "0:55:00.000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        makePresence();
        enable();
        if (row.dropped) {
            ASSERT_EQ(host.emulator().closeSockets(deviceId(), 1011), 1);
            ASSERT_TRUE(waitUntil([&] { return !services->cloudEvents().isConnected(); }));
            // Nothing here watches the connection.
            EXPECT_FALSE(presence->reconnectPending());
        }
        clock.setNowMs(clock.nowMs() + row.awayMs);
        host.emulator().clearRequestLog();
        log.clear();
        presence->onLifecycleStateChanged(LifecycleState::resumed);
        EXPECT_TRUE(log.loggedLine(QStringLiteral("ListScreen: _refreshCloudRegistrationOnResume")));
        if (row.renewals > 0) {
            ASSERT_TRUE(
                waitLogged(QStringLiteral("ListScreen: cloud registration renewed after app resumed in ")))
                << log.lines().join("\n").toStdString();
        } else {
            EXPECT_TRUE(log.loggedLine(QStringLiteral("_ensureCloudEventsConnected: reason=app resumed")));
        }
        if (row.connects > 0) {
            ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud events connected after app resumed")));
        }
        ASSERT_TRUE(waitUntil([&] { return !presence->renewing() && connected(); }, 10'000));
        EXPECT_EQ(registrations(), row.renewals);
        EXPECT_EQ(eventAttempts(), row.connects);
        EXPECT_TRUE(log.loggedLine(QStringLiteral("ListScreen: cloud registration renewal scheduled in ") +
                                   QString::fromLatin1(row.armed)));
        EXPECT_TRUE(presence->renewalPending());
    }
}

TEST_F(Presence, ARearmedRenewalReplacesTheEarlierOne) {
    enable();
    clock.setNowMs(clock.nowMs() + 30 * kMinuteMs);
    presence->onLifecycleStateChanged(LifecycleState::resumed);
    log.clear();
    clock.advance(25 * kMinuteMs);
    EXPECT_EQ(log.lines().filter(QStringLiteral("_renewCloudRegistration: reason=")).size(), 1);
    ASSERT_TRUE(
        waitLogged(QStringLiteral("ListScreen: cloud registration renewed after scheduled renewal in ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));
    // Past the first arming's end; the renewal now waits 55 minutes.
    log.clear();
    clock.advance(31 * kMinuteMs);
    EXPECT_FALSE(log.logged(QStringLiteral("_renewCloudRegistration: reason=")));
    EXPECT_TRUE(presence->renewalPending());
}

TEST_F(Presence, TwoQuickResumesDuringARenewalRenewOnce) {
    enable();
    clock.setNowMs(clock.nowMs() + 61 * kMinuteMs);
    host.emulator().clearRequestLog();
    host.emulator().setLatencyMs(300);
    presence->onLifecycleStateChanged(LifecycleState::resumed);
    EXPECT_TRUE(presence->renewing());
    presence->onLifecycleStateChanged(LifecycleState::resumed);
    ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud registration renewed after app resumed in ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing() && host.emulator().stats().inFlight == 0; }));
    EXPECT_EQ(registrations(), 1);
    EXPECT_EQ(log.lines().filter(QStringLiteral("_renewCloudRegistration: reason=app resumed")).size(), 2);
}

TEST_F(Presence, FailedConnectionsKeepOneReconnectTimerAtATime) {
    const int refusal = refuseEvents();
    presence->ensureCloudModeEnabled();
    ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud events connection failed: ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->eventsConnecting(); }));
    EXPECT_TRUE(presence->cloudModeEnabled());
    EXPECT_TRUE(presence->reconnectPending());
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("ListScreen: cloud events reconnect scheduled after connection failed in 2s")));
    EXPECT_EQ(eventAttempts(), 1);

    // A failure while the timer waits does not restart it.
    presence->onLifecycleStateChanged(LifecycleState::resumed);
    ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud events reconnect failed after app resumed: ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->eventsConnecting(); }));
    EXPECT_EQ(eventAttempts(), 2);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("_scheduleCloudEventsReconnect: reason=reconnect failed")));
    EXPECT_FALSE(log.logged(QStringLiteral("reconnect scheduled after reconnect failed")));

    // One attempt when the first timer ends, and a new timer after it fails.
    clock.advance(kPresenceReconnectDelayMs - 1);
    EXPECT_FALSE(log.logged(QStringLiteral("_ensureCloudEventsConnected: reason=reconnect timer")));
    clock.advance(1);
    ASSERT_TRUE(waitLogged(
        QStringLiteral("ListScreen: cloud events reconnect scheduled after reconnect failed in 2s")));
    EXPECT_EQ(eventAttempts(), 3);
    EXPECT_TRUE(presence->reconnectPending());

    host.emulator().removeFault(refusal);
    clock.advance(kPresenceReconnectDelayMs);
    ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud events connected after reconnect timer")));
    ASSERT_TRUE(waitUntil([&] { return connected(); }));
    EXPECT_EQ(eventAttempts(), 4);
    EXPECT_FALSE(presence->reconnectPending());
}

TEST_F(Presence, ARegistrationAlreadyOverIsRenewedAfterTheRetryIntervalNotInALoop) {
    setRegistrationLifetime(0);
    enable(false);
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("ListScreen: cloud registration renewal scheduled in 0:01:00.000000")));
    clock.advance(kRegistrationRenewalRetryMs - 1);
    EXPECT_FALSE(log.logged(QStringLiteral("_renewCloudRegistration: reason=scheduled renewal")));
    clock.advance(1);
    ASSERT_TRUE(
        waitLogged(QStringLiteral("ListScreen: cloud registration renewed after scheduled renewal in ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));
    EXPECT_EQ(registrations(), 2);
    EXPECT_TRUE(presence->renewalPending());
    log.clear();
    clock.advance(kRegistrationRenewalRetryMs - 1);
    EXPECT_FALSE(log.logged(QStringLiteral("_renewCloudRegistration: reason=scheduled renewal")));
}

TEST_F(Presence, NoEventsConnectionIsOpenedOutsideTheForeground) {
    foreground = false;
    enable();
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("ListScreen: cloud events connect skipped; app is not resumed")));
    EXPECT_FALSE(log.logged(QStringLiteral("CloudEventsService: connect")));

    // A renewal in the background registers but does not connect.
    log.clear();
    clock.advance(55 * kMinuteMs);
    ASSERT_TRUE(
        waitLogged(QStringLiteral("ListScreen: cloud registration renewed after scheduled renewal in ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->renewing(); }));
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("ListScreen: cloud events connect skipped; app is not resumed")));
    EXPECT_EQ(registrations(), 2);
    EXPECT_FALSE(log.logged(QStringLiteral("CloudEventsService: connect")));
    EXPECT_EQ(eventAttempts(), 0);

    // Back in front, the resume connects; a failure there arms the timer.
    const int refusal = refuseEvents();
    foreground = true;
    presence->onLifecycleStateChanged(LifecycleState::resumed);
    ASSERT_TRUE(waitLogged(QStringLiteral("ListScreen: cloud events reconnect failed after app resumed: ")));
    ASSERT_TRUE(waitUntil([&] { return !presence->eventsConnecting(); }));
    EXPECT_TRUE(presence->reconnectPending());
    EXPECT_EQ(eventAttempts(), 1);

    // The timer ends in the background: no attempt, and no timer after it.
    host.emulator().removeFault(refusal);
    foreground = false;
    log.clear();
    clock.advance(kPresenceReconnectDelayMs);
    EXPECT_TRUE(log.loggedLine(QStringLiteral("_ensureCloudEventsConnected: reason=reconnect timer")));
    EXPECT_FALSE(log.logged(QStringLiteral("CloudEventsService: connect")));
    EXPECT_FALSE(presence->eventsConnecting());
    EXPECT_FALSE(presence->reconnectPending());
    EXPECT_EQ(eventAttempts(), 1);

    foreground = true;
    presence->onLifecycleStateChanged(LifecycleState::resumed);
    ASSERT_TRUE(waitUntil([&] { return connected(); }, 10'000));
    EXPECT_EQ(eventAttempts(), 2);
}

TEST_F(Presence, EndingThePresenceMidwayCallsNothingBack) {
    const struct {
        const char* what;
        std::function<void()> reach;
    } rows[] = {
        {"waiting for the prekey, the renewal and a reconnect",
         [&] {
             refuseEvents();
             presence->ensureCloudModeEnabled();
             ASSERT_TRUE(waitUntil(
                 [&] { return presence->reconnectPending() && !presence->eventsConnecting(); }, 10'000));
             EXPECT_TRUE(presence->prekeyPublishing());
             EXPECT_TRUE(presence->renewalPending());
         }},
        {"registering",
         [&] {
             host.emulator().setLatencyMs(300);
             presence->ensureCloudModeEnabled();
             ASSERT_TRUE(waitUntil([&] { return host.emulator().stats().inFlight == 1; }));
         }},
        {"renewing",
         [&] {
             enable();
             host.emulator().setLatencyMs(300);
             clock.advance(55 * kMinuteMs);
             EXPECT_TRUE(presence->renewing());
             ASSERT_TRUE(waitUntil([&] { return host.emulator().stats().inFlight > 0; }));
         }},
        {"connecting",
         [&] {
             host.emulator().setLatencyMs(300);
             presence->ensureCloudModeEnabled();
             ASSERT_TRUE(waitUntil([&] { return presence->eventsConnecting(); }, 10'000));
             ASSERT_TRUE(waitUntil([&] { return host.emulator().stats().inFlight == 1; }));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        makePresence();
        host.emulator().clearFaults();
        host.emulator().setLatencyMs(0);
        log.clear();
        row.reach();
        presence.reset();
        // What was asked of the stand-in is answered; no step follows.
        ASSERT_TRUE(waitUntil([&] { return host.emulator().stats().inFlight == 0; }, 10'000));
        const QList<emu::RequestLogEntry> before = host.emulator().requestLog();
        test::settle(100);
        clock.advance(kHourMs);
        test::settle(100);
        EXPECT_EQ(host.emulator().requestLog().size(), before.size());
        host.emulator().clearRequestLog();
    }
}

}  // namespace
