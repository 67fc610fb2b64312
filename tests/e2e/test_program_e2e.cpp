// The program as users start it, on an X server of the run's own inside a
// namespace of the run's own, with the cloud stand-in on that namespace's
// loopback and a session bus of the test's own on which the test plays the
// desktop's tray host: the window comes up, a second launch hands its file
// over, the device registers, publishes its prekey and holds its events
// socket, an incoming transfer is queued, closing hides the window and the
// tray menu's Quit ends the program with 0. Then the program receives from
// a headless node in the other namespace: asked, accepted, declined, and a
// favourite's batch taken without asking.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "e2e_files.h"
#include "emulator_process.h"
#include "node_process.h"
#include "private_session_bus.h"
#include "run_task.h"

using kovra::Json;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

// The desktop's StatusNotifierWatcher as far as Qt's tray icon asks for it.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return _items; }
    QStringList _items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) { _items.append(service); }
    void RegisterStatusNotifierHost(const QString&) {}
};

// The program's top-level window on the X server, found by its process id.
class XWindow {
public:
    XWindow() {
        _connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(_connection) != 0) {
            return;
        }
        _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
        _pidAtom = atom("_NET_WM_PID");
    }
    ~XWindow() { xcb_disconnect(_connection); }
    bool connected() const { return _root != 0; }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            _connection, xcb_intern_atom(_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : 0;
        free(reply);
        return a;
    }

    // The largest window of that process (Qt keeps a small leader window too).
    bool find(qint64 pid) {
        auto* tree = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, _root), nullptr);
        if (tree == nullptr) {
            return false;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        int bestArea = 0;
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* property = xcb_get_property_reply(
                _connection, xcb_get_property(_connection, 0, children[i], _pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr);
            const bool ours = property && xcb_get_property_value_length(property) == 4 &&
                              *static_cast<uint32_t*>(xcb_get_property_value(property)) == uint32_t(pid);
            free(property);
            auto* geometry =
                xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, children[i]), nullptr);
            if (ours && geometry && geometry->width * geometry->height > bestArea) {
                bestArea = geometry->width * geometry->height;
                _window = children[i];
                _size = QSize(geometry->width, geometry->height);
            }
            free(geometry);
        }
        free(tree);
        return _window != 0;
    }

    bool viewable() {
        auto* attributes = xcb_get_window_attributes_reply(
            _connection, xcb_get_window_attributes(_connection, _window), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        return mapped;
    }

    QSize size() const { return _size; }

    QImage grab() {
        auto* image =
            xcb_get_image_reply(_connection,
                                xcb_get_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, _window, 0, 0,
                                              uint16_t(_size.width()), uint16_t(_size.height()), ~0u),
                                nullptr);
        if (image == nullptr) {
            return {};
        }
        const QImage copy = QImage(xcb_get_image_data(image), _size.width(), _size.height(),
                                   _size.width() * 4, QImage::Format_RGB32)
                                .copy();
        free(image);
        return copy;
    }

    // What the window manager sends for the title bar's close button.
    void askToClose() {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = _window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(_connection, 0, _window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(_connection);
    }

private:
    xcb_connection_t* _connection = nullptr;
    xcb_window_t _root = 0;
    xcb_window_t _window = 0;
    xcb_atom_t _pidAtom = 0;
    QSize _size;
};

// The program's log lines (it copies them to stderr when asked).
class Program {
public:
    Program(const QStringList& arguments, const QProcessEnvironment& env, const QString& folder) {
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { output += QString::fromUtf8(process.readAllStandardError()); });
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder);
        process.start(QStringLiteral(KOVRA_PROGRAM_PATH), arguments);
        timer.start();
    }
    ~Program() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool logged(const QString& text) const { return output.contains(text); }
    // The first log line from `from` on that matches, waiting up to timeoutMs.
    std::optional<QRegularExpressionMatch> waitLine(const QString& pattern, qsizetype from,
                                                    int timeoutMs = 10000) {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        std::optional<QRegularExpressionMatch> found;
        waitUntil(
            [&] {
                QRegularExpressionMatch m = re.match(output, from);
                if (m.hasMatch()) {
                    found = m;
                }
                return found || process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }
    // A line for the test control (fields split by tabs).
    void command(const QStringList& fields) {
        process.write(kovra::test::tabbed(fields).toUtf8() + '\n');
        process.waitForBytesWritten(1000);
    }

    QProcess process;
    QString output;
    QElapsedTimer timer;
};

// The label of each item of a com.canonical.dbusmenu menu, by id.
QMap<int, QString> menuLabels(QDBusConnection& bus, const QString& service, const QString& path) {
    QList<int> ids;
    for (int id = 0; id < 64; ++id) {
        ids.append(id);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetGroupProperties"));
    call << QVariant::fromValue(ids) << QStringList{QStringLiteral("label")};
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    QMap<int, QString> labels;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return labels;
    }
    const QDBusArgument items = reply.arguments().at(0).value<QDBusArgument>();
    items.beginArray();
    while (!items.atEnd()) {
        int id = 0;
        QVariantMap properties;
        items.beginStructure();
        items >> id >> properties;
        items.endStructure();
        labels.insert(id, properties.value(QStringLiteral("label")).toString());
    }
    items.endArray();
    return labels;
}

// A home of the program's own under `dir`: profile (tray on), runtime,
// config and data folders, the files to send in "files".
QProcessEnvironment programHome(const QDir& dir, const QString& busAddress, const QString& endpoint) {
    for (const char* folder : {"runtime", "profile", "config", "data", "files"}) {
        EXPECT_TRUE(dir.mkpath(QString::fromLatin1(folder)));
    }
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile prefs(dir.filePath(QStringLiteral("profile/preferences.json")));
    EXPECT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"minimize_to_tray":true})");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("KOVRA_PROFILE_DIR"), dir.filePath(QStringLiteral("profile")));
    env.insert(QStringLiteral("KOVRA_CLOUD_ENDPOINT"), endpoint);
    env.insert(QStringLiteral("KOVRA_LOG_STDERR"), QStringLiteral("1"));
    return env;
}

