/*
 * Delivers a later launch's files or link to the window that is already running, then restores
 * that window and brings it forward. Both forwarding methods build a message and pass it to
 * sendToWindow. A false result tells the caller that no window was found or that the data did not
 * get through.
 */
#include "win32/instance_forwarding.h"

#include "core/forwarding.h"
#include "win32/win32_text.h"
#include "win32/win32_window.h"

namespace kovra::host::win32 {

namespace {

bool sendToWindow(const ForwardMessage& message) {
    HWND window = FindRunningWindow();
    if (window == nullptr) {
        return false;
    }
    COPYDATASTRUCT data{};
    data.dwData = ULONG_PTR(message.tag);
    data.cbData = DWORD(message.byteSize());
    data.lpData = const_cast<char16_t*>(message.data.data());
    DWORD_PTR result = 0;
    // Blocks until the receiver has handled the data or the wait ends, so the buffer stays valid
    // throughout. Success is the call's own non-zero return; result is ignored, since RunnerWindow
    // answers 0 even when it took the data.
    if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                            kInstanceTimeoutMs, &result) == 0) {
        return false;
    }
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

}  // namespace

HWND FindRunningWindow() {
    return FindWindowW(kWindowClassName, kWindowTitle);
}

bool Win32RunningInstance::ForwardFilesToRunningInstance(const std::vector<std::u16string>& files) {
    return sendToWindow(makeFileListMessage(files));
}

bool Win32RunningInstance::ForwardLinkToRunningInstance(const std::string& link) {
    const std::wstring wide = Utf16FromUtf8(link);
    // Empty also stands for a link that is not valid UTF-8.
    if (wide.empty()) {
        return false;
    }
    return sendToWindow(makeLinkMessage(Narrow16(wide)));
}

bool Win32RunningInstance::BringRunningWindowToFront() {
    HWND window = FindRunningWindow();
    if (window == nullptr) {
        return false;
    }
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

}  // namespace kovra::host::win32
