// The service container: its start order and failures, the signed device
// record's reuse, prekey publishing against the cloud stand-in, renaming,
// and what it leaves on disk and in the log.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDirIterator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_device.h"
#include "expect_throws.h"
#include "fake_clock.h"
#include "fake_lan_identity.h"
#include "fake_secure_key_store.h"
#include "free_ports.h"
#include "lan_test_peer.h"
#include "log_capture.h"
#include "os/file_lock.h"
#include "program/app_services.h"
#include "qt_printers.h"
#include "quiet_network.h"
#include "raw_http_client.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/lan/discovery_service.h"
#include "services/lan/lan_server.h"
#include "temp_profile.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"

using namespace kovra;
using test::runTask;

namespace {

constexpr qint64 kMinute = 60'000;

// A secure store that can refuse one key and remembers the order of reads.
class ScriptedStore final : public SecureKeyStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        reads.append(key);
        if (key == failingKey) {
            throw StateError(QStringLiteral("store locked"));
        }
        return inner.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override { return inner.write(key, value); }
    QCoro::Task<void> deleteKey(QString key) override { return inner.deleteKey(key); }

    test::FakeSecureKeyStore inner;
    QString failingKey;
    QStringList reads;
};

// A free base port for this test's local server, so a check that the port is
// bound or free never meets another test's server.
bool portIsFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::AnyIPv4, port);
}

struct Fixture : ::testing::Test {
    test::LogCapture log;
    test::FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
    emu::CloudEmulatorThread host;
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
    test::QuietNetwork network;
    QTemporaryDir received;
    QString locale = QStringLiteral("en");
    quint16 basePort = test::freePortRange(kLanServerPortCount);
    std::unique_ptr<AppServices> services;

    Fixture() { network.ifaces = {{QStringLiteral("wlp2s0"), 3, {QStringLiteral("192.168.1.5")}}}; }
    ~Fixture() override {
        services.reset();
        // Lets sleeping timers wake, see their owner gone and finish.
        clock.advance(kMembershipRenewalMs);
    }

    AppServicesSeams seams() {
        AppServicesSeams s;
        s.secureStore = store;
        s.clock = &clock;
        s.sleeper = &clock;
        s.network = &network;
        s.interfaces = [] {
            return QList<AddressInterface>{
                {QStringLiteral("wlp2s0"), QNetworkInterface::Wifi, {QStringLiteral("192.168.1.5")}}};
        };
        s.computerName = [] { return QStringLiteral("  Desk PC "); };
        s.packageVersion = QStringLiteral("1.2.3+45");
        s.cloudEndpoint = QUrl(host.endpoint());
        s.localeTag = [this] { return locale; };
        const QString folder = received.path();
        s.receiveDirectory = [folder] { return folderTask(folder); };
        s.lanBasePort = basePort;
        return s;
    }
    static QCoro::Task<QString> folderTask(QString folder) { co_return folder; }

    std::unique_ptr<AppServices> build() {
        auto starting = AppServices::init(seams());
        clock.advance(kStartupSettleMs);
        return runTask(std::move(starting));
    }
    int prekeyPublishes() {
        int n = 0;
        for (const emu::RequestLogEntry& entry : host.emulator().requestLog()) {
            n += entry.route == QLatin1String("PUT /v1/devices/{deviceId}/prekey") && entry.status == 200;
        }
        return n;
    }
    int recordBuilds() const {
        return int(log.lines().filter(QStringLiteral("AppServices: _buildSignedWanDeviceEnvelope")).size());
    }
};

// Sleeps that wake late by a scripted amount, on a clock of their own.
class LateSleeper final : public Clock, public Sleeper {
public:
    explicit LateSleeper(qint64 firstWaitMs) : _firstWaitMs(firstWaitMs) {}
    qint64 nowMs() const override { return 1'700'000'000'000 + _monotonic; }
    qint64 monotonicMs() const override { return _monotonic; }
    QCoro::Task<void> sleep(qint64 ms) override {
        requested.append(ms);
        _monotonic += requested.size() == 1 ? _firstWaitMs : ms;
        co_return;
    }
    QList<qint64> requested;

private:
    qint64 _firstWaitMs;
    qint64 _monotonic = 0;
};

}  // namespace

