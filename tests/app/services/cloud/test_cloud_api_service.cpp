#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include "expect_throws.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scripted_http_peer.h"
#include "services/cloud/cloud_api_service.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using test::expectThrows;
using test::PeerAction;
using test::PeerRequest;
using test::runTask;
using test::ScriptedHttpPeer;

namespace {

const QString kOwnId = QStringLiteral("kovra-Own0000000000001");
const QString kUserAgent = QStringLiteral("Kovra/9.9 Qt/6 (linux)");

SignedDeviceEnvelope actorRecord(const QString& nonce = QStringLiteral("nonce-0")) {
    SignedDeviceEnvelope e;
    e.nonce = nonce;
    e.sig = QStringLiteral("sig");
    e.id = kOwnId;
    e.name = QStringLiteral("Desk");
    e.platform = QStringLiteral("linux");
    e.identity = QStringLiteral("identity-key");
    e.ephemeral = QStringLiteral("ephemeral-key");
    e.ttl = 3600;
    return e;
}

SignedPrekey samplePrekey() {
    return SignedPrekey{QStringLiteral("pk_0123456789abcdef"),
                        QStringLiteral("x25519"),
                        QStringLiteral("pub"),
                        1'700'000'000'000,
                        1'707'776'000'000,
                        QStringLiteral("sig")};
}

CloudTransferFile sampleFile() {
    return CloudTransferFile{QStringLiteral("file-0-abcdefghijklmnop"), QStringLiteral("a.txt"), 5, 1'048'576,
                             1};
}

const QByteArray kDeviceRecordJson =
    R"({"device":{"id":"kovra-Peer","name":"Peer","platform":"linux","identity":"peer-identity"},)"
    R"("wan":{"ephemeral":"peer-ephemeral"},"nonce":"n","registeredAt":1700000000000,"expiresAt":1700003600000})";

const QByteArray kStateJson =
    R"({"id":"t1","senderId":"kovra-Own0000000000001","receiverId":"kovra-Peer",)"
    R"("files":[{"id":"file-0-abcdefghijklmnop","name":"a.txt","size":5,"chunkSize":1048576,"chunkCount":1}],)"
    R"("createdAt":1700000000000,"expiresAt":1700086400000,"completed":false,)"
    R"("chunks":{"file-0-abcdefghijklmnop":[0]},)"
    R"("encryption":{"mode":"x25519-aesgcm","senderEphemeral":"se","receiverEphemeral":"re"}})";

const QByteArray kSessionJson = R"({"code":"ABCD-EFGH","transfer":)" + kStateJson + "}";

MailboxMessage sampleMessage(const QString& id) {
    return MailboxMessage{id,
                          kOwnId,
                          QStringLiteral("kovra-Peer"),
                          QStringLiteral("group.invite"),
                          QStringLiteral("ct"),
                          1'700'000'000'000,
                          1'702'592'000'000};
}

QByteArray mailboxJson() {
    Json list = Json::array();
    list.push_back(sampleMessage(QStringLiteral("msg_b")).toJson());
    list.push_back(sampleMessage(QStringLiteral("msg_a")).toJson());
    return toJsonBytes(list);
}

GroupCheckpoint sampleCheckpoint() {
    GroupCheckpoint c;
    c.scopeId = QStringLiteral("group-0123456789abcdef");
    c.type = QStringLiteral("equal_group");
    c.epoch = 2;
    c.createdAt = 1'700'000'000'000;
    c.name = QStringLiteral("Team");
    c.sendPolicy = QStringLiteral("open");
    c.members = {GroupCheckpointMember{kOwnId, QStringLiteral("identity-key"), QStringLiteral("owner"),
                                       QStringLiteral("Desk"), QStringLiteral("linux")}};
    c.previousCheckpointHash = QStringLiteral("prev-hash");
    c.signedBy = kOwnId;
    c.signature = QStringLiteral("sig");
    return c;
}

CloudTransferEncryption sampleEnvelopeEncryption() {
    CloudTransferEncryption e;
    e.mode = QStringLiteral("kovra-envelope-v1");
    e.senderEphemeral = QStringLiteral("se");
    e.senderIdentityKey = QStringLiteral("identity-key");
    e.recipients = {RecipientEnvelope{QStringLiteral("kovra-Peer"), QStringLiteral("peer-identity"),
                                      QStringLiteral("pk_1"), QStringLiteral("wrapped")}};
    return e;
}

// What a well-behaved cloud answers on each route.
PeerAction cannedAnswer(const PeerRequest& r) {
    const QByteArray& t = r.target;
    const bool get = r.method == "GET";
    if (t.contains("/chunks/")) {
        return PeerAction::answer(200, "sealed-bytes", "application/octet-stream");
    }
    if (get && t.endsWith("/prekey")) {
        return PeerAction::answer(200, toJsonBytes(samplePrekey().toJson()));
    }
    if (t == "/v1/devices/register" || (get && t.startsWith("/v1/devices/") && t.count('/') == 3)) {
        return PeerAction::answer(200, kDeviceRecordJson);
    }
    if (get && t.endsWith("/mailbox")) {
        return PeerAction::answer(200, mailboxJson());
    }
    if (t.startsWith("/v1/stranger-transfers")) {
        return PeerAction::answer(200, kSessionJson);
    }
    if (t == "/v1/transfers" || t == "/v1/e-transfers" ||
        (get && (t.startsWith("/v1/transfers/") || t.startsWith("/v1/e-transfers/")))) {
        return PeerAction::answer(200, kStateJson);
    }
    if (get && t.endsWith("/checkpoint")) {
        return PeerAction::answer(200, toJsonBytes(sampleCheckpoint().toJson()));
    }
    return PeerAction::answer(204, {}, {});
}

CloudHttpLimits limits(int connectMs, int headMs, int idleMs, qint64 maxJson = kCloudMaxJsonAnswerBytes) {
    return CloudHttpLimits{connectMs, headMs, idleMs, maxJson};
}

// Thrown by a test's cancel check.
class StopForTest : public KovraException {
public:
    StopForTest() : KovraException(QStringLiteral("stopped")) {}
};

struct CloudWire : ::testing::Test {
    QString tag = QStringLiteral("de");
    std::unique_ptr<ScriptedHttpPeer> peer;
    std::unique_ptr<CloudApiService> api;
    ActorProvider actor = fixedActor(actorRecord());
    test::LogCapture log;

