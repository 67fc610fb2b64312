#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "expect_throws.h"
#include "run_task.h"
#include "scripted_http_peer.h"
#include "services/cloud/cloud_chunk_client.h"
#include "utilities/errors.h"

using namespace kovra;
using test::PeerAction;
using test::PeerRequest;
using test::runTask;
using test::ScriptedHttpPeer;

namespace {

const QByteArray kChunkPath = "/v1/transfers/t1/files/f/chunks/0";

CloudHttpLimits limits(int idleMs = 5000) {
    return CloudHttpLimits{2000, 2000, idleMs, kCloudMaxJsonAnswerBytes};
}

QCoro::Task<CloudHttpAnswer> get(CloudChunkClient& client, qint64 maxAnswerBytes = 1024,
                                 CloudCancelCheck cancel = {}) {
    return client.send("GET", kChunkPath, {{"user-agent", "test"}}, std::nullopt, maxAnswerBytes,
                       std::move(cancel));
}

QCoro::Task<CloudHttpAnswer> put(CloudChunkClient& client, QByteArray body) {
    return client.send("PUT", kChunkPath, {{"content-type", "application/octet-stream"}}, std::move(body),
                       1024, {});
}

class StopForTest : public KovraException {
public:
    StopForTest() : KovraException(QStringLiteral("stopped")) {}
};

// A blocking HTTP/1.1 server on a thread of its own that answers each
// request with a short body and, when told to, closes the connection without
// having said so in the answer. waitForClosed() returns once the close is
// done, so the client's next request can be made before the client's event
// loop has heard of it.
class ClosingPeer {
public:
    ClosingPeer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~ClosingPeer() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }

    QUrl address() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port)); }
    int requests() const { return _requests; }
    void closeOne() {
        {
            std::lock_guard lock(_mutex);
            ++_closesAllowed;
        }
        _changed.notify_all();
    }
    bool waitForClosed(int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _closed >= count; });
    }

private:
    void serve() {
        while (true) {
            const int connection = ::accept(_fd, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            QByteArray received;
            char buffer[4096];
            while (!received.contains("\r\n\r\n")) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                received.append(buffer, got);
            }
            if (received.contains("\r\n\r\n")) {
                ++_requests;
                const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(connection, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            }
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [&] { return _closesAllowed > _closed || _stopping; });
                ::close(connection);
                ++_closed;
            }
            _changed.notify_all();
        }
    }

    int _fd = -1;
    quint16 _port = 0;
    std::thread _thread;
    std::atomic<int> _requests{0};
    std::mutex _mutex;
    std::condition_variable _changed;
    int _closesAllowed = 0;
    int _closed = 0;
    bool _stopping = false;
};

// A self-signed certificate for "localhost" only.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;

    TestCertificate() {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x509 = X509_new();
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
        X509_gmtime_adj(X509_getm_notBefore(x509), -60);
        X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
        X509_set_pubkey(x509, pkey);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x509, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(x509, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x509, pkey, EVP_sha256());

        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, x509);
        certificate = QSslCertificate(readAll(out), QSsl::Pem);
        PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        key = QSslKey(readAll(out), QSsl::Ec, QSsl::Pem);
        BIO_free(out);
        X509_free(x509);
        EVP_PKEY_free(pkey);
    }

    static QByteArray readAll(BIO* bio) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        QByteArray bytes(data, qsizetype(size));
        (void)BIO_reset(bio);
        return bytes;
    }
};

// Answers every request on its TLS connections with "ok", kept alive.
class TlsPeer : public QObject {
public:
    explicit TlsPeer(const TestCertificate& cert) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(cert.certificate);
        configuration.setPrivateKey(cert.key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(configuration);
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QSslServer::errorOccurred, this, [](QSslSocket*, QAbstractSocket::SocketError) {});
        connect(&_server, &QSslServer::sslErrors, this, [](QSslSocket*, const QList<QSslError>&) {});
        connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++_connections;
                auto inbox = std::make_shared<QByteArray>();
                connect(socket, &QIODevice::readyRead, socket, [this, socket, inbox] {
                    *inbox += socket->readAll();
                    qsizetype end;
                    while ((end = inbox->indexOf("\r\n\r\n")) >= 0) {
                        inbox->remove(0, end + 4);
                        ++_requests;
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    }
                });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int connections() const { return _connections; }
    int requests() const { return _requests; }

private:
    QSslServer _server;
    int _connections = 0;
    int _requests = 0;
};

}  // namespace

