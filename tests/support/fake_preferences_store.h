#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <variant>

#include "preferences/preferences_store.h"

namespace kovra::test {

// In-memory preferences. Counts writes; with `failWrites` set every change is
// kept in memory and then reported as a failed write, as the file store does.
class FakePreferencesStore final : public platform::PreferencesStore {
public:
    using Value = std::variant<bool, QString, QStringList>;

    QMap<QString, Value> values;
    int writes = 0;
    bool failWrites = false;

    std::optional<bool> getBool(const QString& key) const override { return get<bool>(key); }
    std::optional<QString> getString(const QString& key) const override { return get<QString>(key); }
    std::optional<QStringList> getStringList(const QString& key) const override {
        return get<QStringList>(key);
    }

    void setBool(const QString& key, bool value) override { put(key, value); }
    void setString(const QString& key, const QString& value) override { put(key, value); }
    void setStringList(const QString& key, const QStringList& value) override { put(key, value); }
    void remove(const QString& key) override {
        values.remove(key);
        written();
    }

private:
    template <typename T>
    std::optional<T> get(const QString& key) const {
        auto it = values.find(key);
        if (it == values.end() || !std::holds_alternative<T>(*it)) {
            return std::nullopt;
        }
        return std::get<T>(*it);
    }
    void put(const QString& key, Value value) {
        values.insert(key, std::move(value));
        written();
    }
    void written() {
        ++writes;
        if (failWrites) {
            throw platform::PreferencesWriteError(
                "PreferencesStore: write failed: path=fake error=disk full");
        }
    }
};

}  // namespace kovra::test
