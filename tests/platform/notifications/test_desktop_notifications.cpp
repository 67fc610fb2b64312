#include <gtest/gtest.h>

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QWidget>
#include <memory>

#include "fake_preferences_store.h"
#include "fake_tray_backend.h"
#include "log_capture.h"
#include "notifications/freedesktop_notifications.h"
#include "private_session_bus.h"
#include "run_task.h"
#include "services/desktop/desktop_notification_service.h"
#include "services/desktop/system_tray_service.h"
#include "services/device/app_settings.h"
#include "window/window_control.h"

using namespace kovra;
using kovra::test::FakePreferencesStore;
using kovra::test::FakeTrayBackend;
using kovra::test::LogCapture;
using kovra::test::PrivateSessionBus;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

struct Shown {
    QString application;
    QString title;
    QString body;
    QStringList actions;
    QVariantMap hints;
};

// The desktop's notification server, on its own connection to the bus.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList capabilities{QStringLiteral("actions")};
    bool failNotify = false;
    QList<Shown> shown;

    explicit FakeNotificationServer(QDBusConnection connection) : bus(std::move(connection)) {}

    bool publish() {
        return bus.registerObject(platform::FreedesktopNotifications::kPath, this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus.registerService(platform::FreedesktopNotifications::kService);
    }

    // The user clicks notification `id`.
    void click(uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(platform::FreedesktopNotifications::kPath,
                                                         platform::FreedesktopNotifications::kInterface,
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        bus.send(signal);
    }

    QDBusConnection bus;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
    uint Notify(const QString& application, uint, const QString&, const QString& title, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int, const QDBusMessage& message) {
        if (failNotify) {
            bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Full"),
                                              QStringLiteral("too many")));
            return 0;
        }
        shown.append({application, title, body, actions, hints});
        return uint(100 + shown.size());
    }
};

// A window, the tray service (for the click) and the notification service,
// all on a private bus started for the case.
struct NotificationFixture : ::testing::Test {
    std::unique_ptr<PrivateSessionBus> bus;
    std::unique_ptr<FakeNotificationServer> server;
    QDBusConnection clientBus{QString()};
    std::unique_ptr<platform::FreedesktopNotifications> client;
    FakePreferencesStore store;
    FakeTrayBackend trayBackend;
    QWidget window;
    platform::WindowControl control;
    std::unique_ptr<SystemTrayService> tray;
    std::unique_ptr<DesktopNotificationService> service;
    LogCapture log;

    void SetUp() override {
        bus = std::make_unique<PrivateSessionBus>();
        if (!bus->isRunning()) {
            GTEST_SKIP() << "dbus-daemon could not be started";
        }
        AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
        window.show();
        control.attach(&window);
        tray = std::make_unique<SystemTrayService>(
            AppSettings::instance(),
            SystemTrayService::Seams{.backend = &trayBackend, .window = &control, .exit = [](int) {}});
        server = std::make_unique<FakeNotificationServer>(bus->connect(QStringLiteral("server")));
        clientBus = bus->connect(QStringLiteral("client"));
        client = std::make_unique<platform::FreedesktopNotifications>(clientBus);
        service = std::make_unique<DesktopNotificationService>(DesktopNotificationService::Seams{
            .notifier = client.get(), .window = &control, .tray = tray.get(), .actionLabel = [] {
                return QStringLiteral("Show Kovra");
            }});
    }
    void TearDown() override {
        service.reset();
        client.reset();
        server.reset();
        tray.reset();
        bus.reset();
        AppSettings::resetForTest();
    }

    // Everything the server sent before has reached the client once this
    // call to the server is answered.
    void roundTrip() {
        runTask([](QDBusConnection connection) -> QCoro::Task<void> {
            auto calling = connection.asyncCall(QDBusMessage::createMethodCall(
                platform::FreedesktopNotifications::kService, platform::FreedesktopNotifications::kPath,
                platform::FreedesktopNotifications::kInterface, QStringLiteral("GetCapabilities")));
            co_await std::move(calling);
        }(clientBus));
        QCoreApplication::processEvents();
    }

