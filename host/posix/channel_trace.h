#pragma once

#include <QFile>
#include <QString>
#include <functional>
#include <memory>

#include "engine/binary_messenger.h"

namespace kovra::host {

// A diagnostic record of what crossed the channels, decoded, one JSON
// object per line, plus the window's own events. Off unless the
// environment names a file (KOVRA_CHANNEL_TRACE); the integration tests
// read it. A link may carry a transfer code or a signed record, so the
// trace is kept as the log is: owner-only (the file 0600 in a folder only
// its owner enters, made 0700 when missing; any other folder traces
// nothing) and every link shown through `maskLink`.
class ChannelTrace {
public:
    using LinkMask = std::function<QString(const QString&)>;

    static ChannelTrace* fromEnvironment(LinkMask maskLink);

    void record(const engine::ChannelTraffic& traffic);
    void event(const QString& name);

private:
    ChannelTrace(std::unique_ptr<QFile> file, LinkMask maskLink)
        : _file(std::move(file)), _maskLink(std::move(maskLink)) {}
    void writeLine(const QByteArray& line);

    std::unique_ptr<QFile> _file;
    LinkMask _maskLink;
};

}  // namespace kovra::host
