#pragma once

#include <QHash>
#include <QString>
#include <limits>
#include <list>

namespace kovra {

class Clock;

// Keys seen lately (nonces, identity:nonce pairs), so that a message carrying
// one again is known for a replay. A key is remembered for a window from its
// latest sighting, and at most `capacity` keys are held: a flood of fresh keys
// pushes out the oldest instead of growing the memory.
class ReplayCache {
public:
    // A window that never closes: only the capacity forgets.
    static constexpr qint64 kForever = std::numeric_limits<qint64>::max();

    // Ages are read from the clock's monotonic time.
    ReplayCache(const Clock& clock, qint64 windowMs, int capacity);

    // True while `key` is remembered: seen less than the window ago and not
    // yet pushed out.
    bool contains(const QString& key) const;
    // Remembers `key` from now on; one already remembered starts its window
    // again and becomes the newest.
    void remember(const QString& key);

private:
    struct Entry {
        QString key;
        qint64 seenMs;
    };
    using Entries = std::list<Entry>;

    void _dropExpired(qint64 nowMs);

    const Clock& _clock;
    qint64 _windowMs;
    int _capacity;
    Entries _entries;  // oldest first; monotonic time keeps it in window order too
    QHash<QString, Entries::iterator> _index;
};

}  // namespace kovra
