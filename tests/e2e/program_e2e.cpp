/*
 * Drives the real program from outside, as a user and a desktop would. Program starts it, gathers
 * its stderr into `output`, and sends test control commands to its stdin; the answers come back as
 * log lines in that same `output`, so asking means writing a line and then searching the text that
 * follows. XWindow works beside this on its own X connection, finding the window by process id and
 * sending it keys, close requests and picture requests. settledShot() joins the two, and
 * programHome() prepares the folders and environment for a run.
 */
#include "program_e2e.h"

#include <gtest/gtest.h>

#include <QFile>
#include <cstdlib>
#include <cstring>

#include "e2e_files.h"
#include "run_task.h"

#ifndef KOVRA_PROGRAM_PATH
#error "KOVRA_PROGRAM_PATH must name the program"
#endif
#ifndef KOVRA_ARTIFACT_DIR
#error "KOVRA_ARTIFACT_DIR must name the folder for screenshots"
#endif

using kovra::test::waitUntil;

namespace kovra::e2e {

XWindow::XWindow() {
    _connection = xcb_connect(nullptr, nullptr);
    // xcb_connect() returns a connection object even on failure, so the error has to be asked for.
    // Returning here leaves _root at 0, which is what connected() tests, and the destructor can
    // still disconnect.
    if (xcb_connection_has_error(_connection) != 0) {
        return;
    }
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    _pidAtom = atom("_NET_WM_PID");
}

XWindow::~XWindow() {
    xcb_disconnect(_connection);
}

// The 0 lets the server create the atom if no client has named it yet. A failed request gives 0,
// which X reserves for "no atom".
xcb_atom_t XWindow::atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    free(reply);
    return a;
}

// Looks at the direct children of the root window, so it relies on the program's window not being
// placed inside a window manager's frame. The other window methods work on the _window and _size
// stored here, so call this first, and again after a resize.
bool XWindow::find(qint64 pid) {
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
        // One 32-bit unit was asked for, so a window that carries a process id gives exactly 4
        // bytes; one without the property gives 0 and is passed over before the value is read.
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

bool XWindow::viewable() {
    auto* attributes = xcb_get_window_attributes_reply(
        _connection, xcb_get_window_attributes(_connection, _window), nullptr);
    const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    return mapped;
}

bool XWindow::hasIcon() {
    auto* property = xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, _window, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    const bool present = property && xcb_get_property_value_length(property) > 0;
    free(property);
    return present;
}

// The area asked for is the size seen by the last find(). The server refuses a picture of a window
// that is not viewable, which comes back as a null image.
QImage XWindow::grab() {
    auto* image = xcb_get_image_reply(_connection,
                                      xcb_get_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, _window, 0, 0,
                                                    uint16_t(_size.width()), uint16_t(_size.height()), ~0u),
                                      nullptr);
    if (image == nullptr) {
        return {};
    }
    // This QImage only borrows the reply's memory, so copy() must run before the reply is freed. A
    // row is taken as width * 4 bytes, for example 3200 for 800 pixels, which needs a screen with
    // 32 bits per pixel.
    const QImage copy = QImage(xcb_get_image_data(image), _size.width(), _size.height(), _size.width() * 4,
                               QImage::Format_RGB32)
                            .copy();
    free(image);
    return copy;
}

// Events carry key codes, not keysyms, so the server's keyboard table is searched backwards for
// the key. The result tells whether such a key exists, not whether the program reacted to it.
bool XWindow::type(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(_connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        _connection, xcb_get_keyboard_mapping(_connection, setup->min_keycode, uint8_t(count)), nullptr);
    if (map == nullptr) {
        return false;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t code = 0;
    for (int i = 0; i < count && code == 0; ++i) {
        // Each key has a row of keysyms_per_keycode entries, and only its first, the one without
        // modifiers, is compared. With 7 entries a row and a lowest code of 8, entry 196 is row
        // 28, which gives key code 36.
        code = syms[i * map->keysyms_per_keycode] == keysym ? xcb_keycode_t(setup->min_keycode + i) : 0;
    }
    free(map);
    for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
        xcb_key_press_event_t event{};
        event.response_type = type;
        event.detail = code;
        event.root = _root;
        event.event = _window;
        event.same_screen = 1;
        xcb_send_event(_connection, 0, _window,
                       type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char*>(&event));
    }
    // xcb gathers requests in a buffer; without the flush both events could stay there until some
    // later request needs a reply.
    xcb_flush(_connection);
    return code != 0;
}