TEST_F(Fixture, StartsInOrderAndAFailedLookUpStartsNothing) {
    ASSERT_NE(basePort, 0);
    store->failingKey = QString::fromLatin1(kCloudFavoritesStoreKey);
    EXPECT_EQ(test::expectThrows<StateError>([&] { build(); }).message(), QStringLiteral("store locked"));
    // The identity first, then the look-ups; the server never bound.
    const qsizetype identityRead = store->reads.indexOf(QString::fromLatin1(identity_keys::kDeviceId));
    const qsizetype nameRead = store->reads.indexOf(QString::fromLatin1(kDeviceNameKey));
    ASSERT_GE(identityRead, 0);
    EXPECT_GT(nameRead, identityRead);
    EXPECT_TRUE(portIsFree(basePort));
    EXPECT_TRUE(network.bound.isEmpty());
    EXPECT_TRUE(log.loggedLine(QStringLiteral("AppServices: init")));

    // The next attempt starts afresh and owns what it starts.
    store->failingKey.clear();
    services = build();
    EXPECT_EQ(services->lanServer().port(), basePort);
    EXPECT_FALSE(portIsFree(basePort));
    EXPECT_EQ(services->deviceName(), QStringLiteral("Desk PC"));
    EXPECT_EQ(services->localAddress(), QStringLiteral("192.168.1.5"));
    EXPECT_EQ(services->appVersion(), QStringLiteral("1.2.3"));
    EXPECT_EQ(services->fullAppVersion(), QStringLiteral("1.2.3+45"));
    EXPECT_EQ(services->platform(), QStringLiteral("linux"));
    EXPECT_EQ(services->localDevice().port, basePort);
    EXPECT_EQ(network.bound, QStringList{QStringLiteral("wlp2s0/192.168.1.5")});
    EXPECT_TRUE(services->cloudApi().userAgent().contains(QStringLiteral("1.2.3+45")));
    services.reset();
    EXPECT_TRUE(portIsFree(basePort));
}

TEST_F(Fixture, ALocalServerThatCannotBindFailsTheBuild) {
    std::vector<std::unique_ptr<QTcpServer>> taken;
    for (int i = 0; i < kLanServerPortCount; ++i) {
        taken.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(taken.back()->listen(QHostAddress::AnyIPv4, quint16(basePort + i)));
    }
    test::expectThrows<SocketException>([&] { build(); });
    EXPECT_TRUE(network.bound.isEmpty());
}

TEST(AppServicesStart, ASlowFirstWaitAddsTheSettleWait) {
    const struct {
        qint64 firstWaitMs;
        bool slow;
    } cases[] = {{250, true}, {180, false}, {200, false}};
    for (const auto& c : cases) {
        test::LogCapture log;
        LateSleeper sleeper(c.firstWaitMs);
        // A store that refuses everything ends the build right after the wait.
        auto store = std::make_shared<ScriptedStore>();
        store->failingKey = QString::fromLatin1(identity_keys::kDeviceId);
        AppServicesSeams seams;
        seams.secureStore = store;
        seams.clock = &sleeper;
        seams.sleeper = &sleeper;
        EXPECT_ANY_THROW(runTask(AppServices::init(seams))) << c.firstWaitMs;
        const QList<qint64> expected = c.slow ? QList<qint64>{100, 200} : QList<qint64>{100};
        EXPECT_EQ(sleeper.requested, expected) << c.firstWaitMs;
        EXPECT_EQ(log.loggedLine(QStringLiteral("AppServices: slow startup detected, waiting to settle ...")),
                  c.slow)
            << c.firstWaitMs;
    }
}

TEST(AppServicesStart, VersionAndNameFallbacks) {
    EXPECT_EQ(AppServices::_resolveAppVersion(QStringLiteral("1.2.3+45")), QStringLiteral("1.2.3+45"));
    EXPECT_EQ(AppServices::_resolveAppVersion(QStringLiteral("1.2.3")), QStringLiteral("1.2.3"));
    EXPECT_EQ(AppServices::_resolveAppVersion(QString()), QStringLiteral("dev"));
    EXPECT_EQ(AppServices::_resolveAppVersion(std::nullopt), QStringLiteral("dev"));
}

