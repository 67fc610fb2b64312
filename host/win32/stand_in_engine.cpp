/*
 * Imitates an engine with a hidden popup window and two one-shot timers, one for the next frame
 * and one for the start of the application. Channels keep their handlers in a map inside the
 * engine, keyed by name, and write outgoing calls to the trace. When the application timer fires,
 * StartApplication looks up the shared-files handler there and traces its reply. Views and
 * channels hold a reference to the engine, so it must outlive them. Timers fire through the
 * message loop, so nothing happens until the host pumps messages.
 */
#include "win32/stand_in_engine.h"

#include <cstdlib>

#include "win32/win32_text.h"

namespace kovra::host::win32 {

namespace {

constexpr wchar_t kViewClass[] = L"KOVRA_STAND_IN_VIEW";
constexpr UINT_PTR kFrameTimer = 1;
constexpr UINT_PTR kApplicationTimer = 2;

std::wstring environment(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
    // On success the length excludes the terminator; for a buffer that is too small it is the size
    // needed, here above 1024. Values of up to 1023 characters are returned, and longer ones read
    // as unset.
    return length > 0 && length < 1024 ? std::wstring(buffer, length) : std::wstring();
}

// Text gives one field and a file list gives one field per file, such as C:\a.txt|a.txt|12. An
// empty list or another kind of value gives none.
std::vector<std::string> describe(const ChannelValue& value) {
    std::vector<std::string> fields;
    if (const auto* text = std::get_if<std::string>(&value)) {
        fields.push_back(*text);
    } else if (const auto* files = std::get_if<std::vector<SharedFileMap>>(&value)) {
        for (const auto& f : *files) {
            fields.push_back(f.path + "|" + f.name + "|" + std::to_string(f.size));
        }
    }
    return fields;
}

class StandInChannel final : public HostMethodChannel {
public:
    StandInChannel(StandInEngine& engine, std::string name) : _engine(engine), _name(std::move(name)) {
        _engine.Remember(_name, this);
    }
    // Removal goes by name, so two live channels must not share one: the first to go would take
    // the other's handler with it.
    ~StandInChannel() override {
        _engine.handlers().erase(_name);
        _engine.Forget(_name);
    }
    void InvokeMethod(const std::string& method, const ChannelValue& argument) override {
        std::vector<std::string> fields{"call", method};
        for (auto& f : describe(argument)) {
            fields.push_back(std::move(f));
        }
        _engine.Trace(fields);
    }
    void SetMethodCallHandler(Handler handler) override { _engine.handlers()[_name] = std::move(handler); }

private:
    StandInEngine& _engine;
    std::string _name;
};

class StandInView final : public EngineView {
public:
    StandInView(StandInEngine& engine, HWND window) : _engine(engine), _window(window) {
        SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~StandInView() override {
        // Cleared before the window goes, so that Proc cannot reach this object while it is being
        // destroyed.
        SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        DestroyWindow(_window);
    }
    HWND Window() const override { return _window; }
    // The callback never runs inside this call, but from a later WM_TIMER. A second call before
    // that replaces the first callback and restarts the same timer.
    void OnNextFrame(std::function<void()> callback) override {
        _onFrame = std::move(callback);
        SetTimer(_window, kFrameTimer, 0, nullptr);
    }
    std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override {
        return std::nullopt;
    }
    void ReloadSystemFonts() override {}

    void StartApplicationAfter(int ms) { SetTimer(_window, kApplicationTimer, UINT(ms), nullptr); }

    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* view = reinterpret_cast<StandInView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_TIMER && view) {
            // Windows timers repeat until killed; wparam is the timer's id, so this makes both
            // kinds fire once.
            KillTimer(window, wparam);
            if (wparam == kFrameTimer && view->_onFrame) {
                // Taken out of the view before the call, so the callback may ask for another frame
                // without its request being wiped afterwards. The explicit null is needed because
                // a moved-from std::function has no specified content.
                auto callback = std::move(view->_onFrame);
                view->_onFrame = nullptr;
                callback();
            } else if (wparam == kApplicationTimer) {
                view->_engine.StartApplication();
            }
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

private:
    StandInEngine& _engine;
    HWND _window;
    std::function<void()> _onFrame;
};

}  // namespace

StandInEngine::StandInEngine()
    : _tracePath(environment(L"KOVRA_CHANNEL_TRACE")),
      _appStartDelayMs(std::atoi(ToUtf8(environment(L"KOVRA_TEST_DELAY_APP_START_MS")).c_str())) {}

StandInEngine::~StandInEngine() = default;

std::unique_ptr<EngineView> StandInEngine::CreateView(int width, int height, const EngineProject&) {
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = StandInView::Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kViewClass;
        // A failed registration leaves the flag false, so the next view tries again.
        registered = RegisterClassW(&wc) != 0;
    }
    // Created as a top-level-less popup; the main window adopts it as its child.
    HWND window = CreateWindowExW(0, kViewClass, L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    auto view = std::make_unique<StandInView>(*this, window);
    view->StartApplicationAfter(_appStartDelayMs);
    return view;
}

std::unique_ptr<HostMethodChannel> StandInEngine::CreateChannel(const std::string& name) {
    return std::make_unique<StandInChannel>(*this, name);
}

void StandInEngine::StartApplication() {
    auto it = _handlers.find(kSharedFilesChannel);
    if (it == _handlers.end()) {
        return;
    }
    // A copy, so the handler stays alive even if its channel is destroyed and the map entry erased
    // during the call.
    auto handler = it->second;
    handler("getInitialSharedFiles", [this](const HostReply& reply) {
        std::vector<std::string> fields{"reply", "getInitialSharedFiles"};
        for (auto& f : describe(reply.value)) {
            fields.push_back(std::move(f));
        }
        Trace(fields);
    });
}

void StandInEngine::Trace(const std::vector<std::string>& fields) const {
    if (_tracePath.empty()) {
        return;
    }
    std::string line = std::to_string(GetCurrentProcessId());
    for (const auto& f : fields) {
        line += "\t" + f;
    }
    line += "\n";
    // Opened for appending, with writing shared, so that several host processes can trace into one
    // file; the leading process id tells their lines apart. Each line is built first and written
    // with a single call. If the file cannot be opened, the line is dropped.
    HANDLE file = CreateFileW(_tracePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace kovra::host::win32
