// The local transfer server as a device on the network reaches it: bytes on
// a loopback connection to a running LanServer, so the /accept and /done
// body readers, the file-name header, the upload body and the session rules
// run behind the real request handling. Every input gets a server of its
// own: nonces, sessions and pending decisions never carry over.
//
// The first byte says how the rest is sent: the piece size (fuzz::pieceSize)
// and, in bit 6, a half-close at once instead of after the server went quiet.
// The accept handler follows the request's description: "decline",
// "throw" (fails before it starts), "wait" (never decides, so the decision
// wait runs out), anything else accepts.
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdint>

#include "fake_clock.h"
#include "fuzz_support.h"
#include "services/lan/lan_server.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/file_names.h"

using namespace kovra;

namespace {

QByteArray fixedKey(char fill) {
    return QByteArray(crypto::kKeySize, fill);
}

// The receiving device, with fixed keys so that seeds can carry chunks
// sealed for the session a seeded accept request opens.
class FuzzIdentity final : public LanIdentity {
public:
    FuzzIdentity()
        : _identity(crypto::ed25519FromSeed(fixedKey('\x11'))),
          _ephemeral(crypto::x25519FromPrivate(fixedKey('\x22'))) {}

    QString deviceId() const override { return QStringLiteral("kovra-fuzz-receiver"); }
    QString identityPublicKey() const override { return base64UrlNoPadding(_identity.publicKey); }
    QString ephemeralPublicKey() const override { return base64UrlNoPadding(_ephemeral.publicKey); }
    QCoro::Task<QString> signPayload(QString payload) override {
        co_return base64UrlNoPadding(crypto::ed25519Sign(_identity.seed, payload.toUtf8()));
    }
    // Any peer can sign with a key of its own, so a real check would only
    // keep the fuzzer from what follows it: key and signature are decoded as
    // the real check does, and any of the right lengths passes.
    QCoro::Task<bool> verifyDiscoverySignature(QString identityPublicKey, QString,
                                               QString signature) override {
        co_return base64UrlNoPaddingDecode(identityPublicKey).size() ==
            crypto::kKeySize&& base64UrlNoPaddingDecode(signature).size() == crypto::kSignatureSize;
    }
    QCoro::Task<QByteArray> deriveLanSharedSecret(QString peerEphemeralPublicKey) override {
        co_return crypto::x25519SharedSecret(_ephemeral.privateKey,
                                             base64UrlNoPaddingDecode(peerEphemeralPublicKey));
    }

private:
    crypto::Ed25519KeyPair _identity;
    crypto::X25519KeyPair _ephemeral;
};

struct Fixture {
    FuzzIdentity identity;
    QTemporaryDir folder;
    // A port range of this process's own, moved on when taken.
    quint16 basePort = quint16(30000 + (getpid() % 2000) * 10);
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

std::unique_ptr<LanServer> startServer(test::FakeClock& clock) {
    Fixture& f = fixture();
    for (int attempt = 0; attempt < 100; ++attempt) {
        LanServerOptions options;
        const QString folder = f.folder.path();
        options.receiveDirectory = [folder]() -> QCoro::Task<QString> { co_return folder; };
        options.sleeper = &clock;
        options.clock = &clock;
        options.basePort = f.basePort;
        auto server =
            std::make_unique<LanServer>(QStringLiteral("Fuzz receiver"), f.identity, std::move(options));
        try {
            server->start();
            return server;
        } catch (const SocketException&) {
            f.basePort = quint16(30000 + (f.basePort - 30000 + kLanServerPortCount) % 20000);
        }
    }
    fuzz::harnessFailure("no free port range for the server");
}

// The rules every stored name keeps, whatever the peer sent.
void checkStoredName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.toUtf8().size() > kMaxFileNameBytes || name.contains(QLatin1Char('/'))) {
        fuzz::finding("a received file was stored under an unsafe name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::makeApplication();
    if (!fixture().folder.isValid()) {
        fuzz::harnessFailure("no receive folder");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const fuzz::SocketInput input = fuzz::socketInput(data, size);

    test::FakeClock clock;
    std::unique_ptr<LanServer> server = startServer(clock);
    QStringList stored;
    server->onFileReceived = [&stored](const QString&, const QString& path, const QString& name, bool) {
        if (QFileInfo(path).fileName() != name || !QFileInfo(path).isFile()) {
            fuzz::finding("a received file is not where it was reported");
        }
        checkStoredName(name);
        stored.append(name);
    };
    server->acceptRequestHandler = [](std::shared_ptr<LanAcceptRequest> request) -> QCoro::Task<void> {
        if (request->description == QLatin1String("throw")) {
            throw StateError(QStringLiteral("accept handler failed"));
        }
        if (request->description == QLatin1String("decline")) {
            request->decline();
        } else if (request->description != QLatin1String("wait")) {
            request->accept();
        }
        return []() -> QCoro::Task<void> { co_return; }();
    };

    {
        fuzz::LoopbackClient client(server->port());
        const auto readsMore = [&client]() { return client.readsMore(); };
        client.writeInPieces(input.bytes, input.length, input.step);
        if (!input.closeAtOnce) {
            fuzz::runUntilQuiet(readsMore);
            if (clock.pendingSleeps() > 0) {
                clock.advance(kLanDecisionWaitMs);  // undecided requests time out
                fuzz::runUntilQuiet(readsMore);
            }
        }
        client.shutdownWrite();
        http::HttpServer* http = server->httpServer().server();
        fuzz::runUntil([&]() { return client.read() && http->openConnections() == 0; });
        if (qEnvironmentVariableIsSet("KOVRA_FUZZ_TRACE")) {
            std::fprintf(stderr, "%s\n", client.received().constData());
        }
        fuzz::checkedAnswers(client.received());
    }
    clock.advance(kLanDecisionWaitMs);  // decision waits still asleep end now
    server.reset();
    fuzz::flushDeferredDeletes();

    // Only whole, reported files stay: no partial upload is left behind.
    QDir folder(fixture().folder.path());
    for (const QString& entry : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!stored.removeOne(entry)) {
            fuzz::finding("a file was left in the receive folder that was never reported");
        }
        folder.remove(entry);
    }
    return 0;
}
