#pragma once

#include <QCoro/QCoroTimer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <optional>

#include "services/device/secure_key_store.h"
#include "utilities/errors.h"

namespace kovra::test {

// In-memory secure store. Calls complete at once unless `setYielding(true)`,
// which makes every call wait for one turn of the event loop, so concurrent
// callers interleave as they would on the real store.
class FakeSecureKeyStore final : public SecureKeyStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await turn();
        ++_reads;
        const auto it = _entries.find(key);
        if (it == _entries.end()) {
            co_return std::nullopt;
        }
        // Through a local: QCoro 0.8 moves from a co_returned lvalue of
        // another type.
        std::optional<QString> value = it->second;
        co_return value;
    }
    QCoro::Task<void> write(QString key, QString value) override {
        co_await turn();
        if (_failWrites) {
            throw StateError(QStringLiteral("Secure storage write failed: key=") + key);
        }
        _writes.append(key);
        _entries[key] = value;
    }
    QCoro::Task<void> deleteKey(QString key) override {
        co_await turn();
        _deletes.append(key);
        _entries.erase(key);
    }

    void setYielding(bool yielding) { _yielding = yielding; }
    // Every later write fails and stores nothing, as a locked keyring does.
    void setFailingWrites(bool failing) { _failWrites = failing; }

    // Direct access for arranging and inspecting state.
    std::map<QString, QString>& entries() { return _entries; }
    std::optional<QString> value(const QString& key) const {
        const auto it = _entries.find(key);
        return it == _entries.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    bool contains(const QString& key) const { return _entries.contains(key); }
    // Keys in the order they were written or deleted.
    const QStringList& writes() const { return _writes; }
    const QStringList& deletes() const { return _deletes; }
    int reads() const { return _reads; }
    void clearLog() {
        _writes.clear();
        _deletes.clear();
        _reads = 0;
    }

private:
    QCoro::Task<void> turn() {
        if (_yielding) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    }

    std::map<QString, QString> _entries;
    QStringList _writes;
    QStringList _deletes;
    int _reads = 0;
    bool _yielding = false;
    bool _failWrites = false;
};

}  // namespace kovra::test
