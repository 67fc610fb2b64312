#include "cloud_emulator/request_log.h"

namespace kovra::emu {

RequestLog::RequestLog() {
    _clock.start();
}

void RequestLog::begin(RequestTrace& trace, QByteArray method, QByteArray path) {
    trace.method = std::move(method);
    trace.path = std::move(path);
    trace.startMs = _clock.elapsed();
    ++_stats.requests;
    _stats.peakInFlight = std::max(_stats.peakInFlight, ++_stats.inFlight);
}

void RequestLog::enterRoute(RequestTrace& trace, const QString& route) {
    trace.route = route;
    const int now = ++_inFlightByRoute[route];
    int& peak = _stats.peakInFlightByRoute[route];
    peak = std::max(peak, now);
}

void RequestLog::finish(RequestTrace& trace) {
    --_stats.inFlight;
    if (!trace.route.isEmpty()) {
        --_inFlightByRoute[trace.route];
    }
    _stats.bytesIn += trace.bytesIn;
    _stats.bytesOut += trace.bytesOut;
    _entries.push_back(RequestLogEntry{trace.method, trace.path, trace.route, trace.status,
                                       _clock.elapsed() - trace.startMs, trace.bytesIn, trace.bytesOut,
                                       trace.fault});
    while (_entries.size() > size_t(kMaxEntries)) {
        _entries.pop_front();
    }
}

QList<RequestLogEntry> RequestLog::entries() const {
    return QList<RequestLogEntry>(_entries.begin(), _entries.end());
}

TrafficStats RequestLog::stats() const {
    return _stats;
}

void RequestLog::resetStats() {
    const int inFlight = _stats.inFlight;
    _stats = TrafficStats{};
    _stats.inFlight = inFlight;
    _stats.peakInFlight = inFlight;
    for (auto it = _inFlightByRoute.cbegin(); it != _inFlightByRoute.cend(); ++it) {
        if (it.value() > 0) {
            _stats.peakInFlightByRoute[it.key()] = it.value();
        }
    }
}

}  // namespace kovra::emu
