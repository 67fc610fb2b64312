#pragma once

#include <QtGlobal>

namespace kovra {

class Clock;

inline constexpr qint64 kRateSampleIntervalMs = 250;
inline constexpr double kRateKeep = 0.85;
inline constexpr double kRateTake = 0.15;

// The transfer rate shown while payload moves, shared by the local sender and
// the receivers: a measurement at most every 250 ms (unless forced), each
// blended into the previous rate as 0.85 old + 0.15 new; the first one is taken
// as it is. The final figure is the plain average over the whole transfer.
class TransferRateMeter {
public:
    // Starts timing at construction.
    explicit TransferRateMeter(const Clock& clock);

    // Offers the payload bytes moved so far. Returns true when a measurement
    // was taken, which is also when a progress report is due.
    bool sample(qint64 bytesDone, bool force = false);

    // Bits per second; 0 before the first measurement.
    double rateBps() const { return _rateBps; }
    // totalBytes * 8 over the seconds since the start; 0 when none elapsed.
    double averageBps(qint64 totalBytes) const;

private:
    const Clock& _clock;
    qint64 _startMs;
    qint64 _lastMs;
    qint64 _lastBytes = 0;
    double _rateBps = 0;
};

}  // namespace kovra
