// Fault rules, added latency, the request log and its counters, the control
// routes, the folder of chunk bodies and the program.
#include <sys/stat.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "emulator_fixture.h"
#include "posix_tcp_client.h"

using namespace kovra;
using namespace kovra::test;

namespace {

class Faults : public EmulatorTest {
protected:
    Faults() {
        EXPECT_EQ(registerDevice(a).status, 200);
        EXPECT_EQ(registerDevice(b).status, 200);
        const Answer created = createTransfer(a, b, {file});
        id = jsonText(created.json()["id"]);
        EXPECT_EQ(call("PUT", chunkPath(id, file, 0), sealedChunk(file, 0, 'z'), a.actor()).status, 200);
        emulator().clearRequestLog();
    }
    emu::FaultRule rule(emu::FaultAction action, const QString& path) {
        emu::FaultRule r;
        r.action = action;
        r.path = path;
        r.times = 1;
        return r;
    }
    QByteArray devicePath() const { return "/v1/devices/" + a.id.toLatin1(); }
    QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {}) const {
        QByteArray head =
            method + " " + path + " HTTP/1.1\r\nHost: h\r\nx-kovra-actor: " + a.actor() + "\r\n";
        if (!body.isEmpty()) {
            head += "Content-Type: application/octet-stream\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n";
        }
        return head + "\r\n" + body;
    }
    static QByteArray bodyOf(const QByteArray& answer) { return answer.mid(answer.indexOf("\r\n\r\n") + 4); }

    TestDevice a, b;
    CloudTransferFile file = planFile(0, 20000, 20000);  // one chunk of 20,028 sealed bytes
    QString id;
};

}  // namespace

TEST_F(Faults, ARuleAnswersForTheRouteOrHoldsItsHeadBackThenLetsItBe) {
    emu::FaultRule down = rule(emu::FaultAction::respond, QString::fromLatin1(devicePath()));
    down.status = 503;
    down.body = R"({"error":"down"})";
    emulator().addFault(down);
    const Answer refused = call("GET", devicePath());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.error(), "down");
    EXPECT_EQ(call("GET", devicePath()).status, 200);

    // A refused upload still gets its answer, not a reset: its body is read first.
    emu::FaultRule failing =
        rule(emu::FaultAction::respond, QStringLiteral("/v1/transfers/*/files/*/chunks/0"));
    emulator().addFault(failing);
    RawHttpClient upload;
    ASSERT_TRUE(upload.connect(port()));
    upload.send(request("PUT", chunkPath(id, file, 0), sealedChunk(file, 0, 'n')));
    EXPECT_EQ(upload.read().status, 500);
    EXPECT_EQ(*emulator().chunk(id, file.id, 0), sealedChunk(file, 0, 'z'));

    emulator().addFault([&] {
        emu::FaultRule slow = rule(emu::FaultAction::delayHead, QString::fromLatin1(devicePath()));
        slow.delayMs = 300;
        return slow;
    }());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(call("GET", devicePath()).status, 200);
    EXPECT_GE(t.elapsed(), 300);
    EXPECT_EQ(emulator().requestLog().last().fault, 3);
}

TEST_F(Faults, AnAnswerCutAfterSomeBytesEndsAsItsRuleSays) {
    const struct {
        emu::FaultAction action;
        int error;
    } cases[] = {{emu::FaultAction::close, 0}, {emu::FaultAction::reset, ECONNRESET}};
    for (const auto& c : cases) {
        emu::FaultRule cut = rule(c.action, QStringLiteral("/v1/transfers/*/files/*/chunks/*"));
        cut.afterBytes = 100;
        emulator().addFault(cut);
        PosixTcpClient client;
        ASSERT_TRUE(client.connect(port()));
        ASSERT_TRUE(client.send(request("GET", chunkPath(id, file, 0))));
        int error = -1;
        const QByteArray answer = client.readToEnd(error);
        EXPECT_EQ(error, c.error) << int(c.action);
        if (c.error == 0) {
            EXPECT_TRUE(answer.contains("Content-Length: 20028"));
            EXPECT_EQ(bodyOf(answer), QByteArray(100, 'z'));
        }
    }
}

TEST_F(Faults, AStalledAnswerHoldsUntilTheRulesAreCleared) {
    emu::FaultRule stall = rule(emu::FaultAction::stall, QStringLiteral("/v1/transfers/**"));
    stall.afterBytes = 10;
    emulator().addFault(stall);
    PosixTcpClient client;
    ASSERT_TRUE(client.connect(port()));
    ASSERT_TRUE(client.send(request("GET", chunkPath(id, file, 0))));
    QByteArray seen;
    ASSERT_TRUE(waitUntil([&] {
        seen += client.readAvailable();
        return bodyOf(seen).size() >= 10 && seen.contains("\r\n\r\n");
    }));
    EXPECT_EQ(emulator().stats().inFlight, 1);
    emulator().clearFaults();
    int error = -1;
    seen += client.readToEnd(error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bodyOf(seen), QByteArray(10, 'z'));
    EXPECT_TRUE(waitUntil([&] { return emulator().stats().inFlight == 0; }));
}