void XWindow::askToClose() {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = _window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server hands the event to the client that created the window,
    // whatever events that client has selected.
    xcb_send_event(_connection, 0, _window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(_connection);
}

void XWindow::raise() {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(_connection, _window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(_connection);
}

// Reads from left to right in one pass, so an escaped backslash followed by n stays a backslash
// and an n; replacing one kind of escape after another would turn it into a line break. A lone
// backslash at the end is kept.
QString unescapedAnswer(const QString& answer) {
    QString out;
    out.reserve(answer.size());
    for (qsizetype i = 0; i < answer.size(); ++i) {
        const QChar c = answer[i];
        const QChar next = i + 1 < answer.size() ? answer[i + 1] : QChar();
        if (c != QLatin1Char('\\') || next.isNull()) {
            out += c;
        } else if (next == QLatin1Char('n')) {
            out += QLatin1Char('\n');
            ++i;
        } else if (next == QLatin1Char('r')) {
            out += QLatin1Char('\r');
            ++i;
        } else if (next == QLatin1Char('u') && i + 5 < answer.size()) {
            out += QChar(char16_t(answer.mid(i + 2, 4).toUShort(nullptr, 16)));
            i += 5;
        } else {
            out += next;
            ++i;
        }
    }
    return out;
}

QProcessEnvironment programHome(const QDir& dir, const QString& busAddress, const QString& endpoint) {
    for (const char* folder : {"runtime", "profile", "config", "data", "files"}) {
        EXPECT_TRUE(dir.mkpath(QString::fromLatin1(folder)));
    }
    // The XDG rules ask for a runtime folder that only its owner can use.
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile prefs(dir.filePath(QStringLiteral("profile/preferences.json")));
    EXPECT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"minimize_to_tray":true})");
    // Starts from the test's own environment so that values such as DISPLAY carry over, then
    // points each folder the program might share with the user's session into `dir`.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // XWindow can only find the window if the program shows it through X.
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

Program::Program(const QStringList& arguments, const QProcessEnvironment& env, const QString& folder)
    : Program(QStringLiteral(KOVRA_PROGRAM_PATH), arguments, env, folder) {}

Program::Program(const QString& programPath, const QStringList& arguments, const QProcessEnvironment& env,
                 const QString& folder) {
    // Only whole lines reach `output`: a pattern must never match, or capture,
    // the first half of a line (an id cut short), nor half of a UTF-8 sequence.
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] {
        _partial += process.readAllStandardError();
        // "ab\ncd" gives 3, so "ab\n" moves to `output` and "cd" stays behind. Without a newline
        // lastIndexOf() gives -1, the sum is 0 and nothing moves.
        const qsizetype end = _partial.lastIndexOf('\n') + 1;
        if (end > 0) {
            output += QString::fromUtf8(_partial.left(end));
            _partial.remove(0, end);
        }
    });
    // A last line may end without a newline, and no more output will complete it, so the rest is
    // taken as it is once the process has ended.
    QObject::connect(&process, &QProcess::finished, [this] {
        output += QString::fromUtf8(_partial + process.readAllStandardError());
        _partial.clear();
    });
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(programPath, arguments);
    timer.start();
}

Program::~Program() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    // The process outlives the members the handlers write to.
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
}

