// The program as users start it, on an X server of the run's own inside a
// namespace of the run's own, with the cloud stand-in on that namespace's
// loopback and a session bus of the test's own on which the test plays the
// desktop's tray host: the window comes up, a second launch hands its file
// over, the device registers, publishes its prekey and holds its events
// socket, an incoming transfer is queued, closing hides the window and the
// tray menu's Quit ends the program with 0. Then the program receives from
// a headless node in the other namespace: asked, accepted, declined, a
// favourite's batch taken without asking, and the tray's card of a batch
// followed to its end and dismissed, or cancelled from it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "desktop_tray.h"
#include "e2e_files.h"
#include "emulator_process.h"
#include "node_process.h"
#include "private_session_bus.h"
#include "program_e2e.h"
#include "run_task.h"

using kovra::Json;
using kovra::e2e::Program;
using kovra::e2e::programHome;
using kovra::e2e::XWindow;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

TEST(ProgramE2e, StartsShowsHandsOverRegistersQueuesHidesAndQuitsFromTheTray) {
    if (qEnvironmentVariableIsEmpty("KOVRA_NETNS_A") || qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs a namespace of its own (root) and an X server (xvfb-run)";
    }
    kovra::test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    kovra::e2e::TrayHost tray(bus);
    ASSERT_TRUE(tray.isUp());

    kovra::e2e::EmulatorProcess emulator(QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH));
    ASSERT_TRUE(emulator.isListening()) << emulator.output().toStdString();

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir dir(root.path());
    const QProcessEnvironment env = programHome(dir, bus.address(), emulator.endpoint());
    {
        QFile file(dir.filePath(QStringLiteral("files/a.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("abc");
    }
    const QString files = dir.filePath(QStringLiteral("files"));

    // The root view in a shown window.
    Program first({}, env, files);
    XWindow x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(waitUntil([&] { return x.find(first.process.processId()) && x.viewable(); }, 10000))
        << first.output.toStdString();
    std::printf("window shown %lld ms after the start\n", first.timer.elapsed());
    EXPECT_EQ(x.size(), QSize(450, 500));
    EXPECT_TRUE(x.hasIcon());

    // Registered, prekey published (2 s after the registration), events socket held.
    const auto device = [&]() -> Json {
        const Json list = emulator.controlOk("GET", "/_emu/devices");
        return list.is_array() && list.size() == 1 ? list[0] : Json();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return first.logged(
                QStringLiteral("AppStartupCoordinator: cloud events connected after startup"));
        },
        15000))
        << first.output.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !device().is_null() && !device()["prekey"].is_null(); }, 10000));
    EXPECT_EQ(device()["registered"], true);
    EXPECT_EQ(device()["openSockets"], 1);
    const std::string deviceId = device()["id"].get<std::string>();

    // The window once its first frames are drawn: a Material page, not one flat colour.
    QImage shot;
    const auto colours = [&] {
        QSet<QRgb> seen;
        for (int y = 0; y < shot.height(); y += 4) {
            for (int px = 0; px < shot.width(); px += 4) {
                seen.insert(shot.pixel(px, y));
            }
        }
        return seen.size();
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            shot = x.grab();
            return !shot.isNull() && colours() >= 3;
        },
        10000));
    const QString artifacts = QStringLiteral(KOVRA_ARTIFACT_DIR);
    QDir().mkpath(artifacts);
    EXPECT_TRUE(shot.save(QDir(artifacts).filePath(QStringLiteral("program_window.png"))));

    // A second launch with a file hands it over and exits.
    Program second({QStringLiteral("a.txt")}, env, files);
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] {
        return first.logged(QStringLiteral("AppStartupCoordinator: received 1 shared file(s): a.txt"));
    })) << first.output.toStdString();

    // An incoming transfer event is queued for the screens.
    const Json pushed = emulator.controlOk(
        "POST", QByteArray("/_emu/devices/") + QByteArray::fromStdString(deviceId) + "/frames",
        Json{{"text", R"({"type":"transfer.created","transferId":"t-e2e","senderId":"kovra-s",)"
                      R"("senderName":"Alice","fileCount":1,"totalBytes":3,"expiresAt":1})"}});
    EXPECT_EQ(pushed["sockets"], 1);
    EXPECT_TRUE(waitUntil([&] {
        return first.logged(QStringLiteral("AppStartupCoordinator: queued cloud transfer t-e2e from Alice"));
    }));

    // Tray on: closing hides the window and the program stays.
    const QString item = tray.itemOf(first.process.processId());
    ASSERT_FALSE(item.isEmpty()) << "no tray icon registered";
    x.askToClose();
    ASSERT_TRUE(waitUntil([&] { return !x.viewable(); }));
    EXPECT_EQ(first.process.state(), QProcess::Running);

    // Quit from the tray's menu, as the desktop's tray host sends it.
    const QMap<int, QString> labels = tray.menuLabels(item);
    ASSERT_TRUE(tray.click(item, QStringLiteral("Quit")))
        << QStringList(labels.values()).join(QStringLiteral(", ")).toStdString();
    ASSERT_TRUE(first.process.waitForFinished(10000));
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0) << first.output.toStdString();
}