    void start(ScriptedHttpPeer::Script script, CloudHttpLimits l = limits(2000, 2000, 5000)) {
        peer = std::make_unique<ScriptedHttpPeer>(std::move(script));
        api = std::make_unique<CloudApiService>(
            peer->address(), [this] { return tag; }, kUserAgent, l);
    }
    void answerAlways(int status, QByteArray body = "{}", QByteArray contentType = "application/json") {
        start([=](const PeerRequest&) { return PeerAction::answer(status, body, contentType); });
    }
    size_t requestCount() const { return peer->requests().size(); }
};

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection attempt neither succeeds nor fails.
struct Blackhole {
    Blackhole() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        filler.connectToHost(QHostAddress::LocalHost, port);
        test::waitUntil([&] { return filler.state() == QAbstractSocket::ConnectedState; }, 3000);
        probe.connectToHost(QHostAddress::LocalHost, port);
    }
    ~Blackhole() { ::close(fd); }
    // The queue is full when a second attempt does not connect.
    bool holds() {
        return !test::waitUntil([&] { return probe.state() == QAbstractSocket::ConnectedState; }, 300);
    }

    int fd;
    quint16 port = 0;
    QTcpSocket filler;
    QTcpSocket probe;
};

}  // namespace

// ------------------------------------------------------------------ routes

