// The events connection against the cloud stand-in over a real websocket.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_device.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/cloud/cloud_events_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

using Device = test::TestDevice;

// Short intervals: a ping every 150 ms, so silence is noticed after 300 ms.
constexpr CloudEventsTimings kFast{150, 2000, 1000, kCloudEventsMaxMessageBytes};

// Fixture that runs one registered device against a cloud emulator. Tests call makeService(), then
// connectNow(), then push frames, and read the results from created, mail, disconnects and log.
class CloudEvents : public ::testing::Test {
protected:
    // Registers the device before any test body runs, so later connects use a record the emulator
    // already knows. The actor is built from that same signed record.
    CloudEvents() {
        EXPECT_TRUE(host.isListening());
        runTask(api.registerDevice(fixedActor(device.record())));
    }

    // Calling it again destroys the previous service, and its signal connections go with it.
    // created, mail and disconnects are not reset, so their contents carry over from one service
    // to the next.
    void makeService(CloudEventsTimings timings = kFast) {
        events = std::make_unique<CloudEventsService>(api, timings);
        QObject::connect(events.get(), &CloudEventsService::transferCreated,
                         [this](const CloudTransferCreatedEvent& e) { created.append(e); });
        QObject::connect(events.get(), &CloudEventsService::mailboxWakeup,
                         [this](const MailboxWakeupEvent& e) { mail.append(e); });
        QObject::connect(events.get(), &CloudEventsService::disconnected, [this] { ++disconnects; });
    }
    // The client can count as connected before the emulator has settled on one open socket, and
    // push() needs exactly one, hence the second wait. After a replacing connect the same wait
    // covers the old socket going away. A failed ASSERT leaves only this helper, not the calling
    // test.
    void connectNow() {
        runTask(events->connect(device.record()));
        ASSERT_TRUE(events->isConnected());
        ASSERT_TRUE(waitUntil([&] { return emulator().openSockets(device.id) == 1; }));
    }
    emu::CloudEmulator& emulator() { return host.emulator(); }
    void push(const QString& frame) {
        ASSERT_EQ(emulator().pushFrame(device.id, frame), 1) << frame.toStdString();
    }
    // Frames arrive in order, so once a marker is published everything
    // pushed before it has been handled.
    void pushAndSettle(const QString& frame) {
        // Works only for frames that publish no transfer themselves, since a valid transfer would
        // end the wait before its marker arrives. With one event already in created, the marker is
        // "marker-1" and the wait ends at size 2.
        const qsizetype before = created.size();
        push(frame);
        push(transferFrame(QStringLiteral("marker-%1").arg(before)));
        ASSERT_TRUE(waitUntil([&] { return created.size() > before; }));
    }
    // Only the id varies, so a test can compare against fixed values: kovra-sender, Alice, 3
    // files, 4096 bytes. The id is inserted without JSON escaping and must hold no quotes or
    // backslashes.
    static QString transferFrame(const QString& transferId) {
        return QStringLiteral(
                   R"({"type":"transfer.created","transferId":"%1","senderId":"kovra-sender",)"
                   R"("senderName":"Alice","fileCount":3,"totalBytes":4096,"expiresAt":1700000000000})")
            .arg(transferId);
    }

    // Declared first because api takes its address from host.endpoint() while the members are
    // being constructed, and members are built in declaration order.
    emu::CloudEmulatorThread host;
    CloudApiService api{QUrl(host.endpoint()), [] { return QStringLiteral("de"); },
                        cloudUserAgent(QStringLiteral("9.9"))};
    Device device;
    test::LogCapture log;
    // Null until makeService() runs. Declared after host, api and log, so it is destroyed while
    // those still exist.
    std::unique_ptr<CloudEventsService> events;
    QList<CloudTransferCreatedEvent> created;
    QList<MailboxWakeupEvent> mail;
    int disconnects = 0;
};

}  // namespace