TEST_F(Faults, ARequestBodyRuleStopsAnUploadPartWay) {
    emu::FaultRule reset = rule(emu::FaultAction::reset, QStringLiteral("/v1/transfers/**"));
    reset.requestBody = true;
    reset.afterBytes = 100;
    emulator().addFault(reset);
    PosixTcpClient client;
    ASSERT_TRUE(client.connect(port()));
    client.send(request("PUT", chunkPath(id, file, 0), sealedChunk(file, 0, 'n')));
    int error = -1;
    EXPECT_TRUE(client.readToEnd(error).isEmpty());
    EXPECT_EQ(error, ECONNRESET);
    ASSERT_TRUE(waitUntil([&] { return !emulator().requestLog().isEmpty(); }));
    const emu::RequestLogEntry entry = emulator().requestLog().last();
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.bytesIn, 100);
    EXPECT_EQ(*emulator().chunk(id, file.id, 0), sealedChunk(file, 0, 'z'));

    emu::FaultRule stall = rule(emu::FaultAction::stall, QStringLiteral("/v1/transfers/**"));
    stall.requestBody = true;
    stall.afterBytes = 100;
    emulator().addFault(stall);
    PosixTcpClient stalled;
    ASSERT_TRUE(stalled.connect(port()));
    stalled.send(request("PUT", chunkPath(id, file, 0), sealedChunk(file, 0, 'n')));
    ASSERT_TRUE(waitUntil([&] { return emulator().stats().inFlight == 1; }));
    emulator().clearFaults();
    EXPECT_TRUE(stalled.readToEnd(error).isEmpty());
    EXPECT_EQ(*emulator().chunk(id, file.id, 0), sealedChunk(file, 0, 'z'));
}

TEST_F(Faults, ABandwidthRulePacesTheBodyEitherWay) {
    emu::FaultRule down =
        rule(emu::FaultAction::bandwidth, QStringLiteral("/v1/transfers/*/files/*/chunks/0"));
    down.bytesPerSecond = 40'000;
    emulator().addFault(down);
    QElapsedTimer t;
    t.start();
    const Answer got = call("GET", chunkPath(id, file, 0), QByteArray(), b.actor());
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_EQ(got.body, sealedChunk(file, 0, 'z'));

    emu::FaultRule up = down;
    up.requestBody = true;
    emulator().addFault(up);
    t.restart();
    EXPECT_EQ(call("PUT", chunkPath(id, file, 0), sealedChunk(file, 0, 'u'), a.actor()).status, 200);
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_EQ(*emulator().chunk(id, file.id, 0), sealedChunk(file, 0, 'u'));
}

TEST_F(Faults, ATrickleRuleSendsTheBodyOneByteAtATime) {
    const QByteArray plain = call("GET", devicePath()).body;
    emu::FaultRule drip = rule(emu::FaultAction::trickle, QString::fromLatin1(devicePath()));
    drip.delayMs = 5;
    emulator().addFault(drip);
    PosixTcpClient client;
    ASSERT_TRUE(client.connect(port()));
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(client.send(request("GET", devicePath())));
    QByteArray seen;
    qsizetype mostAtOnce = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const qsizetype before = bodyOf(seen).size();
            seen += client.readAvailable();
            if (seen.contains("\r\n\r\n")) {
                mostAtOnce = std::max(mostAtOnce, bodyOf(seen).size() - before);
            }
            return seen.contains("\r\n\r\n") && bodyOf(seen).size() >= plain.size();
        },
        20'000));
    // The head goes at once with the whole length; the body follows byte by byte.
    EXPECT_TRUE(seen.contains("Content-Length: " + QByteArray::number(plain.size())));
    EXPECT_EQ(bodyOf(seen), plain);
    EXPECT_GE(t.elapsed(), plain.size() * 5);
    EXPECT_LT(mostAtOnce, plain.size() / 2);
}