TEST_F(CloudWire, EachRouteSendsItsMethodPathHeadersAndBody) {
    using Op = std::function<QCoro::Task<void>(CloudApiService&, ActorProvider)>;
    const QByteArray own = kOwnId.toUtf8();
    const QByteArray sender = toJsonBytes(actorRecord().toJson());
    const QByteArray file = toJsonBytes(sampleFile().toJson());
    const QByteArray checkpointPath = "/v1/groups/" + sampleCheckpoint().scopeId.toUtf8() + "/checkpoint";
    const struct {
        const char* name;
        Op op;
        QByteArray method;
        QByteArray target;
        bool withActor;
        QByteArray contentType;  // empty: no content-type and no body
        QByteArray body;
        QString log;
    } cases[] = {
        {"registerDevice",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> { co_await a.registerDevice(p); },
         "POST", "/v1/devices/register", false, "application/json", sender, "registerDevice: id=" + kOwnId},
        {"getDevice",
         [](CloudApiService& a, ActorProvider) -> QCoro::Task<void> {
             co_await a.getDevice(QStringLiteral("kovra-Peer"));
         },
         "GET",
         "/v1/devices/kovra-Peer",
         false,
         {},
         {},
         "getDevice: id=kovra-Peer"},
        {"getMailboxMessages",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> { co_await a.getMailboxMessages(p); },
         "GET",
         "/v1/devices/" + own + "/mailbox",
         true,
         {},
         {},
         "getMailboxMessages: actor=" + kOwnId},
        {"createTransfer",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             const QList<CloudTransferFile> files{sampleFile()};
             co_await a.createTransfer(files, QStringLiteral("kovra-Peer"), p);
         },
         "POST", "/v1/transfers", false, "application/json",
         R"({"sender":)" + sender + R"(,"receiverId":"kovra-Peer","files":[)" + file +
             R"(],"encryptionMode":"x25519-aesgcm"})",
         "createTransfer: receiverId=kovra-Peer files=1 encryptionMode=x25519-aesgcm"},
        {"getTransfer",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             co_await a.getTransfer(p, QStringLiteral("t1"));
         },
         "GET",
         "/v1/transfers/t1",
         true,
         {},
         {},
         "getTransfer: transferId=t1"},
        {"createEnvelopeTransfer",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             const QList<CloudTransferFile> files{sampleFile(), sampleFile()};
             auto creating = a.createEnvelopeTransfer(sampleEnvelopeEncryption(), files, p);
             co_await std::move(creating);
         },
         "POST", "/v1/e-transfers", false, "application/json",
         R"({"sender":)" + sender + R"(,"files":[)" + file + "," + file + R"(],"encryption":)" +
             toJsonBytes(sampleEnvelopeEncryption().toJson()) + "}",
         "createEnvelopeTransfer: sender=" + kOwnId + " files=2"},
        {"getEnvelopeTransfer",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             co_await a.getEnvelopeTransfer(p, QStringLiteral("t1"));
         },
         "GET",
         "/v1/e-transfers/t1",
         true,
         {},
         {},
         "getEnvelopeTransfer: transferId=t1"},
        {"createStrangerTransfer",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             const QList<CloudTransferFile> files{sampleFile()};
             co_await a.createStrangerTransfer(files, p);
         },
         "POST", "/v1/stranger-transfers", false, "application/json",
         R"({"sender":)" + sender + R"(,"files":[)" + file + R"(],"encryptionMode":"x25519-aesgcm"})",
         "createStrangerTransfer: sender=" + kOwnId + " files=1 encryptionMode=x25519-aesgcm"},
        {"claimStrangerTransfer",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             co_await a.claimStrangerTransfer(QStringLiteral(" abcd efgh "), p);
         },
         "POST",
         "/v1/stranger-transfers/ABCD-EFGH/claim",
         true,
         {},
         {},
         "claimStrangerTransfer: receiver=" + kOwnId + " code=abcd-****"},
        {"getGroupCheckpoint",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             auto getting = a.getGroupCheckpoint(p, sampleCheckpoint().scopeId);
             co_await std::move(getting);
         },
         "GET",
         checkpointPath,
         true,
         {},
         {},
         "getGroupCheckpoint: scopeId=" + sampleCheckpoint().scopeId},
        {"putGroupCheckpoint",
         [](CloudApiService& a, ActorProvider p) { return a.putGroupCheckpoint(p, sampleCheckpoint()); },
         "PUT", checkpointPath, true, "application/json", toJsonBytes(sampleCheckpoint().toJson()),
         "putGroupCheckpoint: scopeId=" + sampleCheckpoint().scopeId},
        {"publishPrekey",
         [](CloudApiService& a, ActorProvider p) { return a.publishPrekey(p, samplePrekey()); }, "PUT",
         "/v1/devices/" + own + "/prekey", true, "application/json", toJsonBytes(samplePrekey().toJson()),
         "publishPrekey: actor=" + kOwnId},
        {"getDevicePrekey",
         [](CloudApiService& a, ActorProvider) -> QCoro::Task<void> {
             co_await a.getDevicePrekey(QStringLiteral("kovra-a/b"));
         },
         "GET",
         "/v1/devices/kovra-a%2Fb/prekey",
         false,
         {},
         {},
         "getDevicePrekey: deviceId=kovra-a/b"},
        {"deleteMailboxMessage",
         [](CloudApiService& a, ActorProvider p) {
             return a.deleteMailboxMessage(p, QStringLiteral("msg 1"));
         },
         "DELETE",
         "/v1/devices/" + own + "/mailbox/msg%201",
         true,
         {},
         {},
         "deleteMailboxMessage: actor=" + kOwnId + " messageId=msg 1"},
        {"postMailboxMessage",
         [](CloudApiService& a, ActorProvider p) {
             return a.postMailboxMessage(p, QStringLiteral("CT"), 1'700'000'000'000,
                                         QStringLiteral("kovra-To"), QStringLiteral("group.invite"));
         },
         "PUT", "/v1/devices/kovra-To/mailbox", true, "application/json",
         R"({"fromDeviceId":")" + own +
             R"(","type":"group.invite","ciphertext":"CT","expiresAt":1700000000000})",
         "postMailboxMessage: toDeviceId=kovra-To type=group.invite"},
        {"uploadChunk",
         [](CloudApiService& a, ActorProvider p) {
             return a.uploadChunk(QByteArray("\x00\x01\xff", 3), 3, QStringLiteral("file-0-x"), p,
                                  QStringLiteral("t1"));
         },
         "PUT", "/v1/transfers/t1/files/file-0-x/chunks/3", true, "application/octet-stream",
         QByteArray("\x00\x01\xff", 3), "uploadChunk: transferId=t1 fileId=file-0-x chunkIndex=3 bytes=3"},
        {"downloadChunk",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             co_await a.downloadChunk(7, QStringLiteral("file-1-y"), p, QStringLiteral("t1"), 1024);
         },
         "GET",
         "/v1/transfers/t1/files/file-1-y/chunks/7",
         true,
         {},
         {},
         "downloadChunk: transferId=t1 fileId=file-1-y chunkIndex=7"},
        {"completeTransfer",
         [](CloudApiService& a, ActorProvider p) { return a.completeTransfer(p, QStringLiteral("t1")); },
         "POST",
         "/v1/transfers/t1/complete",
         true,
         {},
         {},
         "completeTransfer: transferId=t1"},
        {"cancelTransfer",
         [](CloudApiService& a, ActorProvider p) { return a.cancelTransfer(p, QStringLiteral("e-7")); },
         "POST",
         "/v1/transfers/e-7/cancel",
         true,
         {},
         {},
         "cancelTransfer: transferId=e-7"},
        {"uploadEnvelopeChunk",
         [](CloudApiService& a, ActorProvider p) {
             return a.uploadEnvelopeChunk(QByteArray("sealed"), 0, QStringLiteral("f"), p,
                                          QStringLiteral("e-7"));
         },
         "PUT", "/v1/e-transfers/e-7/files/f/chunks/0", true, "application/octet-stream", "sealed",
         "uploadEnvelopeChunk: transferId=e-7 fileId=f chunkIndex=0 bytes=6"},
        {"downloadEnvelopeChunk",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             co_await a.downloadEnvelopeChunk(2, QStringLiteral("f"), p, QStringLiteral("e-7"), 1024);
         },
         "GET",
         "/v1/e-transfers/e-7/files/f/chunks/2",
         true,
         {},
         {},
         "downloadEnvelopeChunk: transferId=e-7 fileId=f chunkIndex=2"},
        {"completeEnvelopeTransfer",
         [](CloudApiService& a, ActorProvider p) {
             return a.completeEnvelopeTransfer(p, QStringLiteral("e-7"));
         },
         "POST",
         "/v1/e-transfers/e-7/complete",
         true,
         {},
         {},
         "completeEnvelopeTransfer: transferId=e-7"},
        {"deleteGroupCheckpoint",
         [](CloudApiService& a, ActorProvider p) {
             return a.deleteGroupCheckpoint(p, QStringLiteral("group-1"), QStringLiteral("Team"));
         },
         "DELETE", "/v1/groups/group-1/checkpoint", true, "application/json", R"({"groupName":"Team"})",
         "deleteGroupCheckpoint: groupId=group-1 groupName=Team"},
        {"sendGroupMessage",
         [](CloudApiService& a, ActorProvider p) {
             return a.sendGroupMessage(p, QStringLiteral("group-1"), QStringLiteral("Team"),
                                       QStringLiteral("hi"), {QStringLiteral("a"), QStringLiteral("b")},
                                       QStringLiteral("Me"));
         },
         "POST", "/v1/groups/messages", true, "application/json",
         R"({"groupId":"group-1","groupName":"Team","senderName":"Me","message":"hi","recipientDeviceIds":["a","b"]})",
         "sendGroupMessage: groupId=group-1 groupName=Team recipients=2"},
        {"notifyGroupMembershipChanged with a reason",
         [](CloudApiService& a, ActorProvider p) {
             return a.notifyGroupMembershipChanged(QStringLiteral("removed"), p, QStringLiteral("kovra-X"),
                                                   QStringLiteral("X"), QStringLiteral("group-1"),
                                                   QStringLiteral("Team"), QStringLiteral(" left "),
                                                   {QStringLiteral("a")});
         },
         "POST", "/v1/groups/membership-notifications", true, "application/json",
         R"({"groupId":"group-1","groupName":"Team","action":"removed","deviceId":"kovra-X","deviceName":"X",)"
         R"("recipientDeviceIds":["a"],"reason":"left"})",
         "notifyGroupMembershipChanged: groupId=group-1 groupName=Team action=removed deviceId=kovra-X "
         "deviceName=X reason= left "},
        {"notifyGroupMembershipChanged with a blank reason",
         [](CloudApiService& a, ActorProvider p) {
             return a.notifyGroupMembershipChanged(QStringLiteral("added"), p, QStringLiteral("kovra-X"),
                                                   QStringLiteral("X"), QStringLiteral("group-1"),
                                                   QStringLiteral("Team"), QStringLiteral("  "), {});
         },
         "POST", "/v1/groups/membership-notifications", true, "application/json",
         R"({"groupId":"group-1","groupName":"Team","action":"added","deviceId":"kovra-X","deviceName":"X",)"
         R"("recipientDeviceIds":[]})",
         "notifyGroupMembershipChanged: groupId=group-1 groupName=Team action=added deviceId=kovra-X "
         "deviceName=X reason=  "},
        {"notifyGroupMembershipChanged without a reason",
         [](CloudApiService& a, ActorProvider p) {
             return a.notifyGroupMembershipChanged(QStringLiteral("added"), p, QStringLiteral("kovra-X"),
                                                   QStringLiteral("X"), QStringLiteral("group-1"),
                                                   QStringLiteral("Team"), std::nullopt, {});
         },
         "POST", "/v1/groups/membership-notifications", true, "application/json",
         R"({"groupId":"group-1","groupName":"Team","action":"added","deviceId":"kovra-X","deviceName":"X",)"
         R"("recipientDeviceIds":[]})",
         "notifyGroupMembershipChanged: groupId=group-1 groupName=Team action=added deviceId=kovra-X "
         "deviceName=X reason=null"},
    };

    start(cannedAnswer);
    const QString actorHeader = actorRecord().actorHeader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const size_t before = requestCount();
        runTask(c.op(*api, actor));
        ASSERT_EQ(requestCount(), before + 1);
        const PeerRequest& r = peer->requests().back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("user-agent"), kUserAgent.toUtf8());
        EXPECT_EQ(r.header("accept-language"), "de");
        EXPECT_EQ(r.hasHeader("x-kovra-actor"), c.withActor);
        if (c.withActor) {
            EXPECT_EQ(r.header("x-kovra-actor"), actorHeader.toUtf8());
        }
        EXPECT_EQ(r.hasHeader("content-type"), !c.contentType.isEmpty());
        EXPECT_EQ(r.header("content-type"), c.contentType);
        EXPECT_FALSE(r.hasHeader("transfer-encoding"));
        EXPECT_EQ(r.body, c.body);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(r.header("content-length"), QByteArray::number(c.body.size()));
        }
        EXPECT_FALSE(r.hasHeader("cookie"));

        const QStringList lines = log.lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" : CloudApiService: ") + c.log))
            << lines[0].toStdString();
        EXPECT_FALSE(lines[0].contains(actorHeader));
    }
}