// The program in namespace a receiving from a headless node in namespace b.
// The accept dialog is answered through the program's test control
// (KOVRA_TEST_CONTROL=stdin, which exists only in a namespace of its own):
// it reads what the dialog's items show and emits the buttons' clicked
// signal, so the view's own handlers give the answer.
class ProgramReceiveE2e : public ::testing::Test {
protected:
    void SetUp() override {
        _netns = kovra::e2e::netnsFromEnvironment();
        const auto& netns = _netns;
        if (!netns || qEnvironmentVariableIsEmpty("DISPLAY")) {
            GTEST_SKIP() << "needs namespaces of its own (root) and an X server (xvfb-run)";
        }
        ASSERT_TRUE(_bus.isRunning());
        ASSERT_TRUE(_emulator.isListening()) << _emulator.output().toStdString();
        ASSERT_TRUE(_root.isValid());
        _dir = QDir(_root.path());
        _env = programHome(_dir, _bus.address(), _emulator.endpoint());
        _env.insert(QStringLiteral("KOVRA_TEST_CONTROL"), QStringLiteral("stdin"));
        startProgram();
        _node = std::make_unique<kovra::e2e::NodeProcess>(netns->b, _dir.filePath(QStringLiteral("node")),
                                                          QStringLiteral("Beta"));
        ASSERT_FALSE(_node->deviceId().isEmpty()) << _node->dump().toStdString();
        const auto seen = _node->waitFor(
            QStringLiteral("^discovered id=(\\S+) address=%1 port=\\d+ name=\"(.*)\"$").arg(netns->addrA),
            10000);
        ASSERT_TRUE(seen) << _node->dump().toStdString();
        _programId = seen->captured(1);
        _programName = seen->captured(2);
    }

    void startProgram() {
        _program = std::make_unique<Program>(QStringList{}, _env, _dir.filePath(QStringLiteral("files")));
        ASSERT_TRUE(_program->waitLine(QStringLiteral("TestControl: listening on stdin"), 0))
            << _program->output.toStdString();
    }

    // The node sends `path`, the program's accept dialog is answered with
    // Accept; the tray job's id, or none.
    QString sendAndAccept(const QString& path) {
        _node->command(send({path}).join(QLatin1Char('\t')));
        if (_program->dialogText(QStringLiteral("acceptSender")) != QLatin1String("Beta") ||
            !_program->press(QStringLiteral("acceptButton"))) {
            return {};
        }
        return trayJobId();
    }

    void TearDown() override {
        if (_shaped) {
            kovra::e2e::unshapeLink(_netns->b, _netns->devB);
        }
    }

    // Slows what the node sends, so that a transfer lasts long enough to
    // watch and act in.
    void shape(const QString& rate) {
        ASSERT_TRUE(kovra::e2e::shapeLink(_netns->b, _netns->devB, rate));
        _shaped = true;
    }

    // The id of the sender's tray job, once there is one.
    QString trayJobId() {
        QString id;
        waitUntil(
            [&] {
                const qsizetype from = _program->output.size();
                _program->command({QStringLiteral("jobs")});
                if (!_program->waitLine(QStringLiteral("TestControl: jobs end"), from, 2000)) {
                    return false;
                }
                const auto job =
                    QRegularExpression(QStringLiteral("TestControl: job (lan-receive-\\d+) title=Beta "))
                        .match(_program->output, from);
                id = job.hasMatch() ? job.captured(1) : QString();
                return !id.isEmpty();
            },
            10000);
        return id;
    }