TEST_F(Fixture, DeviceNameComesFromTheStoreThenTheComputerThenTheHost) {
    store->inner.entries()[QString::fromLatin1(kDeviceNameKey)] = QStringLiteral("  Stored  ");
    services = build();
    EXPECT_EQ(services->deviceName(), QStringLiteral("Stored"));
    EXPECT_EQ(services->lanServer().deviceName(), QStringLiteral("Stored"));
    services.reset();

    store->inner.entries()[QString::fromLatin1(kDeviceNameKey)] = QStringLiteral("   ");
    AppServicesSeams s = seams();
    s.computerName = [] { return QString(); };
    s.hostName = [] { return QStringLiteral("host-7"); };
    auto starting = AppServices::init(s);
    clock.advance(kStartupSettleMs);
    services = runTask(std::move(starting));
    EXPECT_EQ(services->deviceName(), QStringLiteral("host-7"));
}

TEST_F(Fixture, SignedRecordIsReusedUntilFiveMinutesBeforeExpiry) {
    services = build();
    log.clear();
    auto first = services->buildSignedWanDeviceEnvelope();
    auto second = services->buildSignedWanDeviceEnvelope();
    const SignedDeviceEnvelope a = runTask(std::move(first));
    EXPECT_EQ(runTask(std::move(second)), a);
    EXPECT_EQ(recordBuilds(), 1);
    EXPECT_EQ(a.ttl, 3600);
    EXPECT_EQ(a.locale, QStringLiteral("en"));
    EXPECT_EQ(a.platform, QStringLiteral("linux"));
    EXPECT_EQ(a.name, QStringLiteral("Desk PC"));
    EXPECT_TRUE(crypto::ed25519Verify(base64UrlNoPaddingDecode(a.identity), a.signaturePayload().toUtf8(),
                                      base64UrlNoPaddingDecode(a.sig)));

    clock.advance(54 * kMinute);
    EXPECT_EQ(runTask(services->buildSignedWanDeviceEnvelope()).nonce, a.nonce);
    clock.advance(2 * kMinute);
    const SignedDeviceEnvelope b = runTask(services->buildSignedWanDeviceEnvelope());
    EXPECT_NE(b.nonce, a.nonce);
    EXPECT_EQ(recordBuilds(), 2);

    locale = QStringLiteral("fa");
    const SignedDeviceEnvelope c = runTask(services->buildSignedWanDeviceEnvelope());
    EXPECT_NE(c.nonce, b.nonce);
    EXPECT_EQ(c.locale, QStringLiteral("fa"));

    services->invalidateSignedWanDeviceEnvelope();
    const SignedDeviceEnvelope d = runTask(services->buildSignedWanDeviceEnvelope());
    EXPECT_NE(d.nonce, c.nonce);

    // Forced: a new record beside the cached one, which it then replaces.
    const SignedDeviceEnvelope forced = runTask(services->buildSignedWanDeviceEnvelope(true));
    EXPECT_NE(forced.nonce, d.nonce);
    EXPECT_EQ(runTask(services->buildSignedWanDeviceEnvelope()).nonce, forced.nonce);
    EXPECT_EQ(recordBuilds(), 5);
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("AppServices: buildSignedWanDeviceEnvelope: ttl=3600 forceRefresh=true")));
}

TEST_F(Fixture, PrekeyIsPublishedOncePerStartAndOnlyForItsOwnIdentity) {
    services = build();
    runTask(services->cloudApi().registerDevice(services->actorProvider()));

    // Another device's record as the actor: refused before anything is sent.
    const test::TestDevice stranger;
    EXPECT_EQ(test::expectThrows<StateError>([&] {
                  runTask(services->publishCurrentPrekey(stranger.record()));
              }).message(),
              QString::fromLatin1(kPrekeyMismatchText));
    EXPECT_EQ(prekeyPublishes(), 0);

    runTask(services->publishCurrentPrekey());
    runTask(services->publishCurrentPrekey());
    EXPECT_EQ(prekeyPublishes(), 1);
    const SignedPrekey current = runTask(services->identity().currentSignedPrekey());
    EXPECT_EQ(runTask(services->cloudApi().getDevicePrekey(services->identity().deviceId())), current);
}

