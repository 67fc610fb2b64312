// Registration, the actor check, prekeys, the mailbox and the request limits.
#include "emulator_fixture.h"

using namespace kovra;
using namespace kovra::test;

namespace {

using DeviceRoutes = EmulatorTest;

// A record of the device whose signature no longer covers what it says.
QByteArray tamperedActor(const TestDevice& d) {
    SignedDeviceEnvelope r = d.record();
    r.name = QStringLiteral("Someone else");
    return r.actorHeader().toLatin1();
}

}  // namespace

TEST_F(DeviceRoutes, RegistrationAnswersTheRecordTheClientReadsAndIgnoresTheUnsignedTtl) {
    TestDevice a;
    SignedDeviceEnvelope record = a.record();
    record.ttl = 999'999;
    const qint64 before = nowMs();
    const Answer answer = call("POST", "/v1/devices/register", record.toJson());
    ASSERT_EQ(answer.status, 200) << answer;
    const CloudDeviceRecord parsed = parseCloudDeviceRecord(QString::fromUtf8(answer.body));
    EXPECT_EQ(parsed.device, (CloudDevice{a.id, a.name, QStringLiteral("linux"), a.identityKey()}));
    EXPECT_GE(parsed.expiresAt, before + 3600'000);
    EXPECT_LE(parsed.expiresAt, nowMs() + 3600'000);
    const Json json = answer.json();
    EXPECT_EQ(jsonText(json["nonce"]), record.nonce);
    EXPECT_EQ(jsonText(json["wan"]["ephemeral"]), a.ephemeralKey());
    EXPECT_FALSE(json["wan"].contains("relay"));

    const Answer looked = call("GET", "/v1/devices/" + a.id.toLatin1());
    EXPECT_EQ(looked.status, 200);
    EXPECT_EQ(parseCloudDeviceRecord(QString::fromUtf8(looked.body)).device.id, a.id);
    const Answer unknown = call("GET", "/v1/devices/kovra-nobody");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error(), "device not registered");
}

TEST_F(DeviceRoutes, ARegistrationEndsAfterItsLifetime) {
    emulator().setLifetimes({1000, emu::EmulatorLifetimes{}.transferMs, emu::EmulatorLifetimes{}.codeMs});
    TestDevice a;
    ASSERT_EQ(registerDevice(a).status, 200);
    EXPECT_EQ(call("GET", "/v1/devices/" + a.id.toLatin1()).status, 200);
    EXPECT_TRUE(waitUntil([&] { return call("GET", "/v1/devices/" + a.id.toLatin1()).status == 404; }, 5000));
}

TEST_F(DeviceRoutes, TheActorIsCheckedAndItsIdStaysBoundToItsFirstIdentity) {
    TestDevice a;
    ASSERT_EQ(registerDevice(a).status, 200);
    TestDevice impostor;
    impostor.id = a.id;  // same id, other keys
    const QByteArray mailbox = "/v1/devices/" + a.id.toLatin1() + "/mailbox";
    const struct {
        const char* what;
        QByteArray actor;
        QByteArray path;
        int status;
    } cases[] = {
        {"no actor", {}, mailbox, 401},
        {"not base64url", "%%%", mailbox, 401},
        {"not a record", base64UrlNoPadding("{\"hdr\":1}").toLatin1(), mailbox, 401},
        {"signature does not cover it", tamperedActor(a), mailbox, 401},
        {"bound to another identity", impostor.actor(), mailbox, 403},
        {"someone else's mailbox", TestDevice().actor(), mailbox, 403},
        {"its own", a.actor(), mailbox, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("GET", c.path, QByteArray(), c.actor).status, c.status) << c.what;
    }
    // Registering the bound id with other keys is a conflict, and changes nothing.
    const Answer taken = registerDevice(impostor);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.error(), "device identity mismatch");
    EXPECT_EQ(emulator().device(a.id)->identity, a.identityKey());
}

TEST_F(DeviceRoutes, StrictActorAcceptsOnlyRecordsThatWereRegistered) {
    emulator().setStrictActor(true);
    TestDevice a;
    const QByteArray mailbox = "/v1/devices/" + a.id.toLatin1() + "/mailbox";
    SignedDeviceEnvelope registered = a.record();
    EXPECT_EQ(call("GET", mailbox, QByteArray(), registered.actorHeader().toLatin1()).status, 401);
    ASSERT_EQ(call("POST", "/v1/devices/register", registered.toJson()).status, 200);
    EXPECT_EQ(call("GET", mailbox, QByteArray(), registered.actorHeader().toLatin1()).status, 200);
    // A record built for a link, never registered, cannot act.
    const Answer link = call("GET", mailbox, QByteArray(), a.actor());
    EXPECT_EQ(link.status, 401);
    EXPECT_EQ(link.error(), "actor not registered");
}