TEST_F(CloudWire, LanguageAndActorAreAskedForAgainOnEveryRequest) {
    int builds = 0;
    std::vector<bool> refreshFlags;
    actor = [&](bool forceRefresh) -> QCoro::Task<SignedDeviceEnvelope> {
        refreshFlags.push_back(forceRefresh);
        co_return actorRecord(QStringLiteral("nonce-%1").arg(++builds));
    };
    answerAlways(200);

    runTask(api->completeTransfer(actor, QStringLiteral("t1")));
    tag = QStringLiteral("pt-BR");
    runTask(api->completeTransfer(actor, QStringLiteral("t1")));
    tag.clear();
    runTask(api->completeTransfer(actor, QStringLiteral("t1")));

    ASSERT_EQ(requestCount(), 3u);
    EXPECT_EQ(refreshFlags, (std::vector<bool>{false, false, false}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peer->requests()[i].header("x-kovra-actor"),
                  actorRecord(QStringLiteral("nonce-%1").arg(i + 1)).actorHeader().toUtf8());
    }
    EXPECT_EQ(peer->requests()[0].header("accept-language"), "de");
    EXPECT_EQ(peer->requests()[1].header("accept-language"), "pt-BR");
    // Qt always sends an accept-language; without a tag it is "*" (no
    // preference) instead of the system locale.
    EXPECT_EQ(peer->requests()[2].header("accept-language"), "*");
}