TEST_F(Fixture, BackgroundPublishWaitsTwoSecondsOnceAndNeverRaises) {
    services = build();
    runTask(services->cloudApi().registerDevice(services->actorProvider()));
    log.clear();

    auto home = services->publishCurrentPrekeyInBackground(QStringLiteral("home services loaded"));
    auto groups = services->publishCurrentPrekeyInBackground(QStringLiteral("groups services loaded"));
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("AppServices: publishCurrentPrekeyInBackground: reason=groups services loaded "
                       "delay=0:00:02.000000")));
    clock.advance(kBackgroundPrekeyDelayMs - 1);
    test::settle(20);
    EXPECT_EQ(prekeyPublishes(), 0);
    clock.advance(1);
    runTask(std::move(home));
    runTask(std::move(groups));
    EXPECT_EQ(prekeyPublishes(), 1);
    EXPECT_TRUE(
        log.loggedLine(QStringLiteral("AppServices: published signed prekey after home services loaded")));
    EXPECT_FALSE(log.logged(QStringLiteral("after groups services loaded")));
}

TEST_F(Fixture, BackgroundPublishFailureIsOnlyLogged) {
    services = build();
    runTask(services->cloudApi().registerDevice(services->actorProvider()));
    emu::FaultRule refuse;
    refuse.method = "PUT";
    refuse.path = QStringLiteral("/v1/devices/*/prekey");
    refuse.times = 1;
    refuse.status = 503;
    host.emulator().addFault(refuse);

    auto publishing = services->publishCurrentPrekeyInBackground(QStringLiteral("home services loaded"));
    clock.advance(kBackgroundPrekeyDelayMs);
    EXPECT_NO_THROW(runTask(std::move(publishing)));
    EXPECT_TRUE(
        log.logged(QStringLiteral("AppServices: signed prekey publish failed after home services loaded: ")));
    EXPECT_EQ(prekeyPublishes(), 0);
    // The mark is cleared and nothing counts as published: a later request tries again.
    auto again = services->publishCurrentPrekeyInBackground(QStringLiteral("retry"));
    clock.advance(kBackgroundPrekeyDelayMs);
    runTask(std::move(again));
    EXPECT_EQ(prekeyPublishes(), 1);
}

TEST_F(Fixture, RenameStoresTrimmedAndIgnoresBlanksAndTheSameName) {
    services = build();
    const SignedDeviceEnvelope before = runTask(services->buildSignedWanDeviceEnvelope());
    network.bound.clear();

    runTask(services->updateDeviceName(QStringLiteral("  Study  ")));
    EXPECT_EQ(store->inner.value(QString::fromLatin1(kDeviceNameKey)), QStringLiteral("Study"));
    EXPECT_EQ(services->deviceName(), QStringLiteral("Study"));
    EXPECT_EQ(services->lanServer().deviceName(), QStringLiteral("Study"));
    EXPECT_EQ(services->localDevice().name, QStringLiteral("Study"));
    const SignedDeviceEnvelope after = runTask(services->buildSignedWanDeviceEnvelope());
    EXPECT_NE(after.nonce, before.nonce);
    EXPECT_EQ(after.name, QStringLiteral("Study"));

    store->inner.clearLog();
    runTask(services->updateDeviceName(QStringLiteral("Study ")));
    runTask(services->updateDeviceName(QStringLiteral("   ")));
    EXPECT_TRUE(store->inner.writes().isEmpty());
    EXPECT_EQ(runTask(services->buildSignedWanDeviceEnvelope()).nonce, after.nonce);
}

TEST_F(Fixture, ResumeRebindsDiscoveryAndReannounces) {
    services = build();
    network.bound.clear();
    log.clear();
    runTask(services->resumeFromBackground());
    EXPECT_EQ(network.bound, QStringList{QStringLiteral("wlp2s0/192.168.1.5")});
    EXPECT_TRUE(log.loggedLine(QStringLiteral("AppServices: resumeFromBackground")));
}