TEST_F(DeviceRoutes, ARecordActsOnlyWithinItsWindowInEveryMode) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        emulator().reset();
        emulator().setStrictActor(strict);
        emulator().setLifetimes({1500, emu::kHourMs, emu::kHourMs});
        TestDevice a;
        const QByteArray mailbox = "/v1/devices/" + a.id.toLatin1() + "/mailbox";
        const SignedDeviceEnvelope registered = a.record();
        const SignedDeviceEnvelope idle = a.record();
        ASSERT_EQ(call("POST", "/v1/devices/register", idle.toJson()).status, 200);
        ASSERT_EQ(call("POST", "/v1/devices/register", registered.toJson()).status, 200);
        // Handed out, as a link's, never registered.
        const QByteArray link = a.actor();
        const auto status = [&](const QByteArray& actor) {
            return call("GET", mailbox, QByteArray(), actor).status;
        };
        EXPECT_EQ(status(link), strict ? 401 : 200);
        // Each use of the registered record keeps it live; the link's uses do not.
        const qint64 start = nowMs();
        while (nowMs() < start + 2500) {
            ASSERT_EQ(status(registered.actorHeader().toLatin1()), 200);
            test::settle(200);
            if (nowMs() < start + 1000) {
                EXPECT_EQ(status(link), strict ? 401 : 200);
            }
        }
        const Answer linkLater = call("GET", mailbox, QByteArray(), link);
        EXPECT_EQ(linkLater.status, 401);
        EXPECT_EQ(linkLater.error(), strict ? "actor not registered" : "actor expired");
        const Answer lapsed = call("GET", mailbox, QByteArray(), idle.actorHeader().toLatin1());
        EXPECT_EQ(lapsed.status, 401);
        EXPECT_EQ(lapsed.error(), "actor expired");
    }
}

TEST_F(DeviceRoutes, PrekeysArePublishedByTheirOwnerOnlyAndFetchedByAnyone) {
    TestDevice a;
    ASSERT_EQ(registerDevice(a).status, 200);
    const QByteArray path = "/v1/devices/" + a.id.toLatin1() + "/prekey";
    EXPECT_EQ(call("GET", path).error(), "no prekey");

    SignedPrekey forged = a.prekey();
    forged.createdAt += 1;
    SignedPrekey wrongType = a.prekey();
    wrongType.type = QStringLiteral("ed25519");
    TestDevice other;
    const struct {
        const char* what;
        Json body;
        QByteArray actor;
        int status;
    } cases[] = {
        {"altered after signing", forged.toJson(), a.actor(), 403},
        {"signed by another key", other.prekey().toJson(), a.actor(), 403},
        {"not x25519", wrongType.toJson(), a.actor(), 400},
        {"expired", a.prekey(nowMs() - 1).toJson(), a.actor(), 400},
        {"a member missing", Json{{"id", "pk_x"}}, a.actor(), 400},
        {"for another device", a.prekey().toJson(), other.actor(), 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("PUT", path, c.body, c.actor).status, c.status) << c.what;
    }
    EXPECT_EQ(call("GET", path).status, 404);

    const SignedPrekey first = a.prekey();
    const SignedPrekey latest = a.prekey();
    ASSERT_EQ(call("PUT", path, first.toJson(), a.actor()).status, 200);
    ASSERT_EQ(call("PUT", path, latest.toJson(), a.actor()).status, 200);
    const Answer fetched = call("GET", path);
    ASSERT_EQ(fetched.status, 200);
    const SignedPrekey got = SignedPrekey::fromJson(fetched.json());
    EXPECT_EQ(got, latest);
    EXPECT_TRUE(runTask(got.verify(a.identityKey())));
}

