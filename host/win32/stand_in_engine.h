#pragma once

#include <map>

#include "win32/engine_embedding.h"

namespace kovra::host::win32 {

// Stands in for the UI engine in the cross build: its view is a plain
// child window, and its "application" fetches the start-up files once
// (after KOVRA_TEST_DELAY_APP_START_MS) like the real one. Every channel
// call is appended to the trace file named by KOVRA_CHANNEL_TRACE, one
// tab-separated UTF-8 line each: pid, kind, method, values.
class StandInEngine final : public EngineEmbedding {
public:
    StandInEngine();
    ~StandInEngine() override;

    std::unique_ptr<EngineView> CreateView(int width, int height, const EngineProject& project) override;
    void RegisterPlugins() override {}
    std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) override;

    void Trace(const std::vector<std::string>& fields) const;
    void StartApplication();
    void Forget(const std::string& channel) { _channels.erase(channel); }
    void Remember(const std::string& channel, HostMethodChannel* c) { _channels[channel] = c; }
    std::map<std::string, HostMethodChannel::Handler>& handlers() { return _handlers; }

private:
    std::wstring _tracePath;
    int _appStartDelayMs = 0;
    std::map<std::string, HostMethodChannel*> _channels;
    std::map<std::string, HostMethodChannel::Handler> _handlers;
};

}  // namespace kovra::host::win32
