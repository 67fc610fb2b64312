// The program-wide state: the one container build, what notifies and what
// does not, the completed-transfer memory and the prekey availability checks.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_device.h"
#include "container_parts.h"
#include "expect_throws.h"
#include "fake_clock.h"
#include "fake_preferences_store.h"
#include "fake_secure_key_store.h"
#include "program/app_state.h"
#include "qt_printers.h"
#include "quiet_network.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/device/identity_service.h"

using namespace kovra;
using test::runTask;

namespace {

using test::ContainerParts;

// Just a value; nothing is written to disk. Equal names give equal entries, so the cases below can
// build the expected lists by calling it again.
OutgoingFile file(const char* name) {
    return OutgoingFile{QStringLiteral("/tmp/") + QString::fromUtf8(name), QString::fromUtf8(name), 3,
                        std::nullopt};
}

// One fixed sender, so these events differ by id alone. Cases that need more of them than one
// sender may announce use eventOfMany().
CloudTransferCreatedEvent event(const QString& id) {
    return CloudTransferCreatedEvent{id, QStringLiteral("kovra-peer"), QStringLiteral("Peer"), 1, 10};
}
CloudTransferCreatedEvent event(const char* id) {
    return event(QString::fromUtf8(id));
}
// One of many senders, none past its own budget.
CloudTransferCreatedEvent eventOfMany(int n) {
    // Spreads the events over 50 senders: t0 and t50 both come from kovra-peer-0, t1 and t51 from
    // kovra-peer-1. Thus the bound of the whole queue is reached before the budget of a single
    // sender.
    return CloudTransferCreatedEvent{QStringLiteral("t%1").arg(n),
                                     QStringLiteral("kovra-peer-%1").arg(n % 50), QStringLiteral("Peer"), 1,
                                     10};
}

}  // namespace

// Two callers share a build that fails, then a third starts a fresh one that succeeds. The fake
// clock holds each build at its sleep, so the test decides when it goes on.
TEST(AppState, OneContainerBuildAtATimeAndAFailedOneIsForgotten) {
    test::FakeClock clock;
    emu::CloudEmulatorThread host;
    ContainerParts parts;
    int builds = 0;
    AppState state(AppStateSeams{[&]() -> QCoro::Task<std::unique_ptr<AppServices>> {
        // Captures nothing and takes its data as parameters. The lambda object is gone while the
        // coroutine sleeps, but the parameters live on in the coroutine's frame.
        return [](int* count, test::FakeClock* c,
                  AppServicesSeams seams) -> QCoro::Task<std::unique_ptr<AppServices>> {
            // Numbered before the sleep, so the count goes up as soon as a build starts, not when
            // it ends.
            const int n = ++*count;
            co_await c->sleep(10);
            if (n == 1) {
                throw StateError(QStringLiteral("first build fails"));
            }
            co_return co_await AppServices::init(std::move(seams));
        }(&builds, &clock, parts.seams(host.endpoint()));
    }});

    // Both calls come before the clock moves, so the second finds the first build still asleep and
    // has to join it.
    auto first = state.services();
    auto second = state.services();
    clock.advance(10);
    // Each waiting caller gets the error of the shared build; neither is left hanging or handed a
    // null container.
    for (auto* task : {&first, &second}) {
        EXPECT_EQ(test::expectThrows<StateError>([&] { runTask(std::move(*task)); }).message(),
                  QStringLiteral("first build fails"));
    }
    EXPECT_EQ(builds, 1);
    // The failure is not kept. If it were, the third call below would receive the old error and
    // builds would stay at 1.
    EXPECT_EQ(state.servicesIfBuilt(), nullptr);

    // Only a build that succeeds notifies: whoever waits elsewhere picks the container up.
    QSignalSpy notified(&state, &AppState::changed);
    auto third = state.services();
    clock.advance(10);
    AppServices* built = runTask(std::move(third));
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(notified.count(), 1);
    // Once built, the same container is returned with no new build: builds is 2, the failed one
    // and the good one.
    EXPECT_EQ(runTask(state.services()), built);
    EXPECT_EQ(builds, 2);
    state.releaseServices();
    EXPECT_EQ(state.servicesIfBuilt(), nullptr);
}