TEST(ProgramE2e, StartsShowsHandsOverRegistersQueuesHidesAndQuitsFromTheTray) {
    if (qEnvironmentVariableIsEmpty("KOVRA_NETNS_A") || qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs a namespace of its own (root) and an X server (xvfb-run)";
    }
    kovra::test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection desktop = bus.connect(QStringLiteral("desktop"));
    TrayWatcher watcher;
    ASSERT_TRUE(
        desktop.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(desktop.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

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
    ASSERT_TRUE(waitUntil([&] { return !watcher._items.isEmpty(); }, 10000)) << "no tray icon registered";
    x.askToClose();
    ASSERT_TRUE(waitUntil([&] { return !x.viewable(); }));
    EXPECT_EQ(first.process.state(), QProcess::Running);

    // Quit from the tray's menu, as the desktop's tray host sends it.
    const QString item = watcher._items.first();
    QDBusInterface icon(item, QStringLiteral("/StatusNotifierItem"),
                        QStringLiteral("org.kde.StatusNotifierItem"), desktop);
    const QString menuPath = icon.property("Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    const QMap<int, QString> labels = menuLabels(desktop, item, menuPath);
    const int quitId = labels.key(QStringLiteral("Quit"), -1);
    ASSERT_GE(quitId, 0) << QStringList(labels.values()).join(QStringLiteral(", ")).toStdString();
    QDBusMessage click = QDBusMessage::createMethodCall(
        item, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    click << quitId << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << uint(0);
    desktop.call(click, QDBus::NoBlock);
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
        const auto netns = kovra::e2e::netnsFromEnvironment();
        if (!netns || qEnvironmentVariableIsEmpty("DISPLAY")) {
            GTEST_SKIP() << "needs namespaces of its own (root) and an X server (xvfb-run)";
        }
        ASSERT_TRUE(_bus.isRunning());
        ASSERT_TRUE(_emulator.isListening()) << _emulator.output().toStdString();
        ASSERT_TRUE(_root.isValid());
        _dir = QDir(_root.path());
        QProcessEnvironment env = programHome(_dir, _bus.address(), _emulator.endpoint());
        env.insert(QStringLiteral("KOVRA_TEST_CONTROL"), QStringLiteral("stdin"));
        _program = std::make_unique<Program>(QStringList{}, env, _dir.filePath(QStringLiteral("files")));
        ASSERT_TRUE(_program->waitLine(QStringLiteral("TestControl: listening on stdin"), 0))
            << _program->output.toStdString();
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

    // The text a dialog item shows, once that item is on screen.
    QString dialogText(const QString& objectName) {
        std::optional<QRegularExpressionMatch> shown;
        waitUntil(
            [&] {
                const qsizetype from = _program->output.size();
                _program->command({QStringLiteral("text"), objectName});
                shown = _program->waitLine(QStringLiteral("^.*TestControl: (no %1|%1=(.*))$").arg(objectName),
                                           from, 2000);
                return shown && shown->capturedStart(2) >= 0;
            },
            10000);
        return shown && shown->capturedStart(2) >= 0 ? shown->captured(2) : QString();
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
    std::unique_ptr<Program> _program;
    std::unique_ptr<kovra::e2e::NodeProcess> _node;
    QString _programId, _programName;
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
    EXPECT_EQ(dialogText(QStringLiteral("acceptSender")), QStringLiteral("Beta"))
        << _program->output.toStdString();
    EXPECT_EQ(dialogText(QStringLiteral("acceptSummary")), QStringLiteral("2 files (146.5 KB)"));

    // The window with the dialog once it has faded in: the page behind it
    // dimmed and the picture unchanged for a tenth of a second.
    XWindow x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(waitUntil([&] { return x.find(_program->process.processId()) && x.viewable(); }, 10000));
    QImage shot;
    QElapsedTimer sinceShot;
    const auto dimmed = [&] { return qGray(shot.pixel(4, shot.height() - 4)) < 200; };
    EXPECT_TRUE(waitUntil(
        [&] {
            if (sinceShot.isValid() && sinceShot.elapsed() < 100) {
                return false;
            }
            const QImage previous = shot;
            shot = x.grab();
            sinceShot.start();
            return !shot.isNull() && shot == previous && dimmed();
        },
        5000));
    const QString artifacts = QStringLiteral(KOVRA_ARTIFACT_DIR);
    QDir().mkpath(artifacts);
    EXPECT_TRUE(shot.save(QDir(artifacts).filePath(QStringLiteral("program_accept_dialog.png"))));

    // Accepted: stored byte for byte, the tray job ends done.
    from = _program->output.size();
    _program->command({QStringLiteral("press"), QStringLiteral("acceptButton")});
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
    ASSERT_EQ(dialogText(QStringLiteral("acceptSender")), QStringLiteral("Beta"))
        << _program->output.toStdString();
    _program->command({QStringLiteral("press"), QStringLiteral("declineButton")});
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

}  // namespace

#include "test_program_e2e.moc"