TEST(CloudEventRecords, ReadersKeepTheirRulesAndTexts) {
    const Json full =
        parseJson(R"({"type":"transfer.created","transferId":"t1","senderId":"s","senderName":"A",
                                     "fileCount":2,"totalBytes":9,"expiresAt":5})");
    // expiresAt is missing from the expected value although the input carries it: the reader
    // demands the field, as the last refused row shows, but the comparison covers only the other
    // five.
    EXPECT_EQ(CloudTransferCreatedEvent::fromJson(full), (CloudTransferCreatedEvent{"t1", "s", "A", 2, 9}));
    // Each row passes the checks before the one it names, which pins their order: a bare type
    // fails on transferId first. An absent type gives the same text as a wrong one, an empty
    // senderName counts as missing, and 1.5 is not accepted as an int.
    const struct {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"type":"mailbox.available"})", "Cloud transfer event type is invalid"},
        {R"({"transferId":"t"})", "Cloud transfer event type is invalid"},
        {R"({"type":"transfer.created"})", "Missing string: transferId"},
        {R"({"type":"transfer.created","transferId":"t","senderId":"s","senderName":"",
             "fileCount":1,"totalBytes":1,"expiresAt":1})",
         "Missing string: senderName"},
        {R"({"type":"transfer.created","transferId":"t","senderId":"s","senderName":"A",
             "fileCount":1.5,"totalBytes":1,"expiresAt":1})",
         "Missing int: fileCount"},
        {R"({"type":"transfer.created","transferId":"t","senderId":"s","senderName":"A",
             "fileCount":1,"totalBytes":1})",
         "Missing int: expiresAt"},
    };
    for (const auto& c : refused) {
        try {
            CloudTransferCreatedEvent::fromJson(parseJson(c.json));
            // Reached only when the reader accepts the input. Without it, a row that throws
            // nothing would pass unnoticed.
            ADD_FAILURE() << c.json;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), c.error) << c.json;
        }
    }

    // Absent fields differ by kind: messageType falls back to an empty string, while title and
    // body stay unset.
    const MailboxWakeupEvent bare =
        MailboxWakeupEvent::fromJson(parseJson(R"({"type":"mailbox.available"})"));
    EXPECT_EQ(bare, (MailboxWakeupEvent{"", std::nullopt, std::nullopt}));
    // A null messageType is taken as absent, and the missing type field is not refused here.
    // hasText() needs both title and body, and an empty body does not count.
    EXPECT_FALSE(
        MailboxWakeupEvent::fromJson(parseJson(R"({"messageType":null,"title":"T","body":""})")).hasText());
    EXPECT_FALSE(MailboxWakeupEvent::fromJson(parseJson(R"({"title":"T"})")).hasText());
    EXPECT_TRUE(MailboxWakeupEvent::fromJson(parseJson(R"({"title":"T","body":"B"})")).hasText());
    // A field that is present with the wrong JSON type raises TypeError instead of falling back to
    // a default.
    EXPECT_THROW(MailboxWakeupEvent::fromJson(parseJson(R"({"messageType":7})")), TypeError);
    EXPECT_THROW(MailboxWakeupEvent::fromJson(parseJson(R"({"body":{}})")), TypeError);
}