TEST(AppState, WhatNotifiesAndWhatDoesNot) {
    // arrange prepares the state and is not counted, act is the step under test, and holds looks
    // at the result afterwards. An empty arrange or holds means there is nothing to prepare or
    // check.
    const struct {
        const char* what;
        std::function<void(AppState&)> arrange;
        std::function<void(AppState&)> act;
        int notifications;
        std::function<bool(AppState&)> holds;
    } cases[] = {
        {"files are set",
         {},
         [](AppState& s) { s.setPendingOutgoingFiles({file("a")}); },
         1,
         [](AppState& s) { return s.pendingOutgoingFiles() == QList<OutgoingFile>{file("a")}; }},
        {"a new list replaces the old one", [](AppState& s) { s.setPendingOutgoingFiles({file("a")}); },
         [](AppState& s) {
             // Replaces, does not append: "a" is gone afterwards, and two files set together
             // notify once.
             s.setPendingOutgoingFiles({file("b"), file("c")});
         },
         1,
         [](AppState& s) {
             return s.pendingOutgoingFiles() == QList<OutgoingFile>{file("b"), file("c")};
         }},
        {"an empty list changes nothing", [](AppState& s) { s.setPendingOutgoingFiles({file("a")}); },
         [](AppState& s) { s.setPendingOutgoingFiles({}); }, 0,
         [](AppState& s) { return s.pendingOutgoingFiles() == QList<OutgoingFile>{file("a")}; }},
        {"taking pending files", [](AppState& s) { s.setPendingOutgoingFiles({file("a")}); },
         [](AppState& s) { EXPECT_EQ(s.takePendingOutgoingFiles(), QList<OutgoingFile>{file("a")}); }, 1,
         [](AppState& s) { return !s.pendingOutgoingFiles(); }},
        {"taking when none are pending",
         {},
         [](AppState& s) { EXPECT_EQ(s.takePendingOutgoingFiles(), std::nullopt); },
         0,
         {}},
        {"clearing pending files", [](AppState& s) { s.setPendingOutgoingFiles({file("a")}); },
         [](AppState& s) { s.clearPendingOutgoingFiles(); }, 1,
         [](AppState& s) { return !s.pendingOutgoingFiles(); }},
        {"clearing when none are pending", {}, [](AppState& s) { s.clearPendingOutgoingFiles(); }, 0, {}},
        {"a link is kept untrimmed",
         {},
         [](AppState& s) { s.setPendingDeepLink(QStringLiteral(" kovra://app/x ")); },
         1,
         [](AppState& s) { return s.pendingDeepLink() == QStringLiteral(" kovra://app/x "); }},
        {"a blank link keeps the earlier one",
         [](AppState& s) { s.setPendingDeepLink(QStringLiteral("kovra://a")); },
         [](AppState& s) { s.setPendingDeepLink(QStringLiteral("  \t")); }, 0,
         [](AppState& s) { return s.pendingDeepLink() == QStringLiteral("kovra://a"); }},
        {"taking the link", [](AppState& s) { s.setPendingDeepLink(QStringLiteral("kovra://a")); },
         [](AppState& s) { EXPECT_EQ(s.takePendingDeepLink(), QStringLiteral("kovra://a")); }, 1,
         [](AppState& s) { return !s.pendingDeepLink(); }},
        {"taking when no link waits",
         {},
         [](AppState& s) { EXPECT_EQ(s.takePendingDeepLink(), std::nullopt); },
         0,
         {}},
        {"the same transfer twice is queued once",
         {},
         [](AppState& s) {
             // Three calls, two notifications: the repeated t1 is dropped without a word to the
             // listeners, and the order of first arrival is kept.
             s.enqueueCloudTransferEvent(event("t1"));
             s.enqueueCloudTransferEvent(event("t1"));
             s.enqueueCloudTransferEvent(event("t2"));
         },
         2,
         [](AppState& s) {
             return s.takePendingCloudTransferEvents() ==
                    QList<CloudTransferCreatedEvent>{event("t1"), event("t2")};
         }},
        {"taking queued events", [](AppState& s) { s.enqueueCloudTransferEvent(event("t1")); },
         [](AppState& s) {
             EXPECT_EQ(s.takePendingCloudTransferEvents(), QList<CloudTransferCreatedEvent>{event("t1")});
         },
         1, [](AppState& s) { return s.takePendingCloudTransferEvents().isEmpty(); }},
        {"taking from an empty queue",
         {},
         [](AppState& s) { EXPECT_TRUE(s.takePendingCloudTransferEvents().isEmpty()); },
         0,
         {}},
        {"a flood beyond the queue's bound is dropped",
         {},
         [](AppState& s) {
             // Far more than the queue holds. Every accepted event notifies and a dropped one does
             // not, so the number of notifications equals kMaxQueuedCloudTransferEvents.
             for (int i = 0; i < 10'000; ++i) {
                 s.enqueueCloudTransferEvent(eventOfMany(i));
             }
         },
         kMaxQueuedCloudTransferEvents,
         [](AppState& s) {
             // Taking two returns the oldest two and leaves the rest in order. The last one left
             // is number kMaxQueuedCloudTransferEvents - 1, so a full queue refuses newcomers and
             // does not push out old entries. The look-again time shows that the state remembers
             // having dropped some.
             const QList<CloudTransferCreatedEvent> first = s.takePendingCloudTransferEvents(2);
             const QList<CloudTransferCreatedEvent> rest = s.takePendingCloudTransferEvents();
             return first == QList<CloudTransferCreatedEvent>{eventOfMany(0), eventOfMany(1)} &&
                    rest.size() == kMaxQueuedCloudTransferEvents - 2 &&
                    rest.last() == eventOfMany(kMaxQueuedCloudTransferEvents - 1) &&
                    s.cloudTransferLookAgainInMs().has_value();
         }},
        {"a queue that was full takes announcements again once taken from",
         [](AppState& s) {
             // The <= makes one event more than the queue holds, so it is certain to have been
             // full and to have refused one.
             for (int i = 0; i <= kMaxQueuedCloudTransferEvents; ++i) {
                 s.enqueueCloudTransferEvent(eventOfMany(i));
             }
             // Frees a single place, which must be enough for the next announcement to be
             // accepted.
             s.takePendingCloudTransferEvents(1);
         },
         [](AppState& s) { s.enqueueCloudTransferEvent(event("late")); }, 1,
         [](AppState& s) { return s.takePendingCloudTransferEvents().last() == event("late"); }},
        {"a group refresh request",
         {},
         [](AppState& s) { s.requestGroupRefresh(); },
         1,
         [](AppState& s) { return s.groupRefreshRequested(); }},
        {"consuming the group refresh", [](AppState& s) { s.requestGroupRefresh(); },
         [](AppState& s) { s.consumeGroupRefresh(); }, 0,
         [](AppState& s) { return !s.groupRefreshRequested(); }},
    };
    for (const auto& c : cases) {
        test::FakePreferencesStore prefs;
        // No build seam is given, so these cases work without a container, and every row starts
        // from a new state and an empty store.
        AppState state(AppStateSeams{{}, &prefs});
        if (c.arrange) {
            c.arrange(state);
        }
        // Created after arrange, so the changes made while preparing are left out of the count.
        QSignalSpy notified(&state, &AppState::changed);
        c.act(state);
        // The row's text goes into the message, since a failure would otherwise not tell which row
        // it came from.
        EXPECT_EQ(notified.count(), c.notifications) << c.what;
        if (c.holds) {
            EXPECT_TRUE(c.holds(state)) << c.what;
        }
    }
}

