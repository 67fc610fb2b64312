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
    // No interval to measure, or fewer bytes than last time (a file that grew
    // after it was picked is counted at its picked size once done): the rate
    // stays as it was rather than turning negative.
    if (elapsedMs > 0 && bytesDone >= _lastBytes) {
        const double instant = double(bytesDone - _lastBytes) * 8.0 / (double(elapsedMs) / 1000.0);
        _rateBps = _rateBps == 0 ? instant : kRateKeep * _rateBps + kRateTake * instant;
    }
    _lastMs = now;
    _lastBytes = bytesDone;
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
