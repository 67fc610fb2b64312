#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "models/cloud_events.h"
#include "utilities/keyed_budget.h"

namespace kovra {

struct CloudAnnouncementLimits {
    int maxQueued = 64;
    // Per sender: a burst, then a steady rate; each announcement taken costs
    // a state request or a question to the user.
    int burstPerSender = 16;
    int perSecondPerSender = 4;
    int sendersTracked = 256;
    // Once announcements were dropped, the pending transfers are heard again
    // when none has been dropped for this long...
    qint64 lookAgainQuietMs = 5'000;
    // ...and never sooner than this after the last time.
    qint64 lookAgainEveryMs = 60'000;
};

// Announced cloud transfers waiting to be decided. A service, or whoever
// reaches this device's events, can announce without end, so what is kept
// is bounded: announcements are coalesced by transfer id, each sender has a
// budget, and at most `maxQueued` wait in all. What does not fit is
// dropped, not held; as it may have been a real transfer, the owner hears
// the pending transfers again from the service once the burst is over.
// Times are monotonic milliseconds. UI thread only.
class CloudTransferAnnouncements {
public:
    enum class Offer { queued, coalesced, dropped };

    explicit CloudTransferAnnouncements(CloudAnnouncementLimits limits = {});

    Offer offer(const CloudTransferCreatedEvent& event, qint64 nowMs);
    // The oldest `maxCount`, in arrival order.
    QList<CloudTransferCreatedEvent> take(int maxCount);
    bool isEmpty() const { return _queued.isEmpty(); }
    qsizetype size() const { return _queued.size(); }
    const CloudAnnouncementLimits& limits() const { return _limits; }

    // Something was dropped since the pending transfers were last heard again.
    bool hasDropped() const { return _lastDropMs.has_value(); }
    // How long until they should be heard again (none while nothing was
    // dropped), and whether it is time: the burst is over and there is room
    // for what comes. While the queue is full, the answer is a quiet period.
    std::optional<qint64> lookAgainInMs(qint64 nowMs) const;
    bool lookAgainDue(qint64 nowMs) const;
    void lookedAgain(qint64 nowMs);

private:
    std::optional<qint64> _lookAgainAtMs() const;

    CloudAnnouncementLimits _limits;
    QList<CloudTransferCreatedEvent> _queued;
    KeyedRateBudget _senders;
    std::optional<qint64> _lastDropMs;
    std::optional<qint64> _lastLookAgainMs;
};

}  // namespace kovra
