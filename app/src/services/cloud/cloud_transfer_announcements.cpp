#include "services/cloud/cloud_transfer_announcements.h"

#include <algorithm>

namespace kovra {

CloudTransferAnnouncements::CloudTransferAnnouncements(CloudAnnouncementLimits limits)
    : _limits(limits), _senders(limits.burstPerSender, limits.perSecondPerSender, limits.sendersTracked) {}

CloudTransferAnnouncements::Offer CloudTransferAnnouncements::offer(const CloudTransferCreatedEvent& event,
                                                                    qint64 nowMs) {
    for (const CloudTransferCreatedEvent& queued : std::as_const(_queued)) {
        if (queued.transferId == event.transferId) {
            return Offer::coalesced;
        }
    }
    if (_queued.size() >= _limits.maxQueued || !_senders.take(event.senderId, nowMs)) {
        _lastDropMs = nowMs;
        return Offer::dropped;
    }
    _queued.append(event);
    return Offer::queued;
}

QList<CloudTransferCreatedEvent> CloudTransferAnnouncements::take(int maxCount) {
    if (_queued.isEmpty() || maxCount <= 0) {
        return {};
    }
    QList<CloudTransferCreatedEvent> events = _queued.first(std::min<qsizetype>(maxCount, _queued.size()));
    _queued.remove(0, events.size());
    return events;
}

std::optional<qint64> CloudTransferAnnouncements::_lookAgainAtMs() const {
    if (!_lastDropMs) {
        return std::nullopt;
    }
    qint64 at = *_lastDropMs + _limits.lookAgainQuietMs;
    if (_lastLookAgainMs) {
        at = std::max(at, *_lastLookAgainMs + _limits.lookAgainEveryMs);
    }
    return at;
}

std::optional<qint64> CloudTransferAnnouncements::lookAgainInMs(qint64 nowMs) const {
    const std::optional<qint64> at = _lookAgainAtMs();
    if (!at) {
        return std::nullopt;
    }
    if (*at > nowMs) {
        return *at - nowMs;
    }
    return _queued.size() < _limits.maxQueued ? 0 : _limits.lookAgainQuietMs;
}

bool CloudTransferAnnouncements::lookAgainDue(qint64 nowMs) const {
    return lookAgainInMs(nowMs) == 0;
}

void CloudTransferAnnouncements::lookedAgain(qint64 nowMs) {
    _lastDropMs.reset();
    _lastLookAgainMs = nowMs;
}

}  // namespace kovra