// ------------------------------------------------------------------ reuse

TEST(CloudChunkConnections, AKeptAliveConnectionCarriesTheNextChunks) {
    ScriptedHttpPeer peer([](const PeerRequest& r) {
        return PeerAction::answer(200, r.method == "GET" ? "sealed" : "", "application/octet-stream");
    });
    CloudChunkClient client(peer.address(), limits());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runTask(put(client, QByteArray(100, char('a' + i)))).status, 200);
        EXPECT_EQ(runTask(get(client)).body, "sealed");
    }
    EXPECT_EQ(peer.connectionCount(), 1);
    ASSERT_EQ(peer.requests().size(), 6u);
    EXPECT_EQ(peer.requests()[4].body, QByteArray(100, 'c'));
    EXPECT_EQ(client.idleConnectionCount(), 1);

    // Requests at once get connections of their own, which are kept for the
    // next ones instead of being made again.
    auto together = [&]() -> QCoro::Task<void> {
        auto a = get(client);
        auto b = get(client);
        auto c = get(client);
        EXPECT_EQ((co_await std::move(a)).body, "sealed");
        EXPECT_EQ((co_await std::move(b)).body, "sealed");
        EXPECT_EQ((co_await std::move(c)).body, "sealed");
    };
    runTask(together());
    EXPECT_EQ(peer.connectionCount(), 3);
    runTask(together());
    EXPECT_EQ(peer.connectionCount(), 3);
    EXPECT_EQ(client.connectionsOpened(), 3);
    EXPECT_EQ(peer.requests().size(), 12u);
}

TEST(CloudChunkConnections, RequestsBeyondTheConnectionCapWaitForAFreeConnection) {
    ScriptedHttpPeer peer([](const PeerRequest&) {
        return PeerAction::answer(200, "ok", "application/octet-stream").delayedBy(100);
    });
    CloudChunkClient client(peer.address(), limits());
    const int requests = CloudChunkClient::kMaxConnections + 3;
    auto all = [&]() -> QCoro::Task<int> {
        std::vector<QCoro::Task<CloudHttpAnswer>> tasks;
        for (int i = 0; i < requests; ++i) {
            tasks.push_back(get(client));
        }
        int ok = 0;
        for (auto& task : tasks) {
            ok += (co_await std::move(task)).body == "ok" ? 1 : 0;
        }
        co_return ok;
    };
    EXPECT_EQ(runTask(all()), requests);
    EXPECT_EQ(peer.connectionCount(), CloudChunkClient::kMaxConnections);
    EXPECT_EQ(peer.requests().size(), size_t(requests));
}