    // The line of the sender's tray job once it has that phase.
    bool trayJobEnds(const QString& phase) {
        const QString pattern =
            QStringLiteral("TestControl: job lan-receive-\\d+ title=Beta phase=TransferPhase\\.%1$")
                .arg(phase);
        return waitUntil(
            [&] {
                const qsizetype from = _program->output.size();
                _program->command({QStringLiteral("jobs")});
                if (!_program->waitLine(QStringLiteral("TestControl: jobs end"), from, 2000)) {
                    return false;
                }
                return QRegularExpression(pattern, QRegularExpression::MultilineOption)
                    .match(_program->output, from)
                    .hasMatch();
            },
            10000);
    }

    // Where the program stored a file of the batch, from its log.
    QString storedPath(const QString& name, qsizetype from) {
        const auto line =
            _program->waitLine(QStringLiteral("LanReceiveController: LAN received %1 at (.+) exported=\\w+$")
                                   .arg(QRegularExpression::escape(name)),
                               from);
        return line ? line->captured(1) : QString();
    }

    QStringList send(const QStringList& paths) {
        return QStringList{QStringLiteral("send"), _programId} + paths;
    }

    kovra::test::PrivateSessionBus _bus;
    kovra::e2e::EmulatorProcess _emulator{QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH)};
    QTemporaryDir _root;
    QDir _dir;
    QProcessEnvironment _env;
    std::unique_ptr<Program> _program;
    std::unique_ptr<kovra::e2e::NodeProcess> _node;
    QString _programId, _programName;
    std::optional<kovra::e2e::NetnsPair> _netns;
    bool _shaped = false;
};

