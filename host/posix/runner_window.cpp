/*
 * Builds the engine and its two channels inside a hidden window, starts the application and shows
 * the window at the first frame. Calls from the application and messages from later launches both
 * go to SharedFilesHost, which answers or calls back through the HostChannelSide methods
 * implemented here. create() has to succeed before anything is sent, because the channels do not
 * exist until then.
 */
#include "posix/runner_window.h"

#include <QTimer>
#include <QVBoxLayout>
#include <QtEndian>

#include "core/window_placement.h"
#include "posix/channel_trace.h"
#include "posix/local_ip.h"
#include "posix/single_instance.h"
#include "posix/title_bar_theme.h"

namespace kovra::host {

namespace {

QVariant toVariant(const std::vector<SharedFileMap>& files) {
    QVariantList list;
    for (const auto& file : files) {
        QVariantMap map;
        map.insert(QStringLiteral("path"), QString::fromStdString(file.path));
        map.insert(QStringLiteral("name"), QString::fromStdString(file.name));
        map.insert(QStringLiteral("size"), qlonglong(file.size));
        map.insert(QStringLiteral("deleteWhenCopied"), file.deleteWhenCopied);
        list.append(map);
    }
    return list;
}

// Text becomes a string and a file list a list of maps; any other value becomes an invalid
// QVariant, which stands for an empty answer.
QVariant toVariant(const HostReply& reply) {
    if (const auto* text = std::get_if<std::string>(&reply.value)) {
        return QString::fromStdString(*text);
    }
    if (const auto* files = std::get_if<std::vector<SharedFileMap>>(&reply.value)) {
        return toVariant(*files);
    }
    return {};
}

// Joins byte pairs, low byte first: 41 00 gives 0x0041. An odd last byte is dropped, so 5 bytes
// give 2 units.
std::vector<char16_t> unitsFromLittleEndian(const QByteArray& payload) {
    std::vector<char16_t> units(payload.size() / 2);
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = char16_t(qFromLittleEndian<quint16>(payload.constData() + 2 * i));
    }
    return units;
}

// A test switch: holds the application's start back so that launches can
// forward to a window whose application is not ready yet.
int applicationStartDelayMs() {
    // Unset or not a number gives 0, which means no delay.
    return qEnvironmentVariableIntValue("KOVRA_TEST_DELAY_APP_START_MS");
}

}  // namespace

// The state receives *this while the window is still being built; the channels are null at that
// point, so channelsReady() is false.
RunnerWindow::RunnerWindow(engine::EngineProject project, std::vector<std::u16string> startupFiles,
                           const FileSystem& fileSystem, engine::ApplicationEntry entry, ChannelTrace* trace)
    : _project(std::move(project)),
      _entry(std::move(entry)),
      _trace(trace),
      _state(std::make_unique<SharedFilesHost>(std::move(startupFiles), fileSystem, *this)) {
    setWindowTitle(QStringLiteral("Kovra"));
    resize(kMainWindowSize.width, kMainWindowSize.height);
    setLayout(new QVBoxLayout);
    layout()->setContentsMargins(0, 0, 0, 0);
}

RunnerWindow::~RunnerWindow() {
    // The channels go before the engine whose messenger they use.
    _sharedFilesChannel.reset();
    _appLinksChannel.reset();
    _engine.reset();
}

bool RunnerWindow::create() {
    if (!_entry) {
        return false;
    }
    _engine = std::make_unique<engine::Engine>(_project, _entry);
    // Installed before the channels and the application start, so the trace has the first messages
    // too.
    if (_trace) {
        _engine->messenger().setTrafficObserver(
            [trace = _trace](const engine::ChannelTraffic& traffic) { trace->record(traffic); });
    }
    _appLinksChannel = std::make_unique<engine::MethodChannel>(QString::fromLatin1(kAppLinksChannel),
                                                               _engine->hostMessenger());
    _sharedFilesChannel = std::make_unique<engine::MethodChannel>(QString::fromLatin1(kSharedFilesChannel),
                                                                  _engine->hostMessenger());
    // The handler is in place before the application can call. It captures reply by reference, so
    // the answer must be given before HandleSharedFilesCall returns.
    _sharedFilesChannel->setMethodCallHandler(engine::MethodChannel::ReplyHandler(
        [this](const engine::MethodCall& call, engine::MethodReply reply) {
            _state->HandleSharedFilesCall(call.method.toStdString(), [&reply](const HostReply& answer) {
                if (answer.kind == HostReply::Kind::notImplemented) {
                    reply.notImplemented();
                } else {
                    reply.success(toVariant(answer));
                }
            });
        }));
    // Connected before the start so that the first frame cannot be missed.
    connect(_engine.get(), &engine::Engine::firstFrame, this, &RunnerWindow::showOnFirstFrame);
    const int delay = applicationStartDelayMs();
    if (delay > 0) {
        // With this as the context, the delayed start is dropped if the window is destroyed first.
        QTimer::singleShot(delay, this, &RunnerWindow::startApplication);
    } else {
        startApplication();
    }
    return true;
}

void RunnerWindow::startApplication() {
    _engine->run(this);
    layout()->addWidget(_engine->view());
}

// show() comes first because windowHandle() is null until the native window exists. The theme is
// made once, however often the signal arrives, and is owned by the window as its Qt parent.
void RunnerWindow::showOnFirstFrame() {
    show();
    if (!_theme) {
        _theme = new TitleBarTheme(windowHandle(), this);
        _theme->start();
    }
    if (_trace) {
        _trace->event(QStringLiteral("shown"));
    }
}

void RunnerWindow::handleForwarded(uint64_t tag, const QByteArray& payload) {
    if (tag == kRaiseWindowTag) {
        bringWindowToFront();
        return;
    }
    const std::vector<char16_t> units = unitsFromLittleEndian(payload);
    // Cleared first so that a bringWindowToFront() call made while the message is handled can be
    // noticed; the window is then not raised a second time below.
    _raisedByDelivery = false;
    _state->handleForwardedMessage(tag, units.data(), units.size() * sizeof(char16_t));
    // The launcher took it: the window comes to the front, ready or not.
    if (!_raisedByDelivery) {
        bringWindowToFront();
    }
}

// Turns true within create(), before the application has started, so true does not mean that the
// application is listening yet.
bool RunnerWindow::channelsReady() const {
    return _sharedFilesChannel && _appLinksChannel;
}

// Uses the channel unchecked: call this, and sendAppLink(), only while channelsReady() is true.
void RunnerWindow::sendSharedFiles(const std::vector<SharedFileMap>& files) {
    _sharedFilesChannel->send(QStringLiteral("sharedFiles"), toVariant(files));
}

void RunnerWindow::sendAppLink(const std::string& link) {
    _appLinksChannel->send(QStringLiteral("appLink"), QString::fromStdString(link));
}

// raise() does not restore a minimized window, hence showNormal(). A window still waiting for its
// first frame stays hidden, since neither raise() nor activateWindow() shows it.
void RunnerWindow::bringWindowToFront() {
    _raisedByDelivery = true;
    if (isMinimized()) {
        showNormal();
    }
    raise();
    activateWindow();
    if (_trace) {
        _trace->event(QStringLiteral("raised"));
    }
}

std::string RunnerWindow::localIpv4() {
    return localIpv4OfDefaultRoute();
}

}  // namespace kovra::host
