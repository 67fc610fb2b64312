#include "utilities/replay_cache.h"

#include "utilities/clock.h"

namespace kovra {

ReplayCache::ReplayCache(const Clock& clock, qint64 windowMs, int capacity)
    : _clock(clock), _windowMs(windowMs), _capacity(capacity) {
    Q_ASSERT(windowMs > 0 && capacity > 0);
}

bool ReplayCache::contains(const QString& key) const {
    const auto it = _index.constFind(key);
    return it != _index.cend() && _clock.monotonicMs() - (*it)->seenMs < _windowMs;
}

void ReplayCache::remember(const QString& key) {
    const qint64 now = _clock.monotonicMs();
    _dropExpired(now);
    if (const auto it = _index.find(key); it != _index.end()) {
        Entries::iterator entry = *it;
        entry->seenMs = now;
        _entries.splice(_entries.end(), _entries, entry);
        return;
    }
    if (int(_entries.size()) >= _capacity) {
        _index.remove(_entries.front().key);
        _entries.pop_front();
    }
    _entries.push_back(Entry{key, now});
    _index.insert(key, std::prev(_entries.end()));
}

void ReplayCache::_dropExpired(qint64 nowMs) {
    while (!_entries.empty() && nowMs - _entries.front().seenMs >= _windowMs) {
        _index.remove(_entries.front().key);
        _entries.pop_front();
    }
}

}  // namespace kovra