TEST_F(DeviceRoutes, TheMailboxBindsItsSenderAndListsOnlyTheOwnersMessagesOldestFirst) {
    TestDevice a, b;
    ASSERT_EQ(registerDevice(a).status, 200);
    ASSERT_EQ(registerDevice(b).status, 200);
    EventsClient events;
    ASSERT_TRUE(events.open(port(), b.id, b.actor()));
    const QByteArray toB = "/v1/devices/" + b.id.toLatin1() + "/mailbox";
    const auto message = [&](const QString& from, const char* type, qint64 expiresAt) {
        return Json{
            {"fromDeviceId", utf8(from)}, {"type", type}, {"ciphertext", "c"}, {"expiresAt", expiresAt}};
    };
    const qint64 day = 24LL * 3600 * 1000;
    const struct {
        const char* what;
        QByteArray path;
        Json body;
        int status;
    } refused[] = {
        {"fromDeviceId is not the actor", toB, message(b.id, "group.invite", nowMs() + day), 403},
        {"already expired", toB, message(a.id, "group.invite", nowMs() - 1), 400},
        {"beyond 31 days", toB, message(a.id, "group.invite", nowMs() + 32 * day), 400},
        {"expiresAt as text", toB,
         Json{{"fromDeviceId", utf8(a.id)},
              {"type", "group.invite"},
              {"ciphertext", "c"},
              {"expiresAt", "soon"}},
         400},
        {"never seen addressee", "/v1/devices/kovra-nobody/mailbox",
         message(a.id, "group.invite", nowMs() + day), 404},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(call("PUT", c.path, c.body, a.actor()).status, c.status) << c.what;
    }
    ASSERT_EQ(call("PUT", toB, message(a.id, "group.invite", nowMs() + day), a.actor()).status, 200);
    ASSERT_EQ(call("PUT", toB, message(a.id, "group.invite.declined", nowMs() + day), a.actor()).status, 200);
    ASSERT_TRUE(events.waitFrames(2));
    EXPECT_EQ(events.frame(0), (Json{{"type", "mailbox.available"}, {"messageType", "group.invite"}}));

    EXPECT_EQ(call("GET", toB, QByteArray(), a.actor()).status, 403);
    const Answer listed = call("GET", toB, QByteArray(), b.actor());
    ASSERT_EQ(listed.status, 200);
    const Json list = listed.json();
    ASSERT_EQ(list.size(), 2u);
    const MailboxMessage first = MailboxMessage::fromJson(list[0]);
    EXPECT_EQ(first.type, "group.invite");
    EXPECT_EQ(first.fromDeviceId, a.id);
    EXPECT_EQ(first.toDeviceId, b.id);
    EXPECT_EQ(MailboxMessage::fromJson(list[1]).type, "group.invite.declined");

    const QByteArray one = toB + "/" + first.id.toLatin1();
    EXPECT_EQ(call("DELETE", one, QByteArray(), a.actor()).status, 403);
    EXPECT_EQ(call("DELETE", one, QByteArray(), b.actor()).status, 200);
    EXPECT_EQ(call("DELETE", one, QByteArray(), b.actor()).status, 404);
    EXPECT_EQ(emulator().mailbox(b.id).size(), 1);
}

TEST_F(DeviceRoutes, RequestsBeyondTheLimitsOrOffTheRoutesAreRefused) {
    TestDevice a;
    ASSERT_EQ(registerDevice(a).status, 200);
    const QByteArray head = "GET /v1/devices/" + a.id.toLatin1() + " HTTP/1.1\r\nHost: h\r\n";
    const struct {
        const char* what;
        QByteArray request;
        int status;
    } cases[] = {
        {"JSON body over 1 MiB",
         "POST /v1/devices/register HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
         "1048577\r\n\r\n" +
             QByteArray(1048577, ' '),
         413},
        {"JSON with another content type",
         "POST /v1/devices/register HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
         415},
        {"JSON with a charset",
         "POST /v1/devices/register HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Content-Length: 2\r\n\r\n{}",
         415},
        {"malformed JSON",
         "POST /v1/devices/register HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
         "2\r\n\r\n{x",
         400},
        {"header block over 16 KiB", head + "X-Big: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n", 431},
        {"dot-dot segment", "GET /v1/devices/.. HTTP/1.1\r\n\r\n", 400},
        {"dot segment", "GET /v1/devices/./prekey HTTP/1.1\r\n\r\n", 400},
        {"encoded slash", "GET /v1/devices/a%2Fb HTTP/1.1\r\n\r\n", 400},
        {"empty segment", "GET /v1/devices//prekey HTTP/1.1\r\n\r\n", 400},
        {"unknown route", "GET /v1/nothing HTTP/1.1\r\n\r\n", 404},
        {"wrong method", "DELETE /v1/devices/register HTTP/1.1\r\n\r\n", 405},
        {"a body where none belongs",
         "GET /v1/devices/" + a.id.toLatin1() + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"allowed characters", "GET /v1/devices/A-z_0.9~:x HTTP/1.1\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw(c.request).status, c.status) << c.what;
    }
}