TEST_F(CloudWire, InvalidPathSegmentsAreRefusedBeforeAnyRequest) {
    using Op = std::function<QCoro::Task<void>(CloudApiService&, ActorProvider)>;
    const std::pair<const char*, Op> cases[] = {
        {"empty device id",
         [](CloudApiService& a, ActorProvider) -> QCoro::Task<void> {
             co_await a.getDevicePrekey(QString());
         }},
        {"dot-dot transfer id",
         [](CloudApiService& a, ActorProvider p) { return a.completeTransfer(p, QStringLiteral("..")); }},
        {"dot file id",
         [](CloudApiService& a, ActorProvider p) -> QCoro::Task<void> {
             co_await a.downloadChunk(0, QStringLiteral("."), p, QStringLiteral("t1"), 1024);
         }},
        {"empty message id",
         [](CloudApiService& a, ActorProvider p) { return a.deleteMailboxMessage(p, QString()); }},
        {"dot-dot group id",
         [](CloudApiService& a, ActorProvider p) {
             return a.deleteGroupCheckpoint(p, QStringLiteral(".."), QStringLiteral("G"));
         }},
    };
    answerAlways(200);
    for (const auto& [name, op] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(runTask(op(*api, actor)), FormatException);
    }
    EXPECT_EQ(requestCount(), 0u);
}

// ------------------------------------------------------------------ statuses

TEST_F(CloudWire, OnlyTwoHundredsPassAndRedirectsAreNotFollowed) {
    const struct {
        int status;
        QByteArray body;
        QByteArray contentType;
        http::HttpHeaders extra;
        QString message;  // empty: success
    } cases[] = {
        // 1xx answers carry no body.
        {199, {}, {}, {}, "CloudApiException(199): "},
        {200, "{}", "application/json", {}, {}},
        {204, {}, {}, {}, {}},
        {299, "x", "text/plain", {}, {}},
        {300, "multiple", "text/plain", {}, "CloudApiException(300): multiple"},
        {302, "moved", "text/plain", {{"Location", "/v1/elsewhere"}}, "CloudApiException(302): moved"},
        {400, R"({"error":"bad"})", "application/json", {}, R"(CloudApiException(400): {"error":"bad"})"},
        {401, "no", "text/plain", {{"WWW-Authenticate", "Basic realm=\"x\""}}, "CloudApiException(401): no"},
        {403, "forbidden", "text/plain", {}, "CloudApiException(403): forbidden"},
        {404, "not found", "text/plain", {}, "CloudApiException(404): not found"},
        {410,
         R"({"error":"transfer expired"})",
         "application/json",
         {},
         R"(CloudApiException(410): {"error":"transfer expired"})"},
        {418, "teapot", "text/plain", {}, "CloudApiException(418): teapot"},
        {500, "", "text/plain", {}, "CloudApiException(500): "},
        {503, "later", "text/plain", {}, "CloudApiException(503): later"},
        // The body text of an error follows the same charset rules, leniently.
        {404, "caf\xe9", "text/plain", {}, QString::fromLatin1("CloudApiException(404): caf\xe9")},
        {404,
         "caf\xc3\xa9",
         "application/json",
         {},
         QString::fromUtf8("CloudApiException(404): caf\xc3\xa9")},
        {404,
         "caf\xe9",
         "application/json",
         {},
         QStringLiteral("CloudApiException(404): caf") + QChar(0xfffd)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        start(
            [&](const PeerRequest&) { return PeerAction::answer(c.status, c.body, c.contentType, c.extra); });
        if (c.message.isEmpty()) {
            EXPECT_NO_THROW(runTask(api->completeTransfer(actor, QStringLiteral("t1"))));
        } else {
            const auto e = expectThrows<CloudApiException>(
                [&] { runTask(api->completeTransfer(actor, QStringLiteral("t1"))); });
            EXPECT_EQ(e.statusCode(), c.status);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(requestCount(), 1u);
    }
}

TEST_F(CloudWire, APrekeyAnswerMustBeAJsonObjectOfTheRightTypes) {
    const QByteArray good = toJsonBytes(samplePrekey().toJson());
    answerAlways(200, good);
    EXPECT_EQ(runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))), samplePrekey());

    answerAlways(200, good, "application/json; charset=iso-8859-1");
    EXPECT_EQ(runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))), samplePrekey());

    const struct {
        QByteArray body;
        bool typeError;  // else a format error
    } bad[] = {
        {"[]", true},
        {"\"pk\"", true},
        {R"({"id":1,"type":"x25519","publicKey":"p","createdAt":1,"expiresAt":2,"signature":"s"})", true},
        {"{", false},
        {"{\"id\":\"\xff\"}", false},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.body.toStdString());
        answerAlways(200, c.body);
        if (c.typeError) {
            EXPECT_THROW(runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))), TypeError);
        } else {
            EXPECT_THROW(runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))), FormatException);
        }
    }
}

// ------------------------------------------------------------------ time-outs

TEST_F(CloudWire, AControlRouteFailsWhenTheHeadDoesNotComeInTime) {
    start([](const PeerRequest&) { return PeerAction::silence(); }, limits(2000, 300, 5000));
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(api->completeTransfer(actor, QStringLiteral("t1"))), TimeoutException);
    EXPECT_GE(clock.elapsed(), 280);
    EXPECT_LT(clock.elapsed(), 4000);
}

