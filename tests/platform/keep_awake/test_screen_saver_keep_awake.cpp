#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>

#include "keep_awake/screen_saver_keep_awake.h"
#include "run_task.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

// The desktop's screen saver, on its own connection to the private bus. It
// holds back its Inhibit answer until the test releases it.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    QDBusConnection bus;
    std::optional<QDBusMessage> heldInhibit;
    QStringList calls;

    explicit FakeScreenSaver(QDBusConnection connection) : bus(std::move(connection)) {}

    void answerInhibit(uint cookie) {
        bus.send(heldInhibit->createReply(QVariant::fromValue(cookie)));
        heldInhibit.reset();
    }

public slots:
    uint Inhibit(const QString& application, const QString& reason, const QDBusMessage& message) {
        calls << QStringLiteral("Inhibit(%1, %2)").arg(application, reason);
        message.setDelayedReply(true);
        heldInhibit = message;
        return 0;
    }
    void UnInhibit(uint cookie) { calls << QStringLiteral("UnInhibit(%1)").arg(cookie); }
};

struct ScreenSaverFixture : ::testing::Test {
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
            !QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "no session bus (run under dbus-run-session)";
        }
    }
};

}  // namespace

TEST_F(ScreenSaverFixture, AReleaseBeforeTheCookieArrivesStillWithdrawsTheInhibit) {
    QDBusConnection serviceBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-screensaver");
    FakeScreenSaver fake(serviceBus);
    ASSERT_TRUE(serviceBus.registerObject(platform::ScreenSaverKeepAwake::kPath, &fake,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(platform::ScreenSaverKeepAwake::kService));

    platform::ScreenSaverKeepAwake backend(QDBusConnection::sessionBus());
    QStringList answers;
    auto record = [&](const QString& error) { answers << (error.isEmpty() ? QStringLiteral("ok") : error); };
    backend.enable(record);
    backend.disable(record);
    ASSERT_TRUE(waitUntil([&] { return fake.heldInhibit.has_value(); }));
    // The withdrawal waits for the cookie instead of going out without one.
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.calls, QStringList{"Inhibit(Kovra, Transferring files)"});

    fake.answerInhibit(4242);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(fake.calls, (QStringList{"Inhibit(Kovra, Transferring files)", "UnInhibit(4242)"}));
    EXPECT_EQ(answers, (QStringList{"ok", "ok"}));

    // With the cookie spent, another disable has nothing to withdraw.
    backend.disable(record);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(fake.calls.size(), 2);

    serviceBus.unregisterService(platform::ScreenSaverKeepAwake::kService);
    QDBusConnection::disconnectFromBus("fake-screensaver");
}

TEST_F(ScreenSaverFixture, WithoutAScreenSaverTheEnableReportsTheBusError) {
    platform::ScreenSaverKeepAwake backend(QDBusConnection::sessionBus());
    QStringList answers;
    auto record = [&](const QString& error) { answers << error; };
    backend.enable(record);
    backend.disable(record);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_TRUE(answers[0].startsWith("org.freedesktop.DBus.Error.ServiceUnknown"))
        << answers[0].toStdString();
    // Nothing was inhibited, so nothing needs withdrawing.
    EXPECT_EQ(answers[1], QString());
}

#include "test_screen_saver_keep_awake.moc"
