// The program as users start it, on an X server of the run's own inside a
// namespace of the run's own, with the cloud stand-in on that namespace's
// loopback and a session bus of the test's own on which the test plays the
// desktop's tray host: the window comes up, a second launch hands its file
// over, the device registers, publishes its prekey and holds its events
// socket, an incoming transfer is queued, closing hides the window and the
// tray menu's Quit ends the program with 0.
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

#include "emulator_process.h"
#include "private_session_bus.h"
#include "run_task.h"

using kovra::Json;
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
    for (const char* folder : {"runtime", "profile", "config", "data", "files"}) {
        ASSERT_TRUE(dir.mkpath(QString::fromLatin1(folder)));
    }
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        QFile prefs(dir.filePath(QStringLiteral("profile/preferences.json")));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write(R"({"minimize_to_tray":true})");
        QFile file(dir.filePath(QStringLiteral("files/a.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("abc");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    env.insert(QStringLiteral("HOME"), root.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("KOVRA_PROFILE_DIR"), dir.filePath(QStringLiteral("profile")));
    env.insert(QStringLiteral("KOVRA_CLOUD_ENDPOINT"), emulator.endpoint());
    env.insert(QStringLiteral("KOVRA_LOG_STDERR"), QStringLiteral("1"));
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

}  // namespace

#include "test_program_e2e.moc"
