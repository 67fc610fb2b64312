/*
 * Joins the native window, the engine's view and the shared-files logic in SharedFilesHost.
 * OnCreated builds the view and the channels and routes incoming method calls to that logic, which
 * answers through the HostChannelSide methods here. Data from later launches arrives as
 * WM_COPYDATA and goes to the same object. Teardown can start from WM_DESTROY or from the
 * destructor, so releasing has to work from both.
 */
#include "win32/runner_window.h"

#include "win32/local_ip.h"

namespace kovra::host::win32 {

bool ProcessIsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // An unreadable token counts as not elevated, which leaves the message filter at its
        // default.
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

RunnerWindow::RunnerWindow(EngineEmbedding& engine, EngineProject project,
                           std::vector<std::u16string> startupFiles)
    : _engine(engine),
      _project(std::move(project)),
      _state(std::make_unique<SharedFilesHost>(std::move(startupFiles), _fileSystem, *this)) {}

// Needed although OnDestroyed releases much the same: when the base destructor runs, virtual calls
// no longer reach this class. The channels go first because the method handler uses _state, which
// member order would destroy before them.
RunnerWindow::~RunnerWindow() {
    _sharedFilesChannel.reset();
    _appLinksChannel.reset();
    _view.reset();
}

bool RunnerWindow::OnCreated() {
    if (!Win32Window::OnCreated()) {
        return false;
    }
    const RECT area = ClientArea();
    _view = _engine.CreateView(area.right - area.left, area.bottom - area.top, _project);
    if (!_view || !_view->Window()) {
        return false;
    }
    _engine.RegisterPlugins();
    _appLinksChannel = _engine.CreateChannel(kAppLinksChannel);
    _sharedFilesChannel = _engine.CreateChannel(kSharedFilesChannel);
    _sharedFilesChannel->SetMethodCallHandler(
        [this](const std::string& method, const std::function<void(const HostReply&)>& reply) {
            _state->HandleSharedFilesCall(method, reply);
        });
    // Only an elevated window needs to let ordinary launches through; a
    // normal one keeps the default filter against lower-privilege senders.
    if (ProcessIsElevated()) {
        ChangeWindowMessageFilterEx(WindowHandle(), WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    }
    SetChildWindow(_view->Window());
    // The window is created without WS_VISIBLE and normally stays hidden until the first frame is
    // ready.
    _view->OnNextFrame([this]() { ShowNativeWindow(); });
    RedrawWindow(WindowHandle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    return true;
}

// Can run several times, also before the first creation; resetting an empty pointer does nothing.
// Afterwards channelsReady is false.
void RunnerWindow::OnDestroyed() {
    _sharedFilesChannel.reset();
    _view.reset();
}

LRESULT RunnerWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Bypasses the engine: an answer from it would end the handling here and skip the teardown and
    // the quit message in the base.
    if (message == WM_DESTROY) {
        return Win32Window::HandleMessage(window, message, wparam, lparam);
    }
    if (_view) {
        if (auto result = _view->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
            return *result;
        }
    }
    switch (message) {
        case WM_FONTCHANGE:
            if (_view) {
                _view->ReloadSystemFonts();
            }
            break;
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (data) {
                // The data belongs to the sender and is valid just while this message is being
                // handled.
                _state->handleForwardedMessage(uint64_t(data->dwData), data->lpData, data->cbData);
            }
            return 0;
        }
        default:
            break;
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

bool RunnerWindow::channelsReady() const {
    return _sharedFilesChannel && _appLinksChannel;
}

// Needs channelsReady to hold, as does sendAppLink: the channel pointers are empty before
// OnCreated has run.
void RunnerWindow::sendSharedFiles(const std::vector<SharedFileMap>& files) {
    _sharedFilesChannel->InvokeMethod("sharedFiles", files);
}

void RunnerWindow::sendAppLink(const std::string& link) {
    _appLinksChannel->InvokeMethod("appLink", link);
}

void RunnerWindow::bringWindowToFront() {
    ShowWindow(WindowHandle(), SW_RESTORE);
    SetForegroundWindow(WindowHandle());
}

std::string RunnerWindow::localIpv4() {
    return LocalIpv4OfDefaultRoute();
}

}  // namespace kovra::host::win32