TEST_F(CloudEvents, EventsArePublishedAndBadOnesLoggedWhileTheSocketStaysOpen) {
    makeService();
    connectNow();
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudEventsService: connect: id=") + device.id));

    push(transferFrame(QStringLiteral("t-1")));
    ASSERT_TRUE(waitUntil([&] { return created.size() == 1; }));
    EXPECT_EQ(created[0], (CloudTransferCreatedEvent{"t-1", "kovra-sender", "Alice", 3, 4096}));

    push(QStringLiteral(R"({"type":"mailbox.available"})"));
    push(
        QStringLiteral(R"({"type":"mailbox.available","messageType":"invite","title":"Hi","body":"there"})"));
    ASSERT_TRUE(waitUntil([&] { return mail.size() == 2; }));
    EXPECT_EQ(mail[0].messageType, "");
    EXPECT_FALSE(mail[0].hasText());
    EXPECT_EQ(mail[1], (MailboxWakeupEvent{"invite", QStringLiteral("Hi"), QStringLiteral("there")}));

    // Text that does not start like JSON, JSON that is not an object, and unknown or missing types
    // are dropped silently. A known type with bad fields, or a broken object, leaves one log line.
    const struct {
        const char* frame;
        const char* logged;  // null: ignored without a line; empty: one line of any error
    } frames[] = {
        {"pong", nullptr},
        {"[1,2]", nullptr},
        {R"({"type":"group.changed"})", nullptr},
        {R"({"kind":"transfer.created"})", nullptr},
        {R"({"type":"transfer.created"})", "Missing string: transferId"},
        {R"({"type":"mailbox.available","title":5})", "Expected a text: title"},
        {"{not json", ""},
    };
    for (const auto& c : frames) {
        // Cleared for each row so that the count of ignored lines below belongs to this frame
        // alone.
        log.clear();
        const qsizetype mailBefore = mail.size();
        pushAndSettle(QString::fromUtf8(c.frame));
        EXPECT_EQ(mail.size(), mailBefore) << c.frame;
        QStringList ignored;
        for (const QString& line : log.lines()) {
            if (line.contains(QStringLiteral("CloudEventsService: ignored invalid event: "))) {
                ignored.append(line);
            }
        }
        if (c.logged) {
            ASSERT_EQ(ignored.size(), 1) << c.frame;
            // For broken JSON the parser's wording is left open, so the row checks only that one
            // line was written. This skips the connection check below, but a lost socket would
            // still show in the next push or in the checks after the loop.
            if (!*c.logged) {
                continue;
            }
            // Compares the end of the line, which leaves room for any prefix the logger puts in
            // front while still fixing the full error text.
            EXPECT_TRUE(ignored[0].endsWith(QStringLiteral("CloudEventsService: ignored invalid event: ") +
                                            QString::fromUtf8(c.logged)))
                << ignored[0].toStdString();
        } else {
            EXPECT_TRUE(ignored.isEmpty()) << c.frame;
        }
        EXPECT_TRUE(events->isConnected()) << c.frame;
    }
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(emulator().openSockets(device.id), 1);
}

TEST_F(CloudEvents, PingsGoEveryPeriodAndAnyAnswerKeepsTheLinkUp) {
    // With text pongs and without: a server's websocket layer answers the
    // control ping that goes with every text ping.
    for (const bool textPongs : {true, false}) {
        SCOPED_TRACE(textPongs ? "text pongs" : "protocol pongs only");
        emulator().setPongs(textPongs ? emu::PingAnswer::all : emu::PingAnswer::protocolOnly);
        makeService();
        connectNow();
        // The second round uses the same device, so its ping count may already be above zero.
        // Counting from here makes each round wait for five new pings, about 750 ms against a
        // limit of 300 ms.
        const int before = emulator().device(device.id)->pings;
        // Five periods: well past the two-period silence limit.
        ASSERT_TRUE(waitUntil([&] { return emulator().device(device.id)->pings >= before + 5; }));
        EXPECT_TRUE(events->isConnected());
        EXPECT_EQ(disconnects, 0);
        // Closes this round's link before makeService() replaces the service. An own close is not
        // reported, so disconnects can be expected to be 0 in the second round too.
        runTask(events->disconnect());
    }
}

namespace {

// Completes a websocket handshake and then neither reads nor answers
// anything, as a half-open link does.
class SilentWebSocketServer {
public:
    SilentWebSocketServer() {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* peer = _server.nextPendingConnection();
            // Collects the request and also serves as the state of the connection. The handler
            // owns it through the shared pointer, so it lives as long as the handler does.
            auto head = std::make_shared<QByteArray>();
            QObject::connect(peer, &QTcpSocket::readyRead, [peer, head] {
                // True only once the request has been answered, because the handler then sets head
                // to exactly these four bytes. Later input is read and thrown away.
                if (head->endsWith("\r\n\r\n")) {
                    peer->readAll();  // pings, never answered
                    return;
                }
                *head += peer->readAll();
                // The request may arrive in several pieces; nothing is answered until the blank
                // line that ends the headers is there.
                if (!head->contains("\r\n\r\n")) {
                    return;
                }
                QByteArray key;
                for (const QByteArray& line : head->split('\n')) {
                    // Header names are case-insensitive, so the line is lowered for the match
                    // only; the key itself keeps its case. trimmed() also removes the carriage
                    // return left by splitting at newlines.
                    if (line.toLower().startsWith("sec-websocket-key:")) {
                        key = line.mid(line.indexOf(':') + 1).trimmed();
                    }
                }
                // RFC 6455 defines this value as the Base64 of the SHA-1 over the key followed by
                // a fixed GUID. A websocket client refuses the handshake if it does not match.
                const QByteArray accept =
                    QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                             QCryptographicHash::Sha1)
                        .toBase64();
                peer->write(
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                    accept + "\r\n\r\n");
                *head = "\r\n\r\n";
            });
        });
    }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

