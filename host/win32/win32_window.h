#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "core/window_placement.h"

namespace kovra::host::win32 {

inline constexpr wchar_t kWindowClassName[] = L"RUNNER_WIN32_WINDOW";
inline constexpr wchar_t kWindowTitle[] = L"Kovra";

// The system's title-bar preference: true for dark. None when the
// registry value cannot be read.
std::optional<bool> ReadDarkTitleBarPreference();
// The DPI of a monitor (96 when the system cannot tell).
unsigned MonitorDpi(HMONITOR monitor);

// A plain top-level window sized in logical units for the DPI of its
// monitor, following the system's light or dark title bar.
class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    bool CreateNativeWindow(const std::wstring& title, WindowPoint origin, WindowSize size);
    void DestroyNativeWindow();
    void SetChildWindow(HWND content);
    bool ShowNativeWindow();
    void SetQuitOnDestroy(bool quit) { _quitOnDestroy = quit; }
    HWND WindowHandle() const { return _window; }
    RECT ClientArea() const;

    static void ApplySystemTheme(HWND window);

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnCreated() { return true; }
    virtual void OnDestroyed() {}

private:
    static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    bool _quitOnDestroy = false;
    HWND _window = nullptr;
    HWND _child = nullptr;
};

}  // namespace kovra::host::win32