TEST_F(Faults, PaddingRulesGrowTheAnswersHeadOrBodyAndKeepItsValue) {
    const QByteArray plain = call("GET", devicePath()).body;
    emu::FaultRule body = rule(emu::FaultAction::padBody, QString::fromLatin1(devicePath()));
    body.afterBytes = 64 * 1024;
    emulator().addFault(body);
    const Answer padded = call("GET", devicePath());
    EXPECT_EQ(padded.body.size(), 64 * 1024);
    EXPECT_EQ(parseJson(padded.body), parseJson(plain));

    emu::FaultRule head = rule(emu::FaultAction::padHead, QString::fromLatin1(devicePath()));
    head.afterBytes = 20 * 1024;
    emulator().addFault(head);
    PosixTcpClient client;
    ASSERT_TRUE(client.connect(port()));
    ASSERT_TRUE(client.send(request("GET", devicePath())));
    QByteArray seen;
    ASSERT_TRUE(waitUntil([&] {
        seen += client.readAvailable();
        return seen.contains("\r\n\r\n") && bodyOf(seen).size() == plain.size();
    }));
    const qsizetype headSize = seen.indexOf("\r\n\r\n") + 4;
    EXPECT_GE(headSize, 20 * 1024);
    EXPECT_LT(headSize, 21 * 1024);
    EXPECT_EQ(bodyOf(seen), plain);
}

TEST_F(Faults, AFloodRuleSendsItsFramesToTheSocketItOpens) {
    emu::FaultRule flood = rule(emu::FaultAction::flood, QStringLiteral("/v1/devices/*/events"));
    flood.body = R"({"type":"transfer.created","transferId":"flood-{n}"})";
    flood.repeat = 500;
    emulator().addFault(flood);
    EventsClient flooded;
    ASSERT_TRUE(flooded.open(port(), a.id, a.actor()));
    ASSERT_TRUE(flooded.waitFrames(500));
    EXPECT_EQ(flooded.frames.first(), R"({"type":"transfer.created","transferId":"flood-0"})");
    EXPECT_EQ(flooded.frames.last(), R"({"type":"transfer.created","transferId":"flood-499"})");
    // Once: the next socket hears only of what really waits for it.
    EventsClient next;
    ASSERT_TRUE(next.open(port(), a.id, a.actor()));
    EXPECT_FALSE(next.waitFrames(1, 300));
}

TEST_F(Faults, RulesMatchByMethodPathCountAndChance) {
    const auto teapot = [&](const QByteArray& method, const QString& path, int times,
                            double probability = 1.0) {
        emu::FaultRule r = rule(emu::FaultAction::respond, path);
        r.method = method;
        r.status = 418;
        r.times = times;
        r.probability = probability;
        return emulator().addFault(r);
    };
    const QByteArray state = "/v1/transfers/" + id.toLatin1();
    const auto status = [&](const QByteArray& path) {
        return call("GET", path, QByteArray(), a.actor()).status;
    };
    int rule = teapot("PUT", QStringLiteral("**"), -1);
    EXPECT_EQ(status(state), 200);
    emulator().removeFault(rule);
    rule = teapot("GET", QStringLiteral("/v1/*"), -1);
    EXPECT_EQ(status(state), 200) << "one star stays within a segment";
    emulator().removeFault(rule);
    rule = teapot("", QStringLiteral("/v1/**"), 2);
    EXPECT_EQ(status(state), 418);
    EXPECT_EQ(emulator().faults().first().second.times, 1);
    EXPECT_EQ(status(devicePath()), 418);
    EXPECT_EQ(status(state), 200);
    emulator().removeFault(rule);
    teapot("GET", QStringLiteral("**"), -1, 0.0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(status(state), 200);
    }
}

TEST_F(Faults, LatencyIsAddedToEveryRequest) {
    emulator().setLatencyMs(200);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(call("GET", devicePath()).status, 200);
    EXPECT_GE(t.elapsed(), 200);
}

TEST_F(Faults, TheLogKeepsNoHeadersAndCountsPeaksAndBytes) {
    emu::FaultRule slow = rule(emu::FaultAction::delayHead, QString::fromLatin1(devicePath()));
    slow.delayMs = 300;
    slow.times = 3;
    emulator().addFault(slow);
    emulator().resetStats();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>());
        ASSERT_TRUE(clients.back()->connect(port()));
        clients.back()->send(request("GET", devicePath()));
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->read().status, 200);
    }
    const QByteArray actor = a.actor();
    ASSERT_EQ(call("PUT", chunkPath(id, file, 0), sealedChunk(file, 0), actor).status, 200);

    const emu::TrafficStats stats = emulator().stats();
    EXPECT_EQ(stats.peakInFlight, 3);
    EXPECT_EQ(stats.peakInFlightByRoute.value("GET /v1/devices/{deviceId}"), 3);
    EXPECT_EQ(stats.requests, 4);
    EXPECT_EQ(stats.bytesIn, 20028);
    const emu::RequestLogEntry upload = emulator().requestLog().last();
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.path, chunkPath(id, file, 0));
    EXPECT_EQ(upload.route, "PUT /v1/transfers/{transferId}/files/{fileId}/chunks/{index}");
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.bytesIn, 20028);
    EXPECT_EQ(upload.bytesOut, 2);
    // Neither the log nor anything the control routes show holds an actor header.
    const QByteArray shown = call("GET", "/_emu/requests").body + call("GET", "/_emu/devices").body +
                             call("GET", "/_emu/transfers").body + call("GET", "/_emu/stats").body;
    EXPECT_FALSE(shown.contains(actor.left(40)));
    EXPECT_FALSE(shown.toLower().contains("x-kovra-actor"));
    EXPECT_EQ(emulator().requestLog().size(), 4) << "control requests are not logged";
}