private:
    QTcpServer _server;
};

}  // namespace

TEST(CloudEventsLiveness, ALinkWithoutFramesIsAbortedAndReported) {
    SilentWebSocketServer server;
    test::LogCapture log;
    CloudApiService api{QUrl(server.endpoint()), [] { return QString(); },
                        cloudUserAgent(QStringLiteral("9.9"))};
    CloudEventsService events(api, kFast);
    int disconnects = 0;
    QObject::connect(&events, &CloudEventsService::disconnected, [&] { ++disconnects; });
    // The device is not registered anywhere: this server answers any request that carries a
    // websocket key.
    runTask(events.connect(Device().record()));
    ASSERT_TRUE(events.isConnected());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
    // The clock starts only after connect() has finished, when part of the 300 ms may already be
    // gone, so the lower bound is set at 250.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_FALSE(events.isConnected());
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudEventsService: no frame for 300 ms: aborting")));
    // Leaves time for a second report, which the count below would reveal.
    test::settle(100);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(CloudEvents, AServerCloseIsReportedAndOwnClosesAreNot) {
    makeService();
    connectNow();
    ASSERT_EQ(emulator().closeSockets(device.id, 4001, QStringLiteral("bye")), 1);
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
    EXPECT_FALSE(events->isConnected());
    // Waited for separately, since the signal and the log line need not come at the same moment.
    EXPECT_TRUE(waitUntil([&] {
        return log.loggedLine(
            QStringLiteral("CloudEventsService: websocket closed code=4001 reason=bye intentional=false"));
    }));

    // A second connect replaces the first socket, and a disconnect closes it:
    // neither is reported.
    connectNow();
    connectNow();
    // The replaced socket may still be closing, so the count is given time to fall back to one.
    EXPECT_TRUE(waitUntil([&] { return emulator().openSockets(device.id) == 1; }));
    log.clear();
    runTask(events->disconnect());
    EXPECT_FALSE(events->isConnected());
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudEventsService: disconnect")));
    EXPECT_TRUE(waitUntil([&] { return emulator().openSockets(device.id) == 0; }));
    EXPECT_TRUE(waitUntil([&] { return log.logged(QStringLiteral("intentional=true")); }));
    test::settle(400);  // past the silence limit: nothing more may be published
    // Still the one report from the server's close; the replacement and the disconnect added none.
    EXPECT_EQ(disconnects, 1);
}

TEST_F(CloudEvents, OverlappingConnectsLeaveOneSocket) {
    makeService();
    // Both tasks are created before either is waited for, so the second connect is requested while
    // the first is unfinished.
    auto first = events->connect(device.record());
    auto second = events->connect(device.record());
    runTask(std::move(first));
    runTask(std::move(second));
    ASSERT_TRUE(events->isConnected());
    ASSERT_TRUE(waitUntil([&] { return emulator().openSockets(device.id) == 1; }));
    // A leftover socket from the first connect could turn up late, so the count is checked again
    // after a pause.
    test::settle(100);
    EXPECT_EQ(emulator().openSockets(device.id), 1);
    push(transferFrame(QStringLiteral("once")));
    push(transferFrame(QStringLiteral("twice")));
    // Accepts more than two so that duplicates fail at the exact check below: two frames delivered
    // over two sockets would give four events.
    ASSERT_TRUE(waitUntil([&] { return created.size() >= 2; }));
    test::settle(100);
    EXPECT_EQ(created.size(), 2);
    EXPECT_EQ(disconnects, 0);
}

TEST_F(CloudEvents, ADisconnectDuringTheHandshakeLeavesNoSocket) {
    makeService();
    // The test relies on connect() beginning its work at the call, so that disconnect() can
    // overtake it. The overtaken task must still finish without raising.
    auto connecting = events->connect(device.record());
    runTask(events->disconnect());
    runTask(std::move(connecting));
    EXPECT_FALSE(events->isConnected());
    EXPECT_TRUE(waitUntil([&] { return emulator().openSockets(device.id) == 0; }));
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("CloudEventsService: dropped overtaken connection: id=") + device.id));
    EXPECT_EQ(disconnects, 0);
}