TEST_F(CloudWire, AChunkRouteHasNoHeadLimitButFailsWhenNothingMoves) {
    // Head late by twice the head limit: still answered.
    start(
        [](const PeerRequest&) {
            return PeerAction::answer(200, "late", "application/octet-stream").delayedBy(600);
        },
        limits(2000, 200, 3000));
    EXPECT_EQ(runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024)), "late");
    EXPECT_NO_THROW(runTask(api->uploadChunk("x", 0, QStringLiteral("f"), actor, QStringLiteral("t1"))));

    // No answer at all: the inactivity limit ends it.
    start([](const PeerRequest&) { return PeerAction::silence(); }, limits(2000, 200, 400));
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024)),
                 TimeoutException);
    EXPECT_GE(clock.elapsed(), 380);
    EXPECT_THROW(runTask(api->uploadChunk("x", 0, QStringLiteral("f"), actor, QStringLiteral("t1"))),
                 TimeoutException);
}

TEST_F(CloudWire, ASlowBodyThatKeepsMovingIsNotCutAStalledOneIs) {
    QByteArray body(6 * 10, 'b');
    start(
        [&](const PeerRequest&) {
            PeerAction a{{{0, PeerAction::head(200, body.size(), "application/octet-stream")}}};
            for (int i = 0; i < 6; ++i) {
                a.piece(150, body.mid(i * 10, 10));
            }
            return a;
        },
        limits(2000, 200, 400));
    EXPECT_EQ(runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024)), body);

    // A control route's body after the head is bounded by inactivity only.
    start(
        [](const PeerRequest&) {
            return PeerAction{{{0, PeerAction::head(200, 10, "application/json") + "{\"a\""}}};
        },
        limits(2000, 5000, 400));
    EXPECT_THROW(runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))), TimeoutException);
}

TEST_F(CloudWire, AControlAnswerWithAnOversizedHeadFailsAtOnce) {
    struct Case {
        const char* name;
        http::HttpHeaders extra;
        QString error;  // empty: answered
    };
    http::HttpHeaders manyFields;
    for (int i = 0; i < 150; ++i) {
        manyFields.append({"X-Field-" + QByteArray::number(i), "v"});
    }
    const QString tooLarge = QStringLiteral("The answer's head is larger than 16384 bytes");
    // Beyond 100 KiB or 100 fields Qt drops the head and never ends the reply.
    const QString unreadable = QStringLiteral("The answer's head could not be read");
    const Case cases[] = {
        {"a head well within the bound", {{"X-Padding", QByteArray(8 * 1024, 'h')}}, {}},
        {"a head just beyond the bound", {{"X-Padding", QByteArray(17 * 1024, 'h')}}, tooLarge},
        {"a head of 100 KiB", {{"X-Padding", QByteArray(100 * 1024, 'h')}}, unreadable},
        {"a head of 150 small fields", manyFields, unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start([&](const PeerRequest&) { return PeerAction::answer(200, "{}", "application/json", c.extra); },
              limits(2000, 2000, 20'000));
        QElapsedTimer clock;
        clock.start();
        if (c.error.isEmpty()) {
            EXPECT_NO_THROW(runTask(api->completeTransfer(actor, QStringLiteral("t1"))));
        } else {
            const auto e = expectThrows<HttpClientException>(
                [&] { runTask(api->completeTransfer(actor, QStringLiteral("t1")), 30'000); });
            EXPECT_EQ(e.message(), c.error);
        }
        EXPECT_LT(clock.elapsed(), 3000);
    }
}

TEST_F(CloudWire, AControlAnswerDrippedInFailsAtTheDeadline) {
    const QByteArray body = R"({"id":"p","more":"0123456789012345678901234567890123456789"})";
    start(
        [&](const PeerRequest&) {
            PeerAction a{{{0, PeerAction::head(200, body.size(), "application/json")}}};
            for (const char byte : body) {
                a.piece(100, QByteArray(1, byte));
            }
            return a;
        },
        CloudHttpLimits{.inactivityTimeoutMs = 1000, .controlDeadlineMs = 800});
    QElapsedTimer clock;
    clock.start();
    const auto e =
        expectThrows<TimeoutException>([&] { runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))); });
    EXPECT_EQ(e.message(), QStringLiteral("No complete answer within 800 ms"));
    EXPECT_GE(clock.elapsed(), 700);  // a coarse timer may fire a little early
    EXPECT_LT(clock.elapsed(), 2500);
}

TEST_F(CloudWire, AConnectionThatIsNeverEstablishedFailsWithASocketError) {
    Blackhole hole;
    if (!hole.holds()) {
        GTEST_SKIP() << "this kernel completes connections beyond the listen backlog";
    }
    api = std::make_unique<CloudApiService>(
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(hole.port)), [] { return QString(); }, kUserAgent,
        limits(300, 5000, 5000));
    QElapsedTimer clock;
    clock.start();
    const auto e = expectThrows<SocketException>(
        [&] { runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024)); });
    EXPECT_GE(clock.elapsed(), 280);
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_TRUE(e.message().contains(QStringLiteral("timed out")));
    EXPECT_EQ(e.failure(), SocketFailure::timedOut);
}

// ------------------------------------------------------------------ transport failures

