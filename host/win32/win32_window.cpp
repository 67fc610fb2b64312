/*
 * Wraps one native window in a C++ object and routes its messages to a virtual handler. The
 * object's pointer travels through CreateWindowW into the window's user data, where
 * StaticWindowProc finds it for later messages. Derived classes add content in OnCreated and
 * release it in OnDestroyed, while this class keeps the child filling the client area and focused.
 * The window class is shared by all objects through two file-level variables that have no locking,
 * so use them from one thread.
 */
#include "win32/win32_window.h"

#include <dwmapi.h>

#include "win32/resources.h"

namespace kovra::host::win32 {

namespace {

// Not every SDK header names it yet.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
constexpr int kIconResource = KOVRA_ICON_RESOURCE;

// Counts Win32Window objects, whether or not they have a native window at the time.
int liveWindows = 0;
bool classRegistered = false;

}  // namespace

std::optional<bool> ReadDarkTitleBarPreference() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The value says whether apps use the light theme, so 0 means dark and 1 means light.
    return value == 0;
}

unsigned MonitorDpi(HMONITOR monitor) {
    // Looked up at run time: older systems lack the per-monitor call.
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // Resolved once. The library is deliberately not freed, since the function pointer stays in
    // use.
    static const auto getDpi = [] {
        HMODULE shcore = LoadLibraryW(L"Shcore.dll");
        return shcore ? reinterpret_cast<GetDpiForMonitorFn>(GetProcAddress(shcore, "GetDpiForMonitor"))
                      : nullptr;
    }();
    UINT x = 0;
    UINT y = 0;
    if (getDpi && monitor && SUCCEEDED(getDpi(monitor, 0 /* effective DPI */, &x, &y)) && x > 0) {
        return x;
    }
    return kBaseDpi;
}

Win32Window::Win32Window() {
    ++liveWindows;
}

// The count is lowered first because DestroyNativeWindow compares it with 0 before dropping the
// window class. OnDestroyed resolves to the empty base version here, so derived classes must
// release their own content in their destructors.
Win32Window::~Win32Window() {
    --liveWindows;
    DestroyNativeWindow();
}

bool Win32Window::CreateNativeWindow(const std::wstring& title, WindowPoint origin, WindowSize size) {
    // Lets the object be used again: an earlier window is torn down first.
    DestroyNativeWindow();
    if (!classRegistered) {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = StaticWindowProc;
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kIconResource));
        wc.lpszClassName = kWindowClassName;
        classRegistered = RegisterClassW(&wc) != 0;
    }
    // The monitor is picked from the unscaled origin, because its DPI is needed before anything
    // can be scaled.
    const HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
    const unsigned dpi = MonitorDpi(monitor);
    const WindowPoint at = scaleToDevice(origin, dpi);
    const WindowSize extent = scaleToDevice(size, dpi);
    HWND window =
        CreateWindowW(kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, at.x, at.y, extent.width,
                      extent.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) {
        return false;
    }
    ApplySystemTheme(window);
    // _window was already set during WM_NCCREATE, so OnCreated can use the handle. If it returns
    // false, the native window stays until DestroyNativeWindow or the destructor runs.
    return OnCreated();
}

void Win32Window::DestroyNativeWindow() {
    // Content is released while the window still exists. DestroyWindow then sends WM_DESTROY,
    // whose handler clears _window and calls this method again; that inner call finds no window to
    // destroy. OnDestroyed therefore runs more than once and must tolerate it.
    OnDestroyed();
    if (_window) {
        DestroyWindow(_window);
        _window = nullptr;
    }
    if (liveWindows == 0 && classRegistered) {
        UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
        classRegistered = false;
    }
}

void Win32Window::SetChildWindow(HWND content) {
    _child = content;
    SetParent(content, _window);
    // Swaps the popup bit for the child bit and keeps the other style bits.
    SetWindowLongPtrW(content, GWL_STYLE,
                      (GetWindowLongPtrW(content, GWL_STYLE) & ~LONG_PTR(WS_POPUP)) | WS_CHILD);
    const RECT area = ClientArea();
    MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    ShowWindow(content, SW_SHOW);
    SetFocus(content);
}

bool Win32Window::ShowNativeWindow() {
    // ShowWindow returns whether the window was visible before, so false on the first showing is
    // not a failure.
    return ShowWindow(_window, SW_SHOWNORMAL);
}

RECT Win32Window::ClientArea() const {
    // Left and top are 0 in client coordinates, so right and bottom are the width and height; a
    // failed query leaves all four at 0.
    RECT area{};
    GetClientRect(_window, &area);
    return area;
}

void Win32Window::ApplySystemTheme(HWND window) {
    const auto dark = ReadDarkTitleBarPreference();
    // Without a readable preference the title bar is left as it is.
    if (!dark) {
        return;
    }
    const BOOL enable = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &enable, sizeof enable);
}

LRESULT CALLBACK Win32Window::StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        using EnableScalingFn = BOOL(WINAPI*)(HWND);
        if (HMODULE user32 = GetModuleHandleW(L"User32.dll")) {
            if (auto enable =
                    reinterpret_cast<EnableScalingFn>(GetProcAddress(user32, "EnableNonClientDpiScaling"))) {
                enable(window);
            }
        }
        // Stored before CreateWindowW returns, since further messages such as WM_SIZE arrive
        // during creation and use it. Messages that come before WM_NCCREATE find no pointer and
        // get the default handling below.
        self->_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        return self->HandleMessage(window, message, wparam, lparam);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            // Cleared first, because the window is already being destroyed and DestroyNativeWindow
            // must not destroy it a second time.
            _window = nullptr;
            DestroyNativeWindow();
            if (_quitOnDestroy) {
                PostQuitMessage(0);
            }
            return 0;
        case WM_SIZE:
            if (_child) {
                const RECT area = ClientArea();
                MoveWindow(_child, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
            }
            return 0;
        case WM_ACTIVATE:
            if (_child) {
                // Keyboard input should go to the content, not to the frame around it.
                SetFocus(_child);
            }
            return 0;
        case WM_DPICHANGED: {
            // Windows supplies a rectangle already scaled for the new DPI. Applying it changes the
            // size, and the resulting WM_SIZE resizes the child.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            ApplySystemTheme(window);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace kovra::host::win32