TEST_F(Faults, TheControlRoutesDriveTheSameStandIn) {
    const Answer added = call("POST", "/_emu/faults",
                              Json{{"method", "GET"},
                                   {"path", utf8(QString::fromLatin1(devicePath()))},
                                   {"action", "respond"},
                                   {"status", 418},
                                   {"times", 1}});
    ASSERT_EQ(added.status, 200) << added;
    EXPECT_EQ(call("GET", "/_emu/faults").json()[0]["status"], 418);
    EXPECT_EQ(call("GET", devicePath()).status, 418);
    EXPECT_EQ(call("POST", "/_emu/faults", Json{{"action", "explode"}}).status, 400);
    ASSERT_EQ(call("POST", "/_emu/faults",
                   Json{{"path", "/v1/transfers/*"},
                        {"action", "lie"},
                        {"lie", "otherState"},
                        {"otherTransfer", "t_other"}})
                  .status,
              200);
    EXPECT_EQ(emulator().faults().last().second.lie, emu::Lie::otherState);
    EXPECT_EQ(emulator().faults().last().second.otherTransfer, "t_other");
    EXPECT_EQ(call("POST", "/_emu/faults", Json{{"action", "lie"}, {"lie", "fib"}}).status, 400);
    ASSERT_EQ(call("PUT", "/_emu/lifetimes", Json{{"transferMs", 5000}}).status, 200);
    EXPECT_EQ(emulator().lifetimes().transferMs, 5000);
    EXPECT_EQ(emulator().lifetimes().registrationMs, emu::kHourMs);
    EXPECT_EQ(call("GET", "/_emu/devices").json().size(), 2u);
    EXPECT_EQ(jsonText(call("GET", "/_emu/transfers/" + id.toLatin1()).json()["state"]), "created");
    ASSERT_EQ(call("POST", "/_emu/reset").status, 200);
    EXPECT_TRUE(emulator().devices().isEmpty());
    EXPECT_EQ(emulator().lifetimes(), emu::EmulatorLifetimes{});
}

TEST(CloudEmulatorFolder, ChunkBodiesLiveInAPrivateFolderUnderNamesOfTheirOwn) {
    QString folder;
    {
        emu::CloudEmulatorThread host;
        ASSERT_TRUE(host.isListening());
        folder = host.emulator().spillFolder();
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        TestDevice a, b;
        const auto send = [&](const QByteArray& bytes) {
            RawHttpClient c;
            EXPECT_TRUE(c.connect(host.port()));
            c.send(bytes);
            return c.read();
        };
        for (const TestDevice* d : {&a, &b}) {
            const QByteArray body = toJsonBytes(d->record().toJson());
            ASSERT_EQ(send("POST /v1/devices/register HTTP/1.1\r\nContent-Type: "
                           "application/json\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\n\r\n" + body)
                          .status,
                      200);
        }
        const CloudTransferFile file = planFile(0, 4);
        const QByteArray plan = toJsonBytes(Json{{"sender", a.record().toJson()},
                                                 {"receiverId", utf8(b.id)},
                                                 {"files", Json::array({file.toJson()})},
                                                 {"encryptionMode", "x25519-aesgcm"}});
        const RawHttpClient::Answer created =
            send("POST /v1/transfers HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(plan.size()) + "\r\n\r\n" + plan);
        const QString id = jsonText(parseJson(created.body)["id"]);
        const QByteArray chunk = sealedChunk(file, 0);
        ASSERT_EQ(send("PUT " + chunkPath(id, file, 0) + " HTTP/1.1\r\nx-kovra-actor: " + a.actor() +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: 32\r\n\r\n" + chunk)
                      .status,
                  200);
        const QStringList names = QDir(folder).entryList(QDir::Files);
        ASSERT_EQ(names.size(), 1);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^c[0-9]+$")).match(names[0]).hasMatch())
            << names[0].toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(CloudEmulatorProgram, PrintsItsPortFirstAndServesUntilStopped) {
    QProcess program;
    program.start(QStringLiteral(KOVRA_CLOUD_EMULATOR_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return program.canReadLine(); }, 10000));
    const QString line = QString::fromUtf8(program.readLine()).trimmed();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:([0-9]+)$")).match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(quint16(m.captured(1).toUInt())));
    client.send("GET /v1/devices/kovra-nobody HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read().status, 404);
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}
