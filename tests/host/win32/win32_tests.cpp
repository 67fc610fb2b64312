// The Win32 back-end under wine: its own system calls (text conversion,
// file attributes, the theme value, the window and WM_COPYDATA in one
// process), the program's resources (icon, manifest, version), then the
// forwarding scenario with the real program started
// several times. The engine is the stand-in that records channel calls.
// No test framework exists for this cross build, so checks are counted by
// hand; the exit code is the number of failures.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/forwarding.h"
#include "core/text.h"
#include "win32/host_main.h"
#include "win32/instance_forwarding.h"
#include "win32/resources.h"
#include "win32/runner_window.h"
#include "win32/win32_file_system.h"
#include "win32/win32_text.h"

using namespace kovra::host;
using namespace kovra::host::win32;

namespace {

int failures = 0;

#define CHECK(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            ++failures;                                                                        \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
        }                                                                                      \
    } while (0)

std::wstring tempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring folder = std::wstring(base) + L"kovra-win32-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

void writeFile(const std::wstring& path, const std::string& content) {
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, content.data(), DWORD(content.size()), &written, nullptr);
    CloseHandle(f);
}

void pumpFor(DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    while (GetTickCount() < end) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        Sleep(5);
    }
}

void textConversion() {
    const std::wstring mixed = L"k\u00f6vra \U0001F600";
    CHECK(ToUtf8(mixed) == "k\xc3\xb6vra \xf0\x9f\x98\x80");
    CHECK(ToUtf8(mixed) == kovra::host::ToUtf8(Narrow16(mixed)));  // the shared conversion agrees
    const std::wstring broken{L'a', wchar_t(0xD800), L'b'};
    CHECK(ToUtf8(broken).empty());
    CHECK(kovra::host::ToUtf8(Narrow16(broken)).empty());
    CHECK(ToUtf8(L"").empty());
    CHECK(Utf16FromUtf8("kovra://app/\xc3\xa4") == L"kovra://app/\u00e4");
}

void fileSystem(const std::wstring& folder) {
    Win32FileSystem fs;
    writeFile(folder + L"\\five.bin", "12345");
    const auto file = fs.attributes(Narrow16(folder + L"\\five.bin"));
    CHECK(file && !file->isDirectory && file->size == 5);
    const auto dir = fs.attributes(Narrow16(folder));
    CHECK(dir && dir->isDirectory);
    CHECK(!fs.attributes(Narrow16(folder + L"\\missing")));
    SetCurrentDirectoryW(folder.c_str());
    CHECK(fs.absolutePath(u"five.bin") == Narrow16(folder + L"\\five.bin"));
}

void themeValue() {
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    DWORD dark = 0;
    DWORD light = 1;
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &dark, sizeof dark);
    CHECK(ReadDarkTitleBarPreference() == std::optional<bool>(true));
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &light, sizeof light);
    CHECK(ReadDarkTitleBarPreference() == std::optional<bool>(false));
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme");
    CHECK(!ReadDarkTitleBarPreference());
}

// An engine whose view is a plain child window; channel calls are recorded
// and the application's calls are made by the test.
class RecordingEngine final : public EngineEmbedding {
public:
    std::vector<std::string> calls;
    HostMethodChannel::Handler sharedFiles;

    std::unique_ptr<EngineView> CreateView(int, int, const EngineProject&) override {
        class View final : public EngineView {
        public:
            View()
                : _w(CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                     nullptr)) {}
            ~View() override { DestroyWindow(_w); }
            HWND Window() const override { return _w; }
            void OnNextFrame(std::function<void()> cb) override { cb(); }
            std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override {
                return {};
            }
            void ReloadSystemFonts() override {}

        private:
            HWND _w;
        };
        return std::make_unique<View>();
    }
    void RegisterPlugins() override {}
    std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) override {
        class Channel final : public HostMethodChannel {
        public:
            Channel(RecordingEngine& e, std::string n) : _e(e), _n(std::move(n)) {}
            void InvokeMethod(const std::string& method, const ChannelValue& value) override {
                std::string line = method;
                if (auto* t = std::get_if<std::string>(&value)) {
                    line += " " + *t;
                } else if (auto* f = std::get_if<std::vector<SharedFileMap>>(&value)) {
                    for (const auto& m : *f) {
                        line += " " + m.name;
                    }
                }
                _e.calls.push_back(line);
            }
            void SetMethodCallHandler(Handler h) override {
                if (_n == kSharedFilesChannel) {
                    _e.sharedFiles = std::move(h);
                }
            }

        private:
            RecordingEngine& _e;
            std::string _n;
        };
        return std::make_unique<Channel>(*this, name);
    }
};

