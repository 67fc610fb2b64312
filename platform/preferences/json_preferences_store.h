#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "preferences/preferences_store.h"

namespace kovra::platform {

// Preferences as one JSON object in one file, read once at open and rewritten
// atomically (QSaveFile) on every change. JSON keeps true apart from "true",
// which an INI file does not.
class JsonPreferencesStore final : public PreferencesStore {
public:
    using Note = std::function<void(const QString&)>;

    // Never fails: a missing file is an empty store; a file that cannot be
    // read as a JSON object is moved aside (never overwritten) and the store
    // starts empty. `note` hears what happened, without file contents.
    static std::unique_ptr<JsonPreferencesStore> open(const QString& path, const Note& note = {});

    // "$KOVRA_PROFILE_DIR/preferences.json" when that is set, else
    // "<XDG config home>/kovra/preferences.json".
    static QString defaultPath();

    ~JsonPreferencesStore() override;

    std::optional<bool> getBool(const QString& key) const override;
    std::optional<QString> getString(const QString& key) const override;
    std::optional<QStringList> getStringList(const QString& key) const override;

    void setBool(const QString& key, bool value) override;
    void setString(const QString& key, const QString& value) override;
    void setStringList(const QString& key, const QStringList& value) override;
    void remove(const QString& key) override;

    const QString& path() const { return _path; }

private:
    explicit JsonPreferencesStore(QString path);
    void _write();

    QString _path;
    std::unique_ptr<nlohmann::ordered_json> _values;
    // Set when an unreadable file could not be moved aside: writing would
    // destroy it, so every write fails instead.
    QString _blockedReason;
};

}  // namespace kovra::platform
