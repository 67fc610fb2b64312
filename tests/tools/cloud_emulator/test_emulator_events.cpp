// The events websocket: the actor check before the upgrade, ping and pong,
// pushed frames, closes, the socket limit and idle sockets.
#include "emulator_fixture.h"

using namespace kovra;
using namespace kovra::test;

namespace {

class Events : public EmulatorTest {
protected:
    Events() { EXPECT_EQ(registerDevice(a).status, 200); }
    static QByteArray upgrade(const QString& deviceId, const QByteArray& actor) {
        QByteArray head =
            "GET /v1/devices/" + deviceId.toLatin1() +
            "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (!actor.isEmpty()) {
            head += "x-kovra-actor: " + actor + "\r\n";
        }
        return head + "\r\n";
    }
    TestDevice a;
};

}  // namespace

TEST_F(Events, AnInvalidActorIsRefusedBeforeTheUpgrade) {
    SignedDeviceEnvelope altered = a.record();
    altered.name = QStringLiteral("changed");
    const struct {
        const char* what;
        QByteArray actor;
        int status;
    } cases[] = {
        {"no actor", {}, 401},
        {"a signature that does not cover it", altered.actorHeader().toLatin1(), 401},
        {"another device's socket", TestDevice().actor(), 403},
    };
    for (const auto& c : cases) {
        const Answer refused = raw(upgrade(a.id, c.actor));
        EXPECT_EQ(refused.status, c.status) << c.what;
        EventsClient client;
        EXPECT_FALSE(client.open(port(), a.id, c.actor)) << c.what;
    }
    EXPECT_EQ(emulator().openSockets(a.id), 0);
    // The same head with a valid actor is switched.
    RawHttpClient accepted;
    ASSERT_TRUE(accepted.connect(port()));
    accepted.send(upgrade(a.id, a.actor()));
    ASSERT_TRUE(waitUntil([&] { return accepted.socket().bytesAvailable() > 12; }));
    EXPECT_TRUE(accepted.socket().readAll().startsWith("HTTP/1.1 101"));
}

TEST_F(Events, PingsAreAnsweredAsTheStandInIsTold) {
    EventsClient events;
    ASSERT_TRUE(events.open(port(), a.id, a.actor()));
    int protocolPongs = 0;
    QObject::connect(&events.socket(), &QWebSocket::pong, [&] { ++protocolPongs; });
    const auto pingBoth = [&] {
        events.socket().sendTextMessage(QStringLiteral("ping"));
        events.socket().ping();
    };
    pingBoth();
    ASSERT_TRUE(events.waitFrames(1));
    ASSERT_TRUE(waitUntil([&] { return protocolPongs == 1; }));
    EXPECT_EQ(events.frames, QStringList{"pong"});

    emulator().setPongs(emu::PingAnswer::protocolOnly);
    pingBoth();
    ASSERT_TRUE(waitUntil([&] { return protocolPongs == 2 && emulator().device(a.id)->pings == 2; }));
    emulator().setPongs(emu::PingAnswer::all);
    pingBoth();
    ASSERT_TRUE(events.waitFrames(2));
    EXPECT_EQ(events.frames, (QStringList{"pong", "pong"}));

    // Silenced, a socket reads nothing more, even once answers are back on;
    // a socket opened later is answered again.
    emulator().setPongs(emu::PingAnswer::nothing);
    pingBoth();
    EventsClient later;
    ASSERT_TRUE(later.open(port(), a.id, a.actor()));
    later.socket().sendTextMessage(QStringLiteral("ping"));
    emulator().setPongs(emu::PingAnswer::all);
    pingBoth();
    EventsClient after;
    ASSERT_TRUE(after.open(port(), a.id, a.actor()));
    after.socket().sendTextMessage(QStringLiteral("ping"));
    ASSERT_TRUE(after.waitFrames(1));
    EXPECT_EQ(after.frames, QStringList{"pong"});
    EXPECT_EQ(protocolPongs, 3);
    EXPECT_EQ(events.frames.size(), 2);
    EXPECT_TRUE(later.frames.isEmpty());
    EXPECT_EQ(emulator().device(a.id)->pings, 4);
}

TEST_F(Events, OnlyASocketOfTheRegisteredRecordKeepsTheRegistrationAlive) {
    // A link's record of the device is no registration: its socket and its
    // pings keep nothing alive.
    for (const bool registeredRecord : {true, false}) {
        SCOPED_TRACE(registeredRecord ? "the registered record" : "another record of the device");
        emulator().setLifetimes({2000, emu::kHourMs, emu::kHourMs});
        const SignedDeviceEnvelope record = a.record();
        ASSERT_EQ(call("POST", "/v1/devices/register", record.toJson()).status, 200);
        const qint64 registered = emulator().device(a.id)->expiresAt;
        EventsClient events;
        ASSERT_TRUE(
            events.open(port(), a.id, registeredRecord ? record.actorHeader().toLatin1() : a.actor()));
        for (int i = 1; i <= 3; ++i) {
            const qint64 before = emulator().device(a.id)->expiresAt;
            ASSERT_TRUE(waitUntil([&] { return nowMs() > registered - 2000 + 500 * i; }));
            events.socket().sendTextMessage(QStringLiteral("ping"));
            ASSERT_TRUE(events.waitFrames(i));
            if (registeredRecord) {
                EXPECT_GT(emulator().device(a.id)->expiresAt, before);
            } else {
                EXPECT_EQ(emulator().device(a.id)->expiresAt, registered);
            }
        }
        EXPECT_EQ(emulator().device(a.id)->expiresAt > registered + 1400, registeredRecord);
    }
}

TEST_F(Events, FramesAndClosesReachEverySocketOfTheDevice) {
    EventsClient first, second;
    ASSERT_TRUE(first.open(port(), a.id, a.actor()));
    ASSERT_TRUE(second.open(port(), a.id, a.actor()));
    EXPECT_EQ(emulator().pushFrame(a.id, QStringLiteral("{\"type\":\"x\"}")), 2);
    ASSERT_TRUE(first.waitFrames(1));
    ASSERT_TRUE(second.waitFrames(1));
    EXPECT_EQ(first.frames[0], "{\"type\":\"x\"}");
    EXPECT_EQ(emulator().closeSockets(a.id, 4001, QStringLiteral("bye")), 2);
    ASSERT_TRUE(first.waitClosed());
    ASSERT_TRUE(second.waitClosed());
    EXPECT_EQ(int(first.socket().closeCode()), 4001);
    EXPECT_EQ(first.socket().closeReason(), "bye");
    EXPECT_TRUE(waitUntil([&] { return emulator().openSockets(a.id) == 0; }));
}

TEST_F(Events, AFifthSocketIsRefusedAndAnIdleOneIsClosed) {
    std::vector<std::unique_ptr<EventsClient>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<EventsClient>());
        ASSERT_TRUE(open.back()->open(port(), a.id, a.actor())) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return emulator().openSockets(a.id) == 4; }));
    EXPECT_EQ(raw(upgrade(a.id, a.actor())).status, 429);
    open.clear();
    ASSERT_TRUE(waitUntil([&] { return emulator().openSockets(a.id) == 0; }));

    emulator().setSocketIdleMs(300);
    EventsClient idle;
    ASSERT_TRUE(idle.open(port(), a.id, a.actor()));
    ASSERT_TRUE(idle.waitClosed(3000));
    EXPECT_EQ(idle.socket().closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
}