// `from` is an offset into the whole of `output`, and the offsets in the match count from its
// start too, so capturedEnd() of one match can serve as `from` for the next. With the multiline
// option ^ and $ match at each line. The wait ends early when the program does, after one more
// look at the text.
std::optional<QRegularExpressionMatch> Program::waitLine(const QString& pattern, qsizetype from,
                                                         int timeoutMs) {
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

void Program::command(const QStringList& fields) {
    process.write(kovra::test::tabbed(fields).toUtf8() + '\n');
    process.waitForBytesWritten(1000);
}

// `pattern` is put right behind the prefix, so alternatives need brackets: in "a|b" the b would
// match anywhere, without the prefix.
std::optional<QRegularExpressionMatch> Program::ask(const QStringList& fields, const QString& pattern,
                                                    int timeoutMs) {
    // Taken before the command goes out, so that an equal answer to an earlier question is not
    // mistaken for this one, and a quick answer is not missed.
    const qsizetype from = output.size();
    command(fields);
    return waitLine(QStringLiteral("^.*TestControl: ") + pattern, from, timeoutMs);
}

// The control answers "no <name>" or "<name>=<text>". Group 2 takes part only in the second form,
// so its start tells an item with an empty text, which gives an empty string, from an item that is
// not there.
std::optional<QString> Program::shownText(const QString& objectName) {
    const QString name = QRegularExpression::escape(objectName);
    const auto answer =
        ask({QStringLiteral("text"), objectName}, QStringLiteral("(no %1|%1=(.*))$").arg(name));
    if (!answer || answer->capturedStart(2) < 0) {
        return std::nullopt;
    }
    return unescapedAnswer(answer->captured(2));
}

bool Program::_poll(const std::function<bool()>& done, int timeoutMs) {
    constexpr qint64 kPollMs = 15;
    QElapsedTimer sinceAsked;
    return waitUntil(
        [&] {
            if (sinceAsked.isValid() && sinceAsked.elapsed() < kPollMs) {
                return false;
            }
            // Counted from the start of the question, not from its answer: if an answer takes 20
            // ms, the next question may follow at once. The timer is invalid before the first
            // round, so that one asks without waiting.
            sinceAsked.start();
            return done();
        },
        timeoutMs);
}

QString Program::dialogText(const QString& objectName) {
    std::optional<QString> shown;
    _poll([&] { return (shown = shownText(objectName)).has_value(); }, 10000);
    return shown.value_or(QString());
}

QString Program::waitText(const QString& objectName, const QRegularExpression& wanted, int timeoutMs) {
    QString last;
    _poll(
        [&] {
            // The placeholder lets a failed test report tell an item that never appeared from one
            // with the wrong text.
            last = shownText(objectName).value_or(QStringLiteral("<not shown>"));
            return wanted.match(last).hasMatch();
        },
        timeoutMs);
    return last;
}

bool Program::waitShown(const QString& objectName, int timeoutMs) {
    return _poll([&] { return shownText(objectName).has_value(); }, timeoutMs);
}

bool Program::waitGone(const QString& objectName) {
    return _poll([&] { return !shownText(objectName); }, 10000);
}

// An item that is missing or disabled is asked for again for up to ten seconds. Polling stops at
// the first "pressed", so a press that was confirmed is not repeated.
bool Program::press(const QString& objectName) {
    return _poll(
        [&] {
            const auto answer =
                ask({QStringLiteral("press"), objectName},
                    QStringLiteral("(no|disabled|pressed) %1$").arg(QRegularExpression::escape(objectName)));
            return answer && answer->captured(1) == QLatin1String("pressed");
        },
        10000);
}

// Takes pictures until two in a row agree below the top 56 rows and `also`, if given, accepts the
// newer one. For an 800 by 600 window rows 56 to 599 are compared, but `also` and the saved file
// get the whole picture. If it never settles, the test is marked as failed and the last picture is
// still saved, to show what was on screen.
QImage Program::settledShot(const QString& artifact, const std::function<bool(const QImage&)>& also) {
    XWindow x;
    EXPECT_TRUE(x.connected());
    // find() has to come first, as it sets the window that viewable() asks about. Both are
    // repeated because the window appears some time after the process starts.
    EXPECT_TRUE(waitUntil([&] { return x.find(process.processId()) && x.viewable(); }, 10000));
    x.raise();
    QImage shot;
    QElapsedTimer sinceShot;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Two pictures taken back to back could agree in the middle of an animation, so at
            // least 100 ms must pass between them.
            if (sinceShot.isValid() && sinceShot.elapsed() < 100) {
                return false;
            }
            const QImage previous = shot;
            shot = x.grab();
            sinceShot.start();
            const QRect body(0, 56, shot.width(), shot.height() - 56);
            return !shot.isNull() && !previous.isNull() && shot.copy(body) == previous.copy(body) &&
                   (!also || also(shot));
        },
        5000));
    const QString artifacts = QStringLiteral(KOVRA_ARTIFACT_DIR);
    QDir().mkpath(artifacts);
    EXPECT_TRUE(shot.save(QDir(artifacts).filePath(artifact)));
    return shot;
}

}  // namespace kovra::e2e