// Fills the memory to its limit of 200, marks a known transfer again, and then goes one over.
TEST(AppState, CompletedTransfersKeepTheNewest200InOrder) {
    test::FakePreferencesStore prefs;
    AppState state(AppStateSeams{{}, &prefs});
    EXPECT_FALSE(state.hasCompletedCloudTransfer(QStringLiteral("t-1")));
    for (int i = 1; i <= 200; ++i) {
        state.markCloudTransferCompleted(QStringLiteral("t-%1").arg(i));
    }
    // Marking t-1 a second time must not write to the store, and must not move it either: it stays
    // first and is therefore the next to be dropped.
    const int writes = prefs.writes;
    state.markCloudTransferCompleted(QStringLiteral("t-1"));
    EXPECT_EQ(prefs.writes, writes);
    EXPECT_EQ(prefs.getStringList(QString::fromLatin1(kCompletedCloudTransferIdsKey))->first(),
              QStringLiteral("t-1"));

    // The 201st entry pushes out the oldest, so the list runs from t-2 to t-201 and still has 200
    // ids. t-1 is then unknown again.
    state.markCloudTransferCompleted(QStringLiteral("t-201"));
    const QStringList ids = *prefs.getStringList(QString::fromLatin1(kCompletedCloudTransferIdsKey));
    ASSERT_EQ(ids.size(), 200);
    EXPECT_EQ(ids.first(), QStringLiteral("t-2"));
    EXPECT_EQ(ids.last(), QStringLiteral("t-201"));
    EXPECT_FALSE(state.hasCompletedCloudTransfer(QStringLiteral("t-1")));
    EXPECT_TRUE(state.hasCompletedCloudTransfer(QStringLiteral("t-201")));

    // Across runs: a new state over the same store knows them.
    AppState later(AppStateSeams{{}, &prefs});
    EXPECT_TRUE(later.hasCompletedCloudTransfer(QStringLiteral("t-150")));
}

