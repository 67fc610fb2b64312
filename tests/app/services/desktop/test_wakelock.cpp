#include <gtest/gtest.h>

#include <QStringList>
#include <vector>

#include "keep_awake/keep_awake_backend.h"
#include "services/desktop/wakelock.h"
#include "utilities/logging.h"

using namespace kovra;

namespace {

// Answers only when the test says so, like a desktop service over the bus.
struct AsyncKeepAwake final : platform::KeepAwakeBackend {
    struct Call {
        QString kind;
        Done done;
    };
    std::vector<Call> calls;

    void enable(Done done) override { calls.push_back({QStringLiteral("enable"), std::move(done)}); }
    void disable(Done done) override { calls.push_back({QStringLiteral("disable"), std::move(done)}); }
    QStringList kinds() const {
        QStringList out;
        for (const auto& c : calls) {
            out << c.kind;
        }
        return out;
    }
};

struct WakelockFixture : ::testing::Test {
    AsyncKeepAwake backend;
    void SetUp() override {
        Wakelock::setBackendForTest(&backend);
        pauseLogRecording();
        resumeLogRecording();
    }
    void TearDown() override { Wakelock::setBackendForTest(nullptr); }
};

}  // namespace

TEST_F(WakelockFixture, StaysOnUntilTheLastHoldIsReleasedAndCountsEachHoldOnce) {
    WakelockHold first = Wakelock::acquire();
    WakelockHold second = Wakelock::acquire();
    EXPECT_EQ(Wakelock::count(), 2);
    EXPECT_EQ(backend.kinds(), QStringList{"enable"});

    first.release();
    first.release();
    EXPECT_EQ(Wakelock::count(), 1);
    EXPECT_EQ(backend.kinds(), QStringList{"enable"});

    // A moved hold is released once, by its new owner.
    WakelockHold moved = std::move(second);
    second.release();
    EXPECT_EQ(Wakelock::count(), 1);
    moved.release();
    EXPECT_EQ(Wakelock::count(), 0);
    EXPECT_EQ(backend.kinds(), (QStringList{"enable", "disable"}));

    // Releasing at zero does nothing.
    Wakelock::_release();
    EXPECT_EQ(Wakelock::count(), 0);

    {
        WakelockHold scoped = Wakelock::acquire();
        EXPECT_EQ(Wakelock::count(), 1);
    }
    EXPECT_EQ(Wakelock::count(), 0);
    EXPECT_EQ(backend.kinds(), (QStringList{"enable", "disable", "enable", "disable"}));
}

TEST_F(WakelockFixture, BackendCallsKeepTheirOrderAndFailuresAreOnlyLogged) {
    {
        WakelockHold hold = Wakelock::acquire();
        hold.release();
        WakelockHold again = Wakelock::acquire();
        EXPECT_EQ(backend.kinds(), (QStringList{"enable", "disable", "enable"}));
        // Answers arrive late; none of them changes the count.
        backend.calls[0].done(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown: no screen saver"));
        backend.calls[1].done(QStringLiteral("org.freedesktop.DBus.Error.NoReply: timed out"));
        backend.calls[2].done(QString());
        EXPECT_EQ(Wakelock::count(), 1);
    }
    EXPECT_EQ(dumpLogs().size(), 2);
    EXPECT_TRUE(dumpLogs()[0].endsWith(
        " : Wakelock: enable failed: org.freedesktop.DBus.Error.ServiceUnknown: no screen saver"));
    EXPECT_TRUE(
        dumpLogs()[1].endsWith(" : Wakelock: disable failed: org.freedesktop.DBus.Error.NoReply: timed out"));
}
