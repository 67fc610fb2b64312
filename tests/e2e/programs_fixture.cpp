#include "programs_fixture.h"

#include <QFile>

#include "node_process.h"
#include "run_task.h"

#ifndef KOVRA_CLOUD_EMULATOR_PATH
#error "KOVRA_CLOUD_EMULATOR_PATH must name the cloud stand-in"
#endif

namespace kovra::e2e {

void ProgramsE2e::SetUp() {
    if (!netnsFromEnvironment() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs namespaces of its own (root) and an X server (xvfb-run)";
    }
    ASSERT_TRUE(_bus.isRunning());
    const QStringList where = _emulatorAddress.isEmpty()
                                  ? QStringList{}
                                  : QStringList{QStringLiteral("--address"), _emulatorAddress};
    _emulator = std::make_unique<EmulatorProcess>(QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH), where);
    ASSERT_TRUE(_emulator->isListening()) << _emulator->output().toStdString();
    ASSERT_TRUE(_root.isValid());
    _dir = QDir(_root.path());
}

void ProgramsE2e::start(ProgramSide& side, const QString& tag, const QString& locale, const QString& route) {
    side.tag = tag;
    side.dir = QDir(_dir.filePath(tag));
    ASSERT_TRUE(side.dir.mkpath(QStringLiteral(".")));
    side.env = programHome(side.dir, _bus.address(), _emulator->endpoint());
    side.env.insert(QStringLiteral("KOVRA_TEST_CONTROL"), QStringLiteral("stdin"));
    QFile prefs(side.dir.filePath(QStringLiteral("profile/preferences.json")));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
    prefs.write(
        QByteArray::fromStdString(Json{{"minimize_to_tray", true}, {"locale", locale.toStdString()}}.dump()));
    prefs.close();
    ASSERT_NO_FATAL_FAILURE(restart(side));
    // The program opens on Home; the start-up coordinator, and the Devices
    // screen, register this device with the cloud.
    if (!route.isEmpty()) {
        ASSERT_TRUE(act(side, {QStringLiteral("route"), route}, QStringLiteral("route ") + route))
            << side.dump();
    }
    const auto registering =
        side->waitLine(QStringLiteral("CloudApiService: registerDevice: id=(\\S+)$"), 0, 15000);
    ASSERT_TRUE(registering) << side.dump();
    side.id = registering->captured(1);
}

void ProgramsE2e::restart(ProgramSide& side, const QStringList& arguments) {
    side.program.reset();
    side.program = std::make_unique<Program>(arguments, side.env, side.files());
    ASSERT_TRUE(side->waitLine(QStringLiteral("TestControl: listening on stdin"), 0)) << side.dump();
}

Json ProgramsE2e::device(const QString& id) {
    const auto answer = _emulator->control("GET", "/_emu/devices/" + id.toUtf8());
    return answer.status == 200 ? answer.body : Json::object();
}

bool ProgramsE2e::act(ProgramSide& side, const QStringList& fields, const QString& answer) {
    return test::waitUntil(
        [&] {
            const auto got = side->ask(fields, QStringLiteral("(.*)$"), 5000);
            return got && got->captured(1) == answer;
        },
        // A file picker takes its time to open on a loaded machine.
        30000);
}

void ProgramsE2e::handOver(ProgramSide& side, const QString& path) {
    const qsizetype from = side->output.size();
    Program second({path}, side.env, side.files());
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
    ASSERT_TRUE(
        side->waitLine(QStringLiteral("AppStartupCoordinator: received 1 shared file\\(s\\): "), from))
        << side.dump();
}

QString ProgramsE2e::programStored(ProgramSide& side, const QString& name, qsizetype from, int timeoutMs) {
    const auto line = side->waitLine(
        QStringLiteral("(?:KovraScreenMixin: received|LanReceiveController: LAN received) %1 at (.+?)"
                       "(?: exported=\\w+)?$")
            .arg(QRegularExpression::escape(name)),
        from, timeoutMs);
    return line ? line->captured(1) : QString();
}

}  // namespace kovra::e2e