void windowInProcess(const std::wstring& folder) {
    writeFile(folder + L"\\x.txt", "x");
    RecordingEngine engine;
    RunnerWindow window(engine, {}, {});
    const WindowPoint origin = InitialWindowOrigin();
    CHECK(window.CreateNativeWindow(kWindowTitle, origin, kMainWindowSize));
    CHECK(FindRunningWindow() == window.WindowHandle());
    CHECK(IsWindowVisible(window.WindowHandle()));  // shown on the first frame
    RECT r{};
    GetWindowRect(window.WindowHandle(), &r);
    const WindowPoint device = scaleToDevice(origin, MonitorDpi(MonitorFromWindow(window.WindowHandle(), 0)));
    CHECK(r.left == device.x && r.top == device.y);
    CHECK(GetClassLongPtrW(window.WindowHandle(), GCLP_HICON) != 0);  // resource 101 of this program

    // Sent through the launcher's own path (same thread: a direct call).
    Win32RunningInstance running;
    CHECK(running.ForwardFilesToRunningInstance({Narrow16(folder + L"\\x.txt"), Narrow16(folder)}));
    CHECK(running.ForwardLinkToRunningInstance("kovra://app/one"));
    CHECK(running.ForwardLinkToRunningInstance("kovra://app/two"));
    COPYDATASTRUCT unknown{0x1234, 4, const_cast<wchar_t*>(L"a")};
    CHECK(SendMessageW(window.WindowHandle(), WM_COPYDATA, 0, LPARAM(&unknown)) == 0);
    CHECK(SendMessageW(window.WindowHandle(), WM_COPYDATA, 0, 0) == 0);
    CHECK(engine.calls.empty());

    std::vector<std::string> order;
    std::vector<SharedFileMap> files;
    engine.sharedFiles("getInitialSharedFiles", [&](const HostReply& reply) {
        order.push_back("reply");
        files = std::get<std::vector<SharedFileMap>>(reply.value);
    });
    CHECK(files.size() == 1 && files[0].name == "x.txt" && files[0].size == 1);  // the folder is skipped
    CHECK(engine.calls == std::vector<std::string>{"appLink kovra://app/two"});
    std::string ip;
    engine.sharedFiles("getLocalIp",
                       [&](const HostReply& reply) { ip = std::get<std::string>(reply.value); });
    CHECK(!ip.empty() && std::count(ip.begin(), ip.end(), '.') == 3);
    HostReply::Kind cancel = HostReply::Kind::success;
    engine.sharedFiles("cancelTransferSharedFiles", [&](const HostReply& reply) { cancel = reply.kind; });
    CHECK(cancel == HostReply::Kind::notImplemented);
    DestroyWindow(window.WindowHandle());
}

// ---- the scenario with the real program ----

std::wstring programPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, n);
    return self.substr(0, self.find_last_of(L"\\/")) + L"\\kovra.exe";
}

std::string resourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    return data ? std::string(static_cast<const char*>(data), SizeofResource(module, found)) : std::string();
}