TEST_F(CloudWire, TransportFailuresSortIntoSocketAndHttpClientErrors) {
    answerAlways(200);
    const QUrl refused = peer->address();
    peer.reset();  // nothing listens on that port now
    api = std::make_unique<CloudApiService>(
        refused, [] { return QString(); }, kUserAgent);
    const auto refusal = expectThrows<SocketException>(
        [&] { runTask(api->completeTransfer(actor, QStringLiteral("ABCD-EFGH"))); });
    EXPECT_TRUE(refusal.message().contains(QStringLiteral("refused"), Qt::CaseInsensitive))
        << refusal.message().toStdString();
    EXPECT_FALSE(refusal.message().contains(QStringLiteral("ABCD-EFGH")));
    EXPECT_EQ(refusal.failure(), SocketFailure::refused);
    // The chunk transport tells the same.
    EXPECT_EQ(expectThrows<SocketException>([&] {
                  runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024));
              }).failure(),
              SocketFailure::refused);

    const struct {
        const char* name;
        PeerAction action;
        bool socketError;  // else an HTTP-client error
        SocketFailure failure = SocketFailure::other;
    } cases[] = {
        {"reset in mid-body",
         PeerAction{{{0, PeerAction::head(200, 100, "application/octet-stream") + "0123456789"}}}.ending(
             PeerAction::Then::Reset),
         true, SocketFailure::closed},
        {"closed in mid-body",
         PeerAction{{{0, PeerAction::head(200, 100, "application/octet-stream") + "0123456789"}}}.ending(
             PeerAction::Then::Close),
         true, SocketFailure::closed},
        {"closed before the head", PeerAction::silence().ending(PeerAction::Then::Close), true,
         SocketFailure::closed},
        // Qt reads a status line it cannot parse as a closed connection.
        {"not HTTP", PeerAction{{{0, "SSH-2.0-OpenSSH\r\n\r\n"}}}.ending(PeerAction::Then::Close), true},
        {"a body that does not decompress",
         PeerAction{{{0, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde"}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start([&](const PeerRequest&) { return c.action; });
        auto run = [&] {
            runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024));
        };
        if (c.socketError) {
            EXPECT_EQ(expectThrows<SocketException>(run).failure(), c.failure);
        } else {
            EXPECT_THROW(run(), HttpClientException);
        }
    }
}

// ------------------------------------------------------------------ bounds

TEST_F(CloudWire, AChunkBodyMayHoldTheChunkSizePlusTheSealAndNoMore) {
    const qint64 chunkSize = 16;
    const QByteArray fits(chunkSize + kCloudChunkSealOverhead, 'c');
    const QByteArray tooLong = fits + "x";
    const struct {
        const char* name;
        QByteArray raw;  // head and body as sent
        bool ok;
    } cases[] = {
        {"exactly the bound", PeerAction::head(200, fits.size(), "application/octet-stream") + fits, true},
        {"one byte over, declared",
         PeerAction::head(200, tooLong.size(), "application/octet-stream") + tooLong, false},
        // Without a length the bound is checked as the bytes arrive.
        {"one byte over, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(tooLong.size(), 16) +
             "\r\n" + tooLong + "\r\n0\r\n\r\n",
         false},
        {"one byte over, until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + tooLong, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start([&](const PeerRequest&) { return PeerAction{{{0, c.raw}}}.ending(PeerAction::Then::Close); });
        auto run = [&] {
            return runTask(
                api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), chunkSize));
        };
        if (c.ok) {
            EXPECT_EQ(run(), fits);
        } else {
            EXPECT_THROW(run(), FormatException);
        }
    }

    answerAlways(200);
    for (qint64 size : {qint64(0), qint64(-1), kCloudMaxChunkSize + 1}) {
        EXPECT_THROW(runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), size)),
                     FormatException)
            << size;
    }
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(CloudWire, AJsonAnswerBeyondTheBoundFailsAnErrorAnswerIsCut) {
    const QByteArray big = R"({"id":")" + QByteArray(2000, 'p') + R"("})";
    start([&](const PeerRequest&) { return PeerAction::answer(200, big); }, limits(2000, 2000, 5000, 1024));
    EXPECT_THROW(runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))), FormatException);

    start([&](const PeerRequest&) { return PeerAction::answer(404, big, "text/plain"); },
          limits(2000, 2000, 5000, 1024));
    const auto e =
        expectThrows<CloudApiException>([&] { runTask(api->getDevicePrekey(QStringLiteral("kovra-a"))); });
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.body(), QString::fromLatin1(big.left(1024)));
}

// ------------------------------------------------------------------ cancel

TEST_F(CloudWire, ACancelCheckAbandonsAChunkRequestInFlight) {
    bool stop = false;
    start([&](const PeerRequest&) {
        stop = true;  // the request is on the wire: cancel it now
        return PeerAction::silence();
    });
    const CloudCancelCheck check = [&] {
        if (stop) {
            throw StopForTest();
        }
    };
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(
        runTask(api->downloadChunk(0, QStringLiteral("f"), actor, QStringLiteral("t1"), 1024, check)),
        StopForTest);
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(requestCount(), 1u);

    // Cancelled already: nothing is sent.
    EXPECT_THROW(runTask(api->uploadChunk("x", 0, QStringLiteral("f"), actor, QStringLiteral("t1"), check)),
                 StopForTest);
    EXPECT_EQ(requestCount(), 1u);
}

// ------------------------------------------------------------------ answers

