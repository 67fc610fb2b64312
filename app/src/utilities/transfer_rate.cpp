#include "utilities/transfer_rate.h"

#include "utilities/clock.h"

namespace kovra {

TransferRateMeter::TransferRateMeter(const Clock& clock)
    : _clock(clock), _startMs(clock.monotonicMs()), _lastMs(_startMs) {}

bool TransferRateMeter::sample(qint64 bytesDone, bool force) {
    const qint64 now = _clock.monotonicMs();
    const qint64 elapsedMs = now - _lastMs;
    if (!force && elapsedMs < kRateSampleIntervalMs) {
        return false;
    }
    // A forced report right after the last one has no interval to measure; it
    // keeps the rate and leaves the baseline where it was.
    if (elapsedMs > 0) {
        const double instant = double(bytesDone - _lastBytes) * 8.0 / (double(elapsedMs) / 1000.0);
        _rateBps = _rateBps == 0 ? instant : kRateKeep * _rateBps + kRateTake * instant;
        _lastMs = now;
        _lastBytes = bytesDone;
    }
    return true;
}

double TransferRateMeter::averageBps(qint64 totalBytes) const {
    const qint64 elapsedMs = _clock.monotonicMs() - _startMs;
    if (elapsedMs <= 0) {
        return 0;
    }
    return double(totalBytes) * 8.0 / (double(elapsedMs) / 1000.0);
}

}  // namespace kovra