    void startReady() {
        ASSERT_TRUE(server->publish());
        runTask(service->init());
        ASSERT_TRUE(service->isReady());
    }
};

}  // namespace

TEST_F(NotificationFixture, ShownOnlyWhileTheWindowIsHiddenAndAClickBringsItBack) {
    startReady();
    EXPECT_TRUE(log.loggedLine("DesktopNotificationService: ready"));

    EXPECT_FALSE(runTask(service->tryNotifyIfWindowHidden("Mailbox", "A file is waiting")));
    EXPECT_TRUE(server->shown.isEmpty());

    window.hide();
    EXPECT_TRUE(runTask(service->tryNotifyIfWindowHidden("Mailbox", "A file is waiting")));
    ASSERT_EQ(server->shown.size(), 1);
    const Shown& shown = server->shown.first();
    EXPECT_EQ(shown.application, QStringLiteral("Kovra"));
    EXPECT_EQ(shown.title, QStringLiteral("Mailbox"));
    EXPECT_EQ(shown.body, QStringLiteral("A file is waiting"));
    EXPECT_EQ(shown.actions, (QStringList{"default", "Show Kovra"}));
    EXPECT_EQ(shown.hints.value("desktop-entry").toString(), QStringLiteral("com.mirtova.kovra"));
    EXPECT_TRUE(log.loggedLine("DesktopNotificationService: shown: Mailbox"));

    // A click on someone else's notification does nothing.
    server->click(7);
    roundTrip();
    EXPECT_FALSE(window.isVisible());
    server->click(101);
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
}

TEST_F(NotificationFixture, BodiesAreEscapedWhenTheServerReadsMarkup) {
    struct Row {
        bool bodyMarkup;
        const char* body;
        const char* sent;
    };
    const Row rows[] = {
        {true, "<a href=\"https://x.invalid\">open</a> & <img src=x>",
         "&lt;a href=\"https://x.invalid\"&gt;open&lt;/a&gt; &amp; &lt;img src=x&gt;"},
        {false, "<b>Tom & Jerry</b>", "<b>Tom & Jerry</b>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        TearDown();
        SetUp();
        if (row.bodyMarkup) {
            server->capabilities << QStringLiteral("body-markup");
        }
        startReady();
        window.hide();
        // The title is plain text by the protocol and goes as it is.
        EXPECT_TRUE(runTask(service->tryNotifyIfWindowHidden("<b>Ali</b>", QString::fromUtf8(row.body))));
        ASSERT_EQ(server->shown.size(), 1);
        EXPECT_EQ(server->shown.first().body, QString::fromUtf8(row.sent));
        EXPECT_EQ(server->shown.first().title, QStringLiteral("<b>Ali</b>"));
    }
}

TEST_F(NotificationFixture, WithoutAServerNothingIsEverAttempted) {
    runTask(service->init());
    EXPECT_FALSE(service->isReady());
    EXPECT_TRUE(
        log.logged("DesktopNotificationService: setup failed: org.freedesktop.DBus.Error.ServiceUnknown"))
        << log.lines().join("\n").toStdString();

    // A server that turns up later is not used: set-up is not retried.
    ASSERT_TRUE(server->publish());
    window.hide();
    EXPECT_FALSE(runTask(service->tryNotifyIfWindowHidden("Mailbox", "body")));
    EXPECT_TRUE(server->shown.isEmpty());
}

TEST_F(NotificationFixture, AFailedShowIsLoggedAndGivesFalse) {
    startReady();
    server->failNotify = true;
    window.hide();
    EXPECT_FALSE(runTask(service->tryNotifyIfWindowHidden("Mailbox", "body")));
    EXPECT_TRUE(log.loggedLine(
        "DesktopNotificationService: show failed: org.freedesktop.Notifications.Error.Full: too many"));
}

#include "test_desktop_notifications.moc"