// The program's resources. This test program carries the same ones, so
// this process runs with what the program declares.
void programResources() {
    // Wine makes every process per-monitor aware, with or without a
    // manifest; what the loader took from this one is read as well.
    using AwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)();
    using AwarenessFn = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto threadContext =
        reinterpret_cast<AwarenessContextFn>(GetProcAddress(user32, "GetThreadDpiAwarenessContext"));
    const auto awarenessOf =
        reinterpret_cast<AwarenessFn>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext"));
    CHECK(threadContext && awarenessOf && awarenessOf(threadContext()) == DPI_AWARENESS_PER_MONITOR_AWARE);
    const auto setting = [](const wchar_t* ns, const wchar_t* name) {
        wchar_t value[64] = {};
        SIZE_T written = 0;
        return QueryActCtxSettingsW(0, nullptr, ns, name, value, ARRAYSIZE(value), &written)
                   ? std::wstring(value)
                   : std::wstring();
    };
    CHECK(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness") ==
          L"PerMonitorV2, PerMonitor");
    CHECK(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware") == L"true/pm");
    CHECK(GetACP() == CP_UTF8);

    HMODULE program = LoadLibraryExW(programPath().c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    CHECK(program != nullptr);
    if (!program) {
        return;
    }
    const std::string manifest = resourceBytes(program, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
    CHECK(!manifest.empty() &&
          manifest == resourceBytes(nullptr, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST));
    // The icon at the small, the scaled and the large sizes, each drawn for it.
    for (int side : {16, 24, 32, 48, 256}) {
        HICON icon = static_cast<HICON>(
            LoadImageW(program, MAKEINTRESOURCEW(KOVRA_ICON_RESOURCE), IMAGE_ICON, side, side, 0));
        CHECK(icon != nullptr);
        ICONINFO info{};
        BITMAP bitmap{};
        if (icon && GetIconInfo(icon, &info)) {
            GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
            DeleteObject(info.hbmColor);
            DeleteObject(info.hbmMask);
        }
        CHECK(bitmap.bmWidth == side && bitmap.bmBitsPixel == 32);
        if (icon) {
            DestroyIcon(icon);
        }
    }
    FreeLibrary(program);

    DWORD ignored = 0;
    std::string version(GetFileVersionInfoSizeW(programPath().c_str(), &ignored), '\0');
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    CHECK(!version.empty() &&
          GetFileVersionInfoW(programPath().c_str(), 0, DWORD(version.size()), version.data()) &&
          VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &size) && fixed &&
          fixed->dwFileVersionMS == DWORD(MAKELONG(KOVRA_VERSION_MINOR, KOVRA_VERSION_MAJOR)) &&
          fixed->dwFileVersionLS == DWORD(MAKELONG(0, KOVRA_VERSION_PATCH)));
    wchar_t* product = nullptr;
    CHECK(VerQueryValueW(version.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                         reinterpret_cast<void**>(&product), &size) &&
          product && std::wstring(product) == L"Kovra");
}

struct Process {
    PROCESS_INFORMATION info{};
    DWORD pid() const { return info.dwProcessId; }
};

Process startProgram(const std::wstring& arguments, const std::wstring& folder) {
    std::wstring commandLine = L"\"" + programPath() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Process p;
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &p.info)) {
        ++failures;
        std::fprintf(stderr, "could not start the program\n");
    }
    return p;
}

// Runs a later launch; its exit code, or -1 when it is still running.
int launch(const std::wstring& arguments, const std::wstring& folder, DWORD waitMs = 15000) {
    Process p = startProgram(arguments, folder);
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(p.info.hProcess, waitMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(p.info.hProcess, &code);
    }
    CloseHandle(p.info.hThread);
    CloseHandle(p.info.hProcess);
    return int(code);
}

std::vector<std::vector<std::string>> readTrace(const std::wstring& path) {
    std::vector<std::vector<std::string>> lines;
    std::string content;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            content.append(buffer, got);
        }
        CloseHandle(f);
    }
    std::stringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, '\t')) {
            fields.push_back(field);
        }
        lines.push_back(fields);
    }
    return lines;
}

std::vector<std::vector<std::string>> linesOf(const std::wstring& trace, DWORD pid, const std::string& kind,
                                              const std::string& method) {
    std::vector<std::vector<std::string>> out;
    for (auto& l : readTrace(trace)) {
        if (l.size() >= 3 && l[0] == std::to_string(pid) && l[1] == kind && l[2] == method) {
            out.push_back(l);
        }
    }
    return out;
}

bool waitFor(const std::function<bool()>& condition, DWORD ms) {
    const DWORD end = GetTickCount() + ms;
    while (!condition()) {
        if (GetTickCount() > end) {
            return false;
        }
        Sleep(50);
    }
    return true;
}

void stop(Process& p) {
    TerminateProcess(p.info.hProcess, 0);
    WaitForSingleObject(p.info.hProcess, 5000);
    CloseHandle(p.info.hThread);
    CloseHandle(p.info.hProcess);
}

std::string utf8(const std::wstring& w) {
    return ToUtf8(w);
}