TEST(CloudChunkConnections, AConnectionIsKeptOnlyAfterAWholeAnswerThatAllowsIt) {
    const QByteArray ok = PeerAction::head(200, 2, "application/octet-stream") + "ok";
    const struct {
        const char* name;
        QByteArray firstAnswer;  // to the first request, then "ok" answers
        bool firstFails;
        bool cancelFirst;
        bool reused;
    } cases[] = {
        {"a whole kept-alive answer", ok, false, false, true},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok, false, false, true},
        {"the server says close",
         PeerAction::head(200, 2, "application/octet-stream", {{"Connection", "close"}}) + "ok", false, false,
         false},
        {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, false},
        {"bytes beyond the answer", ok + "HTTP/1.1 200 OK\r\n", false, false, false},
        {"an error answer cut at the bound",
         PeerAction::head(404, 2000, "text/plain") + QByteArray(2000, 'x'), false, false, false},
        {"a failed answer", PeerAction::head(200, 10, "application/octet-stream") + "0123", true, false,
         false},
        {"a cancelled request", {}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int answered = 0;
        ScriptedHttpPeer peer([&](const PeerRequest&) {
            if (answered++ == 0) {
                return c.firstAnswer.isEmpty() ? PeerAction::silence() : PeerAction{{{0, c.firstAnswer}}};
            }
            return PeerAction{{{0, ok}}};
        });
        CloudChunkClient client(peer.address(), limits(300));
        if (c.cancelFirst) {
            const CloudCancelCheck cancel = [&] {
                if (answered > 0) {
                    throw StopForTest();
                }
            };
            EXPECT_THROW(runTask(get(client, 1024, cancel)), StopForTest);
        } else if (c.firstFails) {
            EXPECT_ANY_THROW(runTask(get(client)));
        } else {
            const CloudHttpAnswer first = runTask(get(client));
            EXPECT_EQ(first.body, first.status == 200 ? QByteArray("ok") : QByteArray(1024, 'x'));
        }
        EXPECT_EQ(runTask(get(client)).body, "ok");
        EXPECT_EQ(peer.requests().size(), 2u);
        EXPECT_EQ(peer.connectionCount(), c.reused ? 1 : 2);
    }
}

TEST(CloudChunkConnections, AConnectionTheServerClosedBetweenRequestsIsNeverUsedAgain) {
    ClosingPeer peer;
    CloudChunkClient client(peer.address(), limits());
    EXPECT_EQ(runTask(get(client)).body, "ok");
    EXPECT_EQ(client.idleConnectionCount(), 1);
    // The close is in the kernel but the event loop has not run since: the
    // pool must still see it before sending.
    peer.closeOne();
    ASSERT_TRUE(peer.waitForClosed(1));
    EXPECT_EQ(runTask(get(client)).body, "ok");

    // Told of the close while idle: the connection leaves the pool at once.
    peer.closeOne();
    ASSERT_TRUE(peer.waitForClosed(2));
    EXPECT_TRUE(test::waitUntil([&] { return client.idleConnectionCount() == 0; }));
    EXPECT_EQ(runTask(get(client)).body, "ok");

    EXPECT_EQ(peer.requests(), 3);
    EXPECT_EQ(client.connectionsOpened(), 3);
    peer.closeOne();
}

// ------------------------------------------------------------------ TLS

TEST(CloudChunkTls, HttpsIsVerifiedAgainstTheTrustedRootsAndTheHostName) {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    const TestCertificate cert;
    ASSERT_FALSE(cert.certificate.isNull());
    ASSERT_FALSE(cert.key.isNull());
    TlsPeer peer(cert);
    const QUrl byName(QStringLiteral("https://localhost:%1").arg(peer.port()));
    const QUrl byAddress(QStringLiteral("https://127.0.0.1:%1").arg(peer.port()));

    EXPECT_TRUE(CloudChunkClient(byName, limits()).usesTls());
    EXPECT_FALSE(CloudChunkClient(QUrl(QStringLiteral("http://127.0.0.1:1")), limits()).usesTls());

    // The system's roots do not know this certificate.
    CloudChunkClient untrusted(byName, limits());
    EXPECT_THROW(runTask(get(untrusted)), SocketException);

    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificate(cert.certificate);
    // Trusted, but issued for another name.
    CloudChunkClient wrongName(byAddress, limits());
    wrongName.setSslConfiguration(trusting);
    EXPECT_THROW(runTask(get(wrongName)), SocketException);
    EXPECT_EQ(peer.requests(), 0);

    CloudChunkClient trusted(byName, limits());
    trusted.setSslConfiguration(trusting);
    EXPECT_EQ(runTask(put(trusted, QByteArray(64 * 1024, 's'))).body, "ok");
    EXPECT_EQ(runTask(get(trusted)).body, "ok");
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_EQ(trusted.connectionsOpened(), 1);
}
