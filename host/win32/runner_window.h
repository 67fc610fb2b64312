#pragma once

#include <memory>
#include <vector>

#include "core/shared_files_host.h"
#include "win32/engine_embedding.h"
#include "win32/win32_file_system.h"
#include "win32/win32_window.h"

namespace kovra::host::win32 {

// The main window: hosts the engine's view, owns the two channels and
// receives what later launches forward by WM_COPYDATA.
class RunnerWindow : public Win32Window, public HostChannelSide {
public:
    RunnerWindow(EngineEmbedding& engine, EngineProject project, std::vector<std::u16string> startupFiles);
    ~RunnerWindow() override;

    SharedFilesHost& state() { return *_state; }

    // HostChannelSide
    bool channelsReady() const override;
    void sendSharedFiles(const std::vector<SharedFileMap>& files) override;
    void sendAppLink(const std::string& link) override;
    void bringWindowToFront() override;
    std::string localIpv4() override;

protected:
    bool OnCreated() override;
    void OnDestroyed() override;
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;

private:
    EngineEmbedding& _engine;
    EngineProject _project;
    std::unique_ptr<EngineView> _view;
    std::unique_ptr<HostMethodChannel> _sharedFilesChannel;
    std::unique_ptr<HostMethodChannel> _appLinksChannel;
    Win32FileSystem _fileSystem;
    std::unique_ptr<SharedFilesHost> _state;
};

// Whether this process runs elevated (its token says so).
bool ProcessIsElevated();

}  // namespace kovra::host::win32