void forwardingScenario(const std::wstring& folder) {
    const std::wstring trace = folder + L"\\trace.txt";
    SetEnvironmentVariableW(L"KOVRA_CHANNEL_TRACE", trace.c_str());
    writeFile(folder + L"\\a.txt", "aaa");
    writeFile(folder + L"\\b c.txt", "bb");
    CreateDirectoryW((folder + L"\\sub").c_str(), nullptr);
    const std::string a = utf8(folder + L"\\a.txt|a.txt|3");
    const std::string b = utf8(folder + L"\\b c.txt|b c.txt|2");

    Process first = startProgram(L"", folder);
    CHECK(waitFor([&] { return !linesOf(trace, first.pid(), "reply", "getInitialSharedFiles").empty(); },
                  20000));

    CHECK(launch(L"a.txt \"" + folder + L"\\b c.txt\" --option", folder) == 0);
    CHECK(waitFor([&] { return !linesOf(trace, first.pid(), "call", "sharedFiles").empty(); }, 5000));
    const auto shared = linesOf(trace, first.pid(), "call", "sharedFiles");
    CHECK(shared.size() == 1 &&
          shared[0] == (std::vector<std::string>{std::to_string(first.pid()), "call", "sharedFiles", a, b}));

    CHECK(launch(L"kovra://app/fav/\u00e4\u20ac\U0001F600", folder) == 0);
    CHECK(waitFor([&] { return !linesOf(trace, first.pid(), "call", "appLink").empty(); }, 5000));
    const auto links = linesOf(trace, first.pid(), "call", "appLink");
    CHECK(!links.empty() && links[0].size() == 4 &&
          links[0][3] == "kovra://app/fav/\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80");

    CHECK(launch(L"KOVRA://app/x", folder) == 0);  // only brings the window forward
    CHECK(launch(L"sub", folder) == 0);
    pumpFor(300);
    CHECK(linesOf(trace, first.pid(), "call", "appLink").size() == 1);
    CHECK(linesOf(trace, first.pid(), "call", "sharedFiles").size() == 1);

    // A hung instance: the launch gives up after 5 s and starts on its own.
    SuspendThread(first.info.hThread);
    const DWORD before = GetTickCount();
    Process further = startProgram(L"a.txt", folder);
    CHECK(waitFor([&] { return !linesOf(trace, further.pid(), "reply", "getInitialSharedFiles").empty(); },
                  20000));
    const DWORD took = GetTickCount() - before;
    CHECK(took >= 4500 && took < 12000);
    const auto own = linesOf(trace, further.pid(), "reply", "getInitialSharedFiles");
    CHECK(!own.empty() && own[0].size() == 4 && own[0][3] == a);
    ResumeThread(first.info.hThread);
    stop(further);
    stop(first);
}

void earlyForwards(const std::wstring& folder) {
    const std::wstring trace = folder + L"\\early.txt";
    SetEnvironmentVariableW(L"KOVRA_CHANNEL_TRACE", trace.c_str());
    SetEnvironmentVariableW(L"KOVRA_TEST_DELAY_APP_START_MS", L"4000");
    Process first = startProgram(L"a.txt", folder);
    SetEnvironmentVariableW(L"KOVRA_TEST_DELAY_APP_START_MS", nullptr);
    CHECK(waitFor([] { return FindRunningWindow() != nullptr; }, 15000));
    CHECK(launch(L"\"b c.txt\"", folder) == 0);
    CHECK(launch(L"kovra://app/first", folder) == 0);
    CHECK(launch(L"kovra://app/second", folder) == 0);
    CHECK(linesOf(trace, first.pid(), "reply", "getInitialSharedFiles").empty());
    CHECK(waitFor([&] { return !linesOf(trace, first.pid(), "call", "appLink").empty(); }, 15000));
    const auto all = readTrace(trace);
    std::vector<std::string> kinds;
    for (const auto& l : all) {
        if (l.size() >= 3 && l[0] == std::to_string(first.pid())) {
            kinds.push_back(l[1] + " " + l[2] + (l[2] == "appLink" && l.size() > 3 ? " " + l[3] : ""));
        }
    }
    CHECK(kinds ==
          (std::vector<std::string>{"reply getInitialSharedFiles", "call appLink kovra://app/second"}));
    const auto reply = linesOf(trace, first.pid(), "reply", "getInitialSharedFiles");
    CHECK(!reply.empty() && reply[0].size() == 5 && reply[0][3] == utf8(folder + L"\\a.txt|a.txt|3") &&
          reply[0][4] == utf8(folder + L"\\b c.txt|b c.txt|2"));
    stop(first);
}

}  // namespace

int wmain() {
    const std::wstring folder = tempFolder();
    const DWORD start = GetTickCount();
    textConversion();
    fileSystem(folder);
    themeValue();
    windowInProcess(folder);
    programResources();
    forwardingScenario(folder);
    earlyForwards(folder);
    std::fprintf(stderr, "win32 tests: %d failure(s), %lu ms\n", failures, GetTickCount() - start);
    return failures;
}
