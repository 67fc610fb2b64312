#pragma once

#include <QFile>
#include <QString>
#include <memory>

#include "engine/binary_messenger.h"

namespace kovra::host {

// A diagnostic record of what crossed the channels, decoded, one JSON
// object per line, plus the window's own events. Off unless the
// environment names a file (KOVRA_CHANNEL_TRACE); the integration tests
// read it.
class ChannelTrace {
public:
    static ChannelTrace* fromEnvironment();

    void record(const engine::ChannelTraffic& traffic);
    void event(const QString& name);

private:
    explicit ChannelTrace(std::unique_ptr<QFile> file) : _file(std::move(file)) {}
    void writeLine(const QByteArray& line);

    std::unique_ptr<QFile> _file;
};

}  // namespace kovra::host
