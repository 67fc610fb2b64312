#pragma once

#include <windows.h>

#include "core/launch.h"

namespace kovra::host::win32 {

inline constexpr wchar_t kSingleInstanceMutex[] = L"Local\\MirtovaKovraSingleInstance";

// A later launch's way to the running window: found by class and title,
// reached by WM_COPYDATA with a 5 s abort-if-hung send.
class Win32RunningInstance final : public RunningInstance {
public:
    bool ForwardFilesToRunningInstance(const std::vector<std::u16string>& files) override;
    bool ForwardLinkToRunningInstance(const std::string& link) override;
    bool BringRunningWindowToFront() override;
};

HWND FindRunningWindow();

}  // namespace kovra::host::win32