TEST_F(ProgramReceiveE2e, AsksAcceptsDeclinesAndTakesAFavouritesBatchWithoutAsking) {
    const QDir files(_dir.filePath(QStringLiteral("files")));
    const QStringList names = {QStringLiteral("Grüße – report.pdf"), QStringLiteral("notes.txt")};
    const QStringList paths = {makeFile(files, names[0], 150'000), makeFile(files, names[1], 10)};

    // Asked: the dialog names the sender and what it sends.
    qsizetype from = _program->output.size();
    _node->command(send(paths).join(QLatin1Char('\t')));
    ASSERT_TRUE(
        _program->waitLine(QStringLiteral("LanReceiveController: LAN accept request from Beta \\("), from))
        << _program->output.toStdString();
    EXPECT_EQ(_program->dialogText(QStringLiteral("acceptSender")), QStringLiteral("Beta"))
        << _program->output.toStdString();
    // The sender's "2 files" in the catalogue's words (the test control
    // reports it without the marks that isolate the size).
    EXPECT_EQ(_program->dialogText(QStringLiteral("acceptSummary")), QStringLiteral("2 files (146.5 KB)"));

    // The window with the dialog once it has faded in: the page behind it
    // dimmed and the picture below the app bar (whose cover drifts)
    // unchanged for a tenth of a second.
    _program->settledShot(QStringLiteral("program_accept_dialog.png"),
                          [](const QImage& shot) { return qGray(shot.pixel(4, shot.height() - 4)) < 200; });
    XWindow x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(waitUntil([&] { return x.find(_program->process.processId()) && x.viewable(); }, 10000));

    // Decline has the focus, as anyone nearby can open the dialog; accepted
    // by a deliberate Tab to Accept and Return: stored byte for byte, the
    // tray job ends done.
    constexpr uint32_t kReturn = 0xff0d;
    constexpr uint32_t kTab = 0xff09;
    from = _program->output.size();
    ASSERT_TRUE(x.type(kTab));
    ASSERT_TRUE(x.type(kReturn));
    ASSERT_TRUE(_node->waitFor(QStringLiteral("^send-done send=1 "), 15000)) << _node->dump().toStdString();
    for (int i = 0; i < names.size(); ++i) {
        const QString stored = storedPath(names[i], from);
        ASSERT_FALSE(stored.isEmpty()) << _program->output.toStdString();
        EXPECT_EQ(fileHash(stored), fileHash(paths[i])) << stored.toStdString();
    }
    EXPECT_TRUE(trayJobEnds(QStringLiteral("done"))) << _program->output.toStdString();

    // Declined: the sender hears it, nothing is stored.
    const QString refused = makeFile(files, QStringLiteral("refused.txt"), 1000);
    from = _program->output.size();
    _node->command(send({refused}).join(QLatin1Char('\t')));
    ASSERT_EQ(_program->dialogText(QStringLiteral("acceptSender")), QStringLiteral("Beta"))
        << _program->output.toStdString();
    // A Return meant for something else declines.
    ASSERT_TRUE(x.type(kReturn));
    const auto failed = _node->waitFor(QStringLiteral("^send-failed send=2 .*error=\"(.*)\"$"), 10000);
    ASSERT_TRUE(failed) << _node->dump().toStdString();
    EXPECT_EQ(failed->captured(1), _programName + QStringLiteral(" declined the transfer request (403)"));
    EXPECT_FALSE(_program->output.mid(from).contains(QStringLiteral("LAN received refused.txt")));

    // A favourite whose identity key signed the request: stored, never asked.
    _node->command(QStringLiteral("cloud-identity"));
    const auto identity = _node->waitFor(QStringLiteral("^cloud-identity id=(\\S+) identity=(\\S+)$"), 5000);
    ASSERT_TRUE(identity) << _node->dump().toStdString();
    from = _program->output.size();
    _program->command({QStringLiteral("favourite-add"), identity->captured(1), identity->captured(2),
                       QStringLiteral("Beta")});
    ASSERT_TRUE(
        _program->waitLine(QStringLiteral("TestControl: favourite added ") + identity->captured(1), from))
        << _program->output.toStdString();
    const QString trusted = makeFile(files, QStringLiteral("trusted.bin"), 70'000);
    from = _program->output.size();
    _node->command(send({trusted}).join(QLatin1Char('\t')));
    // Nobody answers a dialog here: the send can only end if none was shown.
    ASSERT_TRUE(_node->waitFor(QStringLiteral("^send-done send=3 "), 15000)) << _node->dump().toStdString();
    const QString stored = storedPath(QStringLiteral("trusted.bin"), from);
    ASSERT_FALSE(stored.isEmpty()) << _program->output.toStdString();
    EXPECT_EQ(fileHash(stored), fileHash(trusted));
    _program->command({QStringLiteral("text"), QStringLiteral("acceptSender")});
    EXPECT_TRUE(_program->waitLine(QStringLiteral("TestControl: no acceptSender$"), from));
}

// A batch's card from the accept on: who from, how far with the sizes while
// it runs, then Complete with the total and how long it took; dismissed, the
// card and with it the tray are gone.
TEST_F(ProgramReceiveE2e, AReceivedBatchsCardShowsItsProgressThenCompleteAndIsDismissed) {
    const QDir files(_dir.filePath(QStringLiteral("files")));
    const QString path = makeFile(files, QStringLiteral("video.mp4"), 16 * 1024 * 1024);
    // About four seconds on the wire, so the card is seen while it runs.
    shape(QStringLiteral("32mbit"));
    const qsizetype from = _program->output.size();
    const QString id = sendAndAccept(path);
    ASSERT_FALSE(id.isEmpty()) << _program->output.toStdString();
    EXPECT_EQ(_program->dialogText(QStringLiteral("trayTitle:") + id), QStringLiteral("Receiving from Beta"));

    // Part of the way: a share strictly between none and all, with the sizes.
    const QRegularExpression partWay(QStringLiteral("^0/1 files  [1-9]\\d?%  \\d+\\.\\d [KM]B / 16\\.0 MB$"));
    const QString running = _program->waitText(QStringLiteral("trayProgressText:") + id, partWay);
    EXPECT_TRUE(partWay.match(running).hasMatch()) << running.toStdString();

    ASSERT_TRUE(_node->waitFor(QStringLiteral("^send-done send=1 "), 30000)) << _node->dump().toStdString();
    const QString stored = storedPath(QStringLiteral("video.mp4"), from);
    ASSERT_FALSE(stored.isEmpty()) << _program->output.toStdString();
    EXPECT_EQ(fileHash(stored), fileHash(path));
    EXPECT_EQ(_program->waitText(QStringLiteral("traySummary:") + id,
                                 QRegularExpression(QStringLiteral("^Complete$"))),
              QStringLiteral("Complete"));
    EXPECT_EQ(_program->dialogText(QStringLiteral("trayProgressText:") + id),
              QStringLiteral("1/1 files  16.0 MB"));
    // Seconds, as long as four seconds and more are written.
    const QString took = _program->dialogText(QStringLiteral("trayDuration:") + id);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+(\\.\\d)?s$")).match(took).hasMatch())
        << took.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+(\\.\\d)? Mbps$"))
                    .match(_program->dialogText(QStringLiteral("trayThroughput:") + id))
                    .hasMatch());
    _program->settledShot(QStringLiteral("program_tray_card_complete.png"));

    ASSERT_TRUE(_program->press(QStringLiteral("trayDismiss:") + id)) << _program->output.toStdString();
    EXPECT_TRUE(_program->waitGone(QStringLiteral("trayCard:") + id));
    EXPECT_TRUE(_program->waitGone(QStringLiteral("transferTray")));
}

// Cancelled from its card while the file is on its way: the card says so,
// nothing of the file is left on either side, and the sender's send fails.
TEST_F(ProgramReceiveE2e, CancelFromTheCardLeavesNoFileAndFailsTheSend) {
    const QDir files(_dir.filePath(QStringLiteral("files")));
    const QString path = makeFile(files, QStringLiteral("large.bin"), 32 * 1024 * 1024);
    // Some thirty seconds on the wire: long past the cancel.
    shape(QStringLiteral("8mbit"));
    const QString id = sendAndAccept(path);
    ASSERT_FALSE(id.isEmpty()) << _program->output.toStdString();
    // Bytes have arrived, so a part file exists to be thrown away.
    const QString running =
        _program->waitText(QStringLiteral("trayProgressText:") + id,
                           QRegularExpression(QStringLiteral("^0/1 files  \\d+%  [1-9]")));
    ASSERT_TRUE(running.startsWith(QStringLiteral("0/1 files"))) << running.toStdString();

    const qsizetype from = _program->output.size();
    ASSERT_TRUE(_program->press(QStringLiteral("trayCancel:") + id)) << _program->output.toStdString();
    EXPECT_EQ(_program->waitText(QStringLiteral("traySummary:") + id,
                                 QRegularExpression(QStringLiteral("^Cancelled$"))),
              QStringLiteral("Cancelled"));
    const auto failed = _node->waitFor(QStringLiteral("^send-failed send=1 .*error=\"(.+)\"$"), 15000);
    ASSERT_TRUE(failed) << _node->dump().toStdString();
    EXPECT_EQ(failed->captured(1), QStringLiteral("LAN v2 upload failed (500)"));
    ASSERT_TRUE(
        _program->waitLine(QStringLiteral("LanServer: /upload failed name=large\\.bin after [1-9]\\d* bytes: "
                                          "LAN receive cancelled by receiver$"),
                           from))
        << _program->output.toStdString();

    // Neither the file under its own name nor a hidden part of it, anywhere
    // in the program's or the node's home but where it was sent from.
    QStringList left;
    for (QDirIterator it(_dir.path(), QDir::Files | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString found = it.next();
        const QString name = it.fileName();
        if (found != path && (name == QLatin1String("large.bin") || name.endsWith(QLatin1String(".part")))) {
            left.append(found);
        }
    }
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
    // The card keeps saying so: a late failure of the upload does not overwrite it.
    EXPECT_EQ(_program->dialogText(QStringLiteral("traySummary:") + id), QStringLiteral("Cancelled"));
    _program->settledShot(QStringLiteral("program_tray_card_cancelled.png"));
}

// The frame as a user goes through it, through the test control: the first
// route is Home, the menu replaces it by Devices and back, and every
// placeholder route opens.
TEST_F(ProgramReceiveE2e, TheMenuReplacesHomeAndEveryPlaceholderRouteOpens) {
    EXPECT_EQ(_program->dialogText(QStringLiteral("frameTitle")), QStringLiteral("Home"))
        << _program->output.toStdString();
    ASSERT_TRUE(_program->press(QStringLiteral("menuButton")));
    ASSERT_TRUE(_program->press(QStringLiteral("menuItem:/devices"))) << _program->output.toStdString();
    EXPECT_EQ(_program->dialogText(QStringLiteral("frameTitle")), QStringLiteral("Devices"));
    ASSERT_TRUE(_program->press(QStringLiteral("menuButton")));
    ASSERT_TRUE(_program->press(QStringLiteral("menuItem:/home")));
    EXPECT_EQ(_program->dialogText(QStringLiteral("frameTitle")), QStringLiteral("Home"));

    for (const auto& [route, title] : {std::pair{"/family", "Family"}, std::pair{"/history", "History"},
                                       std::pair{"/influencer", "Influencer"}}) {
        SCOPED_TRACE(route);
        const qsizetype from = _program->output.size();
        _program->command({QStringLiteral("route"), QString::fromLatin1(route)});
        ASSERT_TRUE(_program->waitLine(QStringLiteral("TestControl: route ") + QLatin1String(route), from));
        EXPECT_EQ(_program->dialogText(QStringLiteral("placeholderHeading")), QString::fromLatin1(title));
        EXPECT_EQ(_program->dialogText(QStringLiteral("placeholderComingSoon")),
                  QStringLiteral("Coming soon"));
    }
    // Once the pages' transitions have ended, so one placeholder shows.
    _program->settledShot(QStringLiteral("program_placeholder.png"));
}

TEST_F(ProgramReceiveE2e, TheLogPanelShowsTheRingAndPauseEmptiesIt) {
    qsizetype from = _program->output.size();
    _program->command({QStringLiteral("log-panel")});
    ASSERT_TRUE(_program->waitLine(QStringLiteral("TestControl: log panel open$"), from))
        << _program->output.toStdString();
    // Its first line is the ring's oldest, with its time stamp.
    const QString first = _program->dialogText(QStringLiteral("logPanelText"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d : "))
                    .match(first)
                    .hasMatch())
        << first.toStdString();

    // Paused, the ring keeps nothing, not even this control's answers; once
    // resumed the panel reads the emptied ring.
    from = _program->output.size();
    _program->command({QStringLiteral("press"), QStringLiteral("logPanelPause")});
    _program->command({QStringLiteral("press"), QStringLiteral("logPanelPause")});
    ASSERT_TRUE(_program->waitLine(QStringLiteral("TestControl: pressed logPanelPause$"), from))
        << _program->output.toStdString();
    EXPECT_EQ(_program->dialogText(QStringLiteral("logPanelText")), QStringLiteral("No logs yet."));

    from = _program->output.size();
    _program->command({QStringLiteral("press"), QStringLiteral("logPanelClose")});
    ASSERT_TRUE(_program->waitLine(QStringLiteral("TestControl: pressed logPanelClose$"), from));
    // Gone once its closing has run its course.
    EXPECT_TRUE(waitUntil(
        [&] {
            const qsizetype at = _program->output.size();
            _program->command({QStringLiteral("text"), QStringLiteral("logPanelText")});
            const auto answer = _program->waitLine(
                QStringLiteral("^.*TestControl: (no logPanelText|logPanelText=.*)$"), at, 2000);
            return answer && answer->captured(1) == QLatin1String("no logPanelText");
        },
        10000))
        << _program->output.toStdString();
}

// The window in English, then started again with the language set to
// Arabic: the frame reads right to left from its first page.
TEST_F(ProgramReceiveE2e, StartedAgainInArabicTheWindowReadsRightToLeft) {
    EXPECT_EQ(_program->dialogText(QStringLiteral("frameTitle")), QStringLiteral("Home"));
    _program->settledShot(QStringLiteral("program_window_en.png"));

    _program.reset();
    const QString path = _dir.filePath(QStringLiteral("profile/preferences.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    nlohmann::ordered_json prefs = nlohmann::ordered_json::parse(file.readAll().toStdString());
    file.close();
    prefs["locale"] = "ar";
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(prefs.dump()));
    file.close();

    startProgram();
    EXPECT_EQ(_program->dialogText(QStringLiteral("frameTitle")), QStringLiteral("الرئيسية"))
        << _program->output.toStdString();
    _program->settledShot(QStringLiteral("program_window_ar.png"));
}

}  // namespace
