// The receive controller installed on the real service container: a
// favourite's batch is stored without a question, the same device id with
// another key is asked about, and a refusal reaches the sender.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "../program/quiet_network.h"
#include "cloud_emulator/cloud_emulator.h"
#include "fake_clock.h"
#include "fake_lan_identity.h"
#include "fake_preferences_store.h"
#include "fake_secure_key_store.h"
#include "flows/accept_dialogs.h"
#include "flows/lan_receive_controller.h"
#include "free_ports.h"
#include "keep_awake/keep_awake_backend.h"
#include "models/cloud_favorite_device.h"
#include "no_keep_awake.h"
#include "program/app_services.h"
#include "run_task.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/lan/discovery_service.h"
#include "services/lan/lan_transfer_service.h"
#include "utilities/async.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;
using namespace kovra::test;

namespace {

struct RecordingDialogs final : LanAcceptPresenter {
    QList<QPointer<LanAcceptDialog>> shown;
    bool available() const override { return true; }
    QCoro::Task<void> showLanAcceptDialog(LanAcceptDialog& dialog) override {
        shown.append(&dialog);
        // The test answers; the dialog is never left waiting past its answer.
        auto ended = std::make_shared<bool>(false);
        QObject::connect(&dialog, &AcceptDialogModel::finished, [ended] { *ended = true; });
        while (!*ended) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
    }
};

struct InstallFixture : ::testing::Test {
    FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
    emu::CloudEmulatorThread host;
    QuietNetwork network;
    QTemporaryDir received;
    QTemporaryDir source;
    FakePreferencesStore preferences;
    NoKeepAwake keepAwake;
    RecordingDialogs dialogs;
    TransferTrayController tray;
    FakeLanIdentity me{QStringLiteral("kovra-sender")};
    LanTransferService sender;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<LanReceiveController> controller;

    void SetUp() override {
        Wakelock::setBackendForTest(&keepAwake);
        AppSettings::resetForTest({&preferences, [] { return QStringList{QStringLiteral("en-US")}; }});
        runTask(AppSettings::instance().load());
        AppServicesSeams s;
        s.secureStore = std::make_shared<FakeSecureKeyStore>();
        s.clock = &clock;
        s.sleeper = &clock;
        s.network = &network;
        s.interfaces = [] { return QList<AddressInterface>{}; };
        s.computerName = [] { return QStringLiteral("Receiver"); };
        s.packageVersion = QStringLiteral("1.2.3+45");
        s.cloudEndpoint = QUrl(host.endpoint());
        s.localeTag = [] { return QStringLiteral("en"); };
        const QString folder = received.path();
        s.receiveDirectory = [folder]() -> QCoro::Task<QString> { co_return folder; };
        s.lanBasePort = test::freePortRange(kLanServerPortCount);
        auto starting = AppServices::init(std::move(s));
        clock.advance(kStartupSettleMs);
        services = runTask(std::move(starting));

        LanReceiveSeams seams;
        seams.dialogs = &dialogs;
        seams.bringToFront = [] {};
        seams.playReceivedSound = [] {};
        controller = std::make_unique<LanReceiveController>(AppSettings::instance(), tray, seams);
        controller->install(*services);
        controller->install(*services);
    }
    void TearDown() override {
        controller.reset();
        services.reset();
        clock.advance(kMembershipRenewalMs);
        EXPECT_EQ(Wakelock::count(), 0);
        Wakelock::setBackendForTest(nullptr);
        AppSettings::resetForTest();
    }

    void favourite(const QString& identity) {
        CloudFavoriteDevice f;
        f.id = me.deviceId();
        f.name = QStringLiteral("Sender");
        f.platform = QStringLiteral("linux");
        f.identity = identity;
        runTask(services->favorites().add(f));
    }

    DiscoveredDevice receiver() const {
        DiscoveredDevice d;
        d.address = QStringLiteral("127.0.0.1");
        d.discovery.id = services->identity().deviceId();
        d.discovery.name = QStringLiteral("Receiver");
        d.discovery.port = services->lanServer().port();
        d.discovery.ephemeral = services->identity().ephemeralPublicKey();
        d.discovery.identity = services->identity().identityPublicKey();
        return d;
    }

    std::optional<QString> error;
    QCoro::Task<void> send(std::vector<OutgoingFile> files) {
        QString text;
        try {
            auto sending = sender.send(
                receiver(), std::move(files), [] { return false; }, {}, {}, me, QStringLiteral("Sender"));
            co_await std::move(sending);
        } catch (const std::exception& e) {
            text = errorText(e);
        }
        error = text;
    }
    std::vector<OutgoingFile> file(const QString& name, const QByteArray& content) {
        const QString path = QDir(source.path()).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return {OutgoingFile{path, name, content.size(), {}}};
    }
};

}  // namespace

TEST_F(InstallFixture, AFavouritesBatchIsStoredWithoutAQuestion) {
    favourite(me.identityPublicKey());
    const QByteArray content = crypto::randomBytes(200'000);
    spawn(send(file(QStringLiteral("photo.jpg"), content)), QStringLiteral("send"));
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }, 15000));
    EXPECT_EQ(*error, QString());
    EXPECT_TRUE(dialogs.shown.isEmpty());
    ASSERT_EQ(tray.jobs().size(), 1);
    ASSERT_TRUE(
        waitUntil([&] { return tray.jobs()[0]->progress()->value().phase() == TransferPhase::done; }));
    QFile stored(QDir(received.path()).filePath(QStringLiteral("photo.jpg")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
}

TEST_F(InstallFixture, AFavouritesIdWithAnotherKeyIsAskedAndARefusalReachesTheSender) {
    favourite(FakeLanIdentity(QStringLiteral("kovra-other")).identityPublicKey());
    spawn(send(file(QStringLiteral("a.txt"), "hello")), QStringLiteral("send"));
    ASSERT_TRUE(waitUntil([&] { return !dialogs.shown.isEmpty(); }, 15000));
    ASSERT_TRUE(dialogs.shown[0]);
    EXPECT_EQ(dialogs.shown[0]->senderName(), QStringLiteral("Sender"));
    dialogs.shown[0]->decline();
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }, 15000));
    EXPECT_TRUE(error->contains(QStringLiteral("declined the transfer request (403)")))
        << error->toStdString();
    EXPECT_TRUE(tray.jobs().isEmpty());
}