namespace {

// A cloud with three registered devices and a state whose recheck times follow the fake clock. The
// state comes after the clock, parts, host and store it uses, so it is destroyed before them.
struct PrekeyFixture : ::testing::Test {
    test::FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
    emu::CloudEmulatorThread host;
    ContainerParts parts;
    test::FakePreferencesStore prefs;
    AppState state{AppStateSeams{[this]() -> QCoro::Task<std::unique_ptr<AppServices>> {
                                     return AppServices::init(parts.seams(host.endpoint()));
                                 },
                                 &prefs, &clock}};
    std::unique_ptr<CloudApiService> api = std::make_unique<CloudApiService>(
        QUrl(host.endpoint()), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")));
    test::TestDevice alice{QStringLiteral("Alice")}, bob{QStringLiteral("Bob")},
        carol{QStringLiteral("Carol")};

    // Registers all three devices but publishes prekeys for Alice and Carol only, which leaves Bob
    // as the device without one. The log is emptied at the end so that these requests don't mix
    // with the lookups under test.
    PrekeyFixture() {
        for (test::TestDevice* d : {&alice, &bob, &carol}) {
            runTask(api->registerDevice(fixedActor(d->record())));
        }
        runTask(api->publishPrekey(fixedActor(alice.record()), alice.prekey()));
        runTask(api->publishPrekey(fixedActor(carol.record()), carol.prekey()));
        host.emulator().clearRequestLog();
    }
    // Lets the container go while parts and host, on which it was built, still exist.
    ~PrekeyFixture() override { state.releaseServices(); }

    // Lists the device ids in the order they were asked for. A path such as /v1/devices/abc/prekey
    // splits at "/" into an empty part 0, then v1, devices and abc, so the id is part 3.
    QStringList lookedUp() {
        QStringList ids;
        for (const emu::RequestLogEntry& entry : host.emulator().requestLog()) {
            if (entry.route == QLatin1String("GET /v1/devices/{deviceId}/prekey")) {
                ids.append(QString::fromUtf8(entry.path).section(QLatin1Char('/'), 3, 3));
            }
        }
        return ids;
    }
    // Empties the request log first, so lookedUp() afterwards tells about this one call.
    // kovra-self is passed as the device's own id.
    void refresh(const QList<PrekeyMember>& members) {
        host.emulator().clearRequestLog();
        runTask(state.refreshPrekeyAvailability(QStringLiteral("kovra-self"), members));
    }
    PrekeyMember member(const test::TestDevice& d) const { return {d.id, d.identityKey()}; }
};

}  // namespace

TEST_F(PrekeyFixture, ChecksEachOtherMemberAndRechecksOnlyWhenDue) {
    // Carol has a published prekey, but this member entry names Bob's identity key for her. She is
    // looked up and still counts as unavailable, because the keys don't match.
    const PrekeyMember carolUnderAnotherKey{carol.id, bob.identityKey()};
    // The container's build notifies on its own; only the checks count here.
    ASSERT_NE(runTask(state.services()), nullptr);
    QSignalSpy notified(&state, &AppState::changed);
    // Five members but three lookups: the device itself and the member without an identity key are
    // left out, and neither appears in the result.
    refresh({member(alice),
             member(bob),
             carolUnderAnotherKey,
             {QStringLiteral("kovra-self"), alice.identityKey()},
             {QStringLiteral("kovra-keyless"), QString()}});
    EXPECT_EQ(lookedUp(), (QStringList{alice.id, bob.id, carol.id}));
    EXPECT_EQ(state.prekeyAvailability(),
              (QHash<QString, bool>{{alice.id, true}, {bob.id, false}, {carol.id, false}}));
    // The three answers are reported together in one notification.
    EXPECT_EQ(notified.count(), 1);

    // Bob publishes now; a miss is rechecked after 300 s, a hit after 6 h.
    runTask(api->publishPrekey(fixedActor(bob.record()), bob.prekey()));
    // One second short of the 300 s, so even Bob's miss is not asked about again and the old
    // answer stands, although his prekey is now published.
    clock.advance(299'000);
    refresh({member(alice), member(bob)});
    EXPECT_TRUE(lookedUp().isEmpty());
    EXPECT_FALSE(state.prekeyAvailability().value(bob.id));
    // Brings the time to exactly 300 s, which already counts as due. Alice was a hit and waits for
    // the longer interval, so Bob alone is looked up.
    clock.advance(1'000);
    refresh({member(alice), member(bob)});
    EXPECT_EQ(lookedUp(), QStringList{bob.id});
    EXPECT_TRUE(state.prekeyAvailability().value(bob.id));

    // The clock has moved on by 300'000 ms since Alice was checked, so this ends one millisecond
    // before her recheck is due. The single millisecond after it brings the lookup.
    clock.advance(kPrekeyRecheckAfterHitMs - 300'000 - 1);
    refresh({member(alice)});
    EXPECT_TRUE(lookedUp().isEmpty());
    clock.advance(1);
    refresh({member(alice)});
    EXPECT_EQ(lookedUp(), QStringList{alice.id});
}

TEST_F(PrekeyFixture, ALaterEntryOfTheSameDeviceWinsAndASecondCallDoesNotWait) {
    const PrekeyMember aliceUnderAnotherKey{alice.id, bob.identityKey()};
    // The same device comes twice, first with the wrong key and then with its own. The later entry
    // replaces the earlier one, so there is one lookup and the result is a hit.
    refresh({aliceUnderAnotherKey, member(alice)});
    EXPECT_EQ(lookedUp(), QStringList{alice.id});
    EXPECT_TRUE(state.prekeyAvailability().value(alice.id));

    host.emulator().clearRequestLog();
    // Started but not awaited, so it is still waiting for the cloud when the second call comes. It
    // bypasses refresh(), which would run it to its end, hence the log is cleared by hand above.
    auto running = state.refreshPrekeyAvailability(QStringLiteral("kovra-self"), {member(bob)});
    // Returns at once while the first one still waits for the cloud.
    runTask(state.refreshPrekeyAvailability(QStringLiteral("kovra-self"), {member(carol)}), 1);
    // Bob has no entry yet, which proves that the first check really was unfinished when the
    // second call returned.
    EXPECT_FALSE(state.prekeyAvailability().contains(bob.id));
    runTask(std::move(running));
    // Carol was neither looked up nor entered: a call made during a running check is dropped, not
    // queued for later.
    EXPECT_EQ(lookedUp(), QStringList{bob.id});
    EXPECT_FALSE(state.prekeyAvailability().contains(carol.id));
}
