#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_files_host.h"

namespace kovra::host::win32 {

// The engine project of the "data" folder beside the program.
struct EngineProject {
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring applicationLibraryPath;
    std::vector<std::string> entryPointArguments;  // UTF-8, in command-line order

    static EngineProject FromDataFolder(const std::wstring& dataFolder);
    static std::wstring DefaultDataFolder();
};

using ChannelValue = decltype(HostReply::value);

// One method channel of the program's own, as the main window uses it.
class HostMethodChannel {
public:
    using Handler =
        std::function<void(const std::string& method, const std::function<void(const HostReply&)>& reply)>;
    virtual ~HostMethodChannel() = default;
    // A call to the application whose answer nobody waits for.
    virtual void InvokeMethod(const std::string& method, const ChannelValue& argument) = 0;
    virtual void SetMethodCallHandler(Handler handler) = 0;
};

// The engine's view inside the main window.
class EngineView {
public:
    virtual ~EngineView() = default;
    virtual HWND Window() const = 0;
    // Runs once, after the engine has drawn its next frame.
    virtual void OnNextFrame(std::function<void()> callback) = 0;
    // The engine sees top-level messages first; a value means it took one.
    virtual std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                            LPARAM lparam) = 0;
    virtual void ReloadSystemFonts() = 0;
};

// What the host program needs from the embedded engine.
class EngineEmbedding {
public:
    virtual ~EngineEmbedding() = default;
    // None without an engine or a view.
    virtual std::unique_ptr<EngineView> CreateView(int width, int height, const EngineProject& project) = 0;
    virtual void RegisterPlugins() = 0;
    virtual std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) = 0;
};

}  // namespace kovra::host::win32
