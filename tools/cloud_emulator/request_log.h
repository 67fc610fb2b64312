#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <deque>

#include "cloud_emulator/emulator_types.h"

namespace kovra::emu {

// One request while it is served.
struct RequestTrace {
    QByteArray method;
    QByteArray path;
    QString route;
    qint64 startMs = 0;
    int status = 0;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    int fault = 0;
};

// The request log (bounded, oldest dropped first), requests in flight and
// byte counts. It is given methods and paths only, never headers.
class RequestLog {
public:
    static constexpr int kMaxEntries = 10'000;

    RequestLog();
    void begin(RequestTrace& trace, QByteArray method, QByteArray path);
    void enterRoute(RequestTrace& trace, const QString& route);
    void finish(RequestTrace& trace);

    QList<RequestLogEntry> entries() const;
    void clear() { _entries.clear(); }
    TrafficStats stats() const;
    void resetStats();

private:
    QElapsedTimer _clock;
    std::deque<RequestLogEntry> _entries;
    QMap<QString, int> _inFlightByRoute;
    TrafficStats _stats;
};

}  // namespace kovra::emu
