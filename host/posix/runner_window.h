#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "core/shared_files_host.h"
#include "engine/engine.h"
#include "engine/method_channel.h"

namespace kovra::host {

class ChannelTrace;
class TitleBarTheme;

// The main window: hosts the engine's view, owns the two channels of the
// program's own and receives what later launches forward. It stays hidden
// until the application has put its first content into the view.
class RunnerWindow : public QWidget, public HostChannelSide {
    Q_OBJECT
public:
    RunnerWindow(engine::EngineProject project, std::vector<std::u16string> startupFiles,
                 const FileSystem& fileSystem, engine::ApplicationEntry entry, ChannelTrace* trace = nullptr);
    ~RunnerWindow() override;

    // Starts the engine with the application and creates the channels.
    // False without an engine entry (the program then exits with 1).
    bool create();

    // A message from a later launch (POSIX frame payload: UTF-16LE units).
    void handleForwarded(uint64_t tag, const QByteArray& payload);

    SharedFilesHost& state() { return *_state; }

    // HostChannelSide
    bool channelsReady() const override;
    void sendSharedFiles(const std::vector<SharedFileMap>& files) override;
    void sendAppLink(const std::string& link) override;
    void bringWindowToFront() override;
    std::string localIpv4() override;

private:
    void startApplication();
    void showOnFirstFrame();

    engine::EngineProject _project;
    engine::ApplicationEntry _entry;
    ChannelTrace* _trace;
    std::unique_ptr<engine::Engine> _engine;
    std::unique_ptr<engine::MethodChannel> _appLinksChannel;
    std::unique_ptr<engine::MethodChannel> _sharedFilesChannel;
    std::unique_ptr<SharedFilesHost> _state;
    TitleBarTheme* _theme = nullptr;
    bool _raisedByDelivery = false;
};

}  // namespace kovra::host