TEST_F(CloudWire, AnswersAreReadIntoTheirRecords) {
    start(cannedAnswer);
    const CloudDeviceRecord device = runTask(api->registerDevice(actor));
    EXPECT_EQ(device.device.id, "kovra-Peer");
    EXPECT_EQ(device.expiresAt, 1'700'003'600'000);
    EXPECT_EQ(runTask(api->getDevice(QStringLiteral("kovra-Peer"))), device);

    const QList<MailboxMessage> mailbox = runTask(api->getMailboxMessages(actor));
    ASSERT_EQ(mailbox.size(), 2);
    EXPECT_EQ(mailbox[0], sampleMessage(QStringLiteral("msg_b")));
    EXPECT_EQ(mailbox[1], sampleMessage(QStringLiteral("msg_a")));

    const CloudTransferState state = runTask(api->getTransfer(actor, QStringLiteral("t1")));
    EXPECT_EQ(state.id, "t1");
    EXPECT_TRUE(state.hasChunk(sampleFile().id, 0));
    EXPECT_EQ(runTask(api->createTransfer({sampleFile()}, QStringLiteral("kovra-Peer"), actor)), state);
    EXPECT_EQ(runTask(api->getEnvelopeTransfer(actor, QStringLiteral("t1"))), state);

    const CloudStrangerTransferSession session =
        runTask(api->claimStrangerTransfer(QStringLiteral("abcd-efgh"), actor));
    EXPECT_EQ(session.code, "ABCD-EFGH");
    EXPECT_EQ(session.transfer, state);

    EXPECT_EQ(runTask(api->getGroupCheckpoint(actor, sampleCheckpoint().scopeId)), sampleCheckpoint());
}

TEST_F(CloudWire, AnswersOfTheWrongShapeFailWithTheirParsersErrors) {
    const struct {
        const char* name;
        QByteArray body;
        std::function<void(CloudApiService&, ActorProvider)> run;
        QString formatText;  // empty: a type error
    } cases[] = {
        {"mailbox object",
         "{}",
         [](CloudApiService& a, ActorProvider p) { runTask(a.getMailboxMessages(p)); },
         {}},
        {"mailbox of numbers",
         "[1]",
         [](CloudApiService& a, ActorProvider p) { runTask(a.getMailboxMessages(p)); },
         {}},
        {"mailbox entry with a text time",
         R"([{"id":"m","toDeviceId":"a","fromDeviceId":"b","type":"t","ciphertext":"c","createdAt":"1","expiresAt":2}])",
         [](CloudApiService& a, ActorProvider p) { runTask(a.getMailboxMessages(p)); },
         {}},
        {"checkpoint array",
         "[]",
         [](CloudApiService& a, ActorProvider p) { runTask(a.getGroupCheckpoint(p, QStringLiteral("g"))); },
         {}},
        {"state array", "[]",
         [](CloudApiService& a, ActorProvider p) { runTask(a.getTransfer(p, QStringLiteral("t1"))); },
         "JSON response was not an object"},
        {"state without files", R"({"id":"t1"})",
         [](CloudApiService& a, ActorProvider p) { runTask(a.getTransfer(p, QStringLiteral("t1"))); },
         "Cloud transfer files are missing"},
        {"device record without nonce",
         R"({"device":{"id":"i","name":"n","platform":"p","identity":"k"},"wan":{"ephemeral":"e"},"registeredAt":1,"expiresAt":2})",
         [](CloudApiService& a, ActorProvider p) { runTask(a.registerDevice(p)); }, "Missing string: nonce"},
        {"session without transfer", R"({"code":"ABCD-EFGH"})",
         [](CloudApiService& a, ActorProvider p) {
             runTask(a.claimStrangerTransfer(QStringLiteral("ABCDEFGH"), p));
         },
         "Cloud stranger transfer is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerAlways(200, c.body);
        if (c.formatText.isEmpty()) {
            EXPECT_THROW(c.run(*api, actor), TypeError);
        } else {
            const auto e = expectThrows<FormatException>([&] { c.run(*api, actor); });
            EXPECT_EQ(e.message(), c.formatText);
        }
    }
}

TEST_F(CloudWire, ACheckpointThatIsNotThereIsNoneOtherFailuresRaise) {
    answerAlways(404, R"({"error":"no checkpoint"})");
    EXPECT_EQ(runTask(api->getGroupCheckpoint(actor, QStringLiteral("group-1"))), std::nullopt);
    for (int status : {403, 500}) {
        answerAlways(status, "no");
        const auto e = expectThrows<CloudApiException>(
            [&] { runTask(api->getGroupCheckpoint(actor, QStringLiteral("group-1"))); });
        EXPECT_EQ(e.statusCode(), status);
    }
}

TEST_F(CloudWire, AClaimSendsTheNormalisedCodeAndLogsOnlyItsStart) {
    const struct {
        QString code;
        QByteArray target;
    } cases[] = {
        {" abcd efgh ", "/v1/stranger-transfers/ABCD-EFGH/claim"},
        {"ab-c1", "/v1/stranger-transfers/AB-C1/claim"},
        {"abcd-efgh-i", "/v1/stranger-transfers/ABCD-EFGH-I/claim"},
        {"ab/cd?x", "/v1/stranger-transfers/AB%2FCD%3FX/claim"},
    };
    start(cannedAnswer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        log.clear();
        runTask(api->claimStrangerTransfer(c.code, actor));
        EXPECT_EQ(peer->requests().back().target, c.target);
        const QString logged = log.lines().join('\n');
        EXPECT_TRUE(logged.contains(QStringLiteral("code=") + maskTransferCode(c.code)))
            << logged.toStdString();
        EXPECT_FALSE(logged.contains(normalizeTransferCode(c.code))) << logged.toStdString();
    }
    const size_t sent = requestCount();
    for (const QString& refused : {QStringLiteral(".."), QStringLiteral("  "), QStringLiteral(" . ")}) {
        EXPECT_THROW(runTask(api->claimStrangerTransfer(refused, actor)), FormatException);
    }
    EXPECT_EQ(requestCount(), sent);
}