TEST_F(CloudEvents, HandshakesThatFailOrStallAreRaisedAndLeaveNoSocket) {
    // Cuts the handshake limit from 2000 to 400 ms and keeps the other timings.
    makeService({kFast.pingIntervalMs, 400, kFast.closeWaitMs, kCloudEventsMaxMessageBytes});
    emu::FaultRule slow;
    slow.method = "GET";
    slow.path = QStringLiteral("/v1/devices/*/events");
    slow.action = emu::FaultAction::delayHead;
    // Far beyond both the 400 ms limit and the 3000 ms bound below, so a quick failure must come
    // from the client's own timeout and not from the late answer.
    slow.delayMs = 5000;
    const int rule = emulator().addFault(slow);
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(events->connect(device.record())), TimeoutException);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_FALSE(events->isConnected());
    // Must go before the next connects, which use the same path and would otherwise stall as well.
    emulator().removeFault(rule);

    // A changed copy, so the signature no longer covers the name. The refusal surfaces as
    // SocketException, distinct from the timeout above, and the fixture's device stays valid for
    // the final connect.
    SignedDeviceEnvelope forged = device.record();
    forged.name = QStringLiteral("changed after signing");
    EXPECT_THROW(runTask(events->connect(forged)), SocketException);
    EXPECT_FALSE(events->isConnected());
    test::settle(100);
    EXPECT_EQ(disconnects, 0);

    connectNow();  // the service is usable after both
}

TEST_F(CloudEvents, AnOversizedMessageClosesTheSocket) {
    makeService();
    connectNow();
    // One byte over the limit: each x takes a single byte in UTF-8, so characters and bytes agree.
    push(QString(int(kCloudEventsMaxMessageBytes) + 1, QLatin1Char('x')));
    ASSERT_TRUE(waitUntil([&] { return disconnects == 1; }));
    EXPECT_FALSE(events->isConnected());
    EXPECT_TRUE(created.isEmpty());
    // 1009 is the websocket close code for a message that is too big. The trailing space in the
    // text makes sure the code ends there.
    EXPECT_TRUE(log.logged(QStringLiteral("CloudEventsService: websocket closed code=1009 ")));
}

// The handshake as a plain server sees it: the headers, an empty language
// included, on the events path.
TEST(CloudEventsHandshake, CarriesTheClientHeadersAndTheActor) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray head;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&head, peer] { head += peer->readAll(); });
    });
    CloudApiService api{QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())),
                        [] { return QString(); }, QStringLiteral("Kovra/9.9 Qt/6 (linux)")};
    CloudEventsService events(api,
                              {kFast.pingIntervalMs, 500, kFast.closeWaitMs, kCloudEventsMaxMessageBytes});
    const Device device;
    const SignedDeviceEnvelope record = device.record();
    // The server reads but never replies, so the timeout is the expected end. By then the request
    // has been collected in head.
    EXPECT_THROW(runTask(events.connect(record)), TimeoutException);
    ASSERT_TRUE(head.contains("\r\n\r\n")) << head.toStdString();
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    EXPECT_EQ(lines[0].trimmed(), "GET /v1/devices/" + device.id.toLatin1() + "/events HTTP/1.1");
    // Expects the name in lower case. Returning no value for a missing header keeps it apart from
    // one sent empty, which the accept-language check depends on.
    auto header = [&](const QByteArray& name) -> std::optional<QByteArray> {
        for (const QByteArray& line : lines) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
                return line.mid(colon + 1).trimmed();
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(header("user-agent"), "Kovra/9.9 Qt/6 (linux)");
    EXPECT_EQ(header("accept-language"), "");
    EXPECT_EQ(header("x-kovra-actor"), record.actorHeader().toLatin1());
    EXPECT_FALSE(events.isConnected());
}

// Only the scheme changes, http to ws and https to wss; host and port are carried over.
TEST(CloudEventsAddress, SchemeFollowsTheBaseAddress) {
    EXPECT_EQ(cloudEventsAddress(QUrl(QStringLiteral("http://127.0.0.1:8080"))),
              QUrl(QStringLiteral("ws://127.0.0.1:8080")));
    EXPECT_EQ(cloudEventsAddress(QUrl(QStringLiteral("https://api.example:444"))),
              QUrl(QStringLiteral("wss://api.example:444")));
}