// Keys, the record's signature and the actor header stay in memory and in
// the secure store: never in a file of the profile or in the log.
TEST_F(Fixture, NoSecretReachesTheProfileFilesOrTheLog) {
    services = build();
    runTask(services->cloudApi().registerDevice(services->actorProvider()));
    runTask(services->publishCurrentPrekey());
    runTask(services->saveCloudHelpSeen());
    const SignedDeviceEnvelope record = runTask(services->buildSignedWanDeviceEnvelope());
    QStringList secrets{record.sig, record.actorHeader()};
    for (const auto& [key, value] : store->inner.entries()) {
        if (key.contains(QLatin1String("private"))) {
            secrets.append(value);
        }
    }
    ASSERT_GE(secrets.size(), 3);
    const QString logText = log.lines().join(QLatin1Char('\n'));
    QDirIterator files(test::TempProfile::process().home(), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    QStringList contents;
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            contents.append(QString::fromUtf8(file.readAll()));
        }
    }
    for (const QString& secret : secrets) {
        ASSERT_GE(secret.size(), 20);
        EXPECT_FALSE(logText.contains(secret.left(40)));
        for (const QString& content : contents) {
            EXPECT_FALSE(content.contains(secret.left(40)));
        }
    }
    EXPECT_EQ(store->inner.value(QString::fromLatin1(kCloudHelpSeenKey)), QStringLiteral("true"));
}

// The container feeds every accepted announcement's nonce to its local
// server: a peer's signed announcement, replayed as an accept request (it
// signs the same text), must not open a transfer.
TEST_F(Fixture, AnAnnouncedNonceCannotOpenATransfer) {
    services = build();
    int asked = 0;
    services->setAcceptRequestHandler([&asked](std::shared_ptr<LanAcceptRequest> request) {
        ++asked;
        request->decline();
        return []() -> QCoro::Task<void> { co_return; }();
    });
    test::FakeLanIdentity peer(QStringLiteral("kovra-peer"));
    const QString nonce = newNonce();
    const QString name = QStringLiteral("Sender");
    const QString sig = runTask(peer.signPayload(
        signedLanDiscoveryPayload(peer.deviceId(), name, QStringLiteral("linux"), peer.identityPublicKey(),
                                  peer.ephemeralPublicKey(), nonce)));
    const Json announcement =
        DiscoveryMessage::signedLan(false, peer.deviceId(), peer.identityPublicKey(),
                                    peer.ephemeralPublicKey(), 28080, name, nonce, sig, clock.nowSeconds())
            .toJson();
    network.deliver(toJsonBytes(announcement), QStringLiteral("192.168.1.7"));
    ASSERT_TRUE(
        test::waitUntil([&] { return services->discovery().wasAnnounced(peer.identityPublicKey(), nonce); }));

    const auto accept = [&](const QString& withNonce) {
        const QByteArray body = toJsonBytes(test::lanAcceptJson(peer, 1, 1, withNonce, name));
        test::RawHttpClient client;
        EXPECT_TRUE(client.connect(services->lanServer().port()));
        client.send("POST /accept HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\n\r\n" + body);
        return client.read().status;
    };
    EXPECT_EQ(accept(nonce), 400);
    EXPECT_EQ(asked, 0);
    accept(newNonce());
    EXPECT_EQ(asked, 1);
}

// What a run that ended midway left in the receive folder goes at the next
// start, logged, unless another instance is running (it may be receiving
// there); a part file this process is writing always stays. A running
// container holds off the sweep of a later one.
TEST_F(Fixture, TheStartSweepsStalePartFilesOnlyWhenNoOtherInstanceRuns) {
    const QDir folder(received.path());
    const QString stale = QStringLiteral(".kovra-AbCdEfGhIjKl-_09.part");
    {
        QFile file(folder.filePath(stale));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("half");
    }
    QFile writing;
    ASSERT_TRUE(openPartFile(writing, folder.path()));
    const QString lockPath = QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
                                 .filePath(QLatin1String(kReceiveFolderLockName));
    {
        os::FileLock other(lockPath);
        ASSERT_TRUE(other.shared());
        services = build();
        EXPECT_TRUE(folder.exists(stale));
        EXPECT_TRUE(log.loggedLine(
            QStringLiteral("AppServices: removeStalePartFiles: another instance is running; none removed")));
        services.reset();
    }

    log.clear();
    services = build();
    EXPECT_FALSE(folder.exists(stale));
    EXPECT_TRUE(log.loggedLine(
        QStringLiteral("AppServices: removeStalePartFiles: removed %1 from %2").arg(stale, folder.path())));
    EXPECT_TRUE(QFile::exists(writing.fileName()));
    // Running, it keeps a later start from sweeping.
    os::FileLock later(lockPath);
    EXPECT_FALSE(later.tryExclusive());
    EXPECT_TRUE(later.shared());
}
