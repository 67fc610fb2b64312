#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "utilities/errors.h"

namespace kovra::platform {

// A write that did not reach the disk. The value stays in memory; the caller
// decides whether to log.
class PreferencesWriteError : public KovraException {
public:
    using KovraException::KovraException;
};

// Typed preferences: booleans, strings and string lists under text keys. A
// value of another type than asked for reads as absent.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual std::optional<bool> getBool(const QString& key) const = 0;
    virtual std::optional<QString> getString(const QString& key) const = 0;
    virtual std::optional<QStringList> getStringList(const QString& key) const = 0;

    // Each change is kept in memory first, then written through; a failed
    // write throws PreferencesWriteError.
    virtual void setBool(const QString& key, bool value) = 0;
    virtual void setString(const QString& key, const QString& value) = 0;
    virtual void setStringList(const QString& key, const QStringList& value) = 0;
    virtual void remove(const QString& key) = 0;
};

}  // namespace kovra::platform
