#include "preferences/json_preferences_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include <QStandardPaths>

#include "utilities/errors.h"
#include "utilities/json_parse.h"
#include "utilities/json_text.h"

namespace kovra::platform {

namespace {

// A free name beside the unreadable file, so repeated failures keep every copy.
QString asideName(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 1; QFileInfo::exists(candidate); ++n) {
        candidate = path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
    }
    return candidate;
}

}  // namespace

JsonPreferencesStore::JsonPreferencesStore(QString path)
    : _path(std::move(path)), _values(std::make_unique<Json>(Json::object())) {}

JsonPreferencesStore::~JsonPreferencesStore() = default;

QString JsonPreferencesStore::defaultPath() {
    // KOVRA_PROFILE_DIR moves a whole profile (tests, several instances on
    // one account); it replaces "<config>/kovra" here.
    const QString profile = qEnvironmentVariable("KOVRA_PROFILE_DIR");
    const QString dir = !profile.isEmpty()
                            ? QDir::cleanPath(profile)
                            : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                                  .filePath(QStringLiteral("kovra"));
    return QDir(dir).filePath(QStringLiteral("preferences.json"));
}

std::unique_ptr<JsonPreferencesStore> JsonPreferencesStore::open(const QString& path, const Note& note) {
    std::unique_ptr<JsonPreferencesStore> store(new JsonPreferencesStore(path));
    QFile file(path);
    if (!file.exists()) {
        return store;
    }
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("unreadable");
    } else {
        const QByteArray bytes = file.readAll();
        file.close();
        // The error text is dropped: parser messages may quote the content.
        Json parsed;
        try {
            parsed = parseJson(bytes);
        } catch (const FormatException&) {
        }
        if (parsed.is_object()) {
            *store->_values = std::move(parsed);
            return store;
        }
        problem = QStringLiteral("not a JSON object");
    }
    const QString aside = asideName(path);
    if (QFile::rename(path, aside)) {
        if (note) {
            note(
                QStringLiteral("PreferencesStore: open: moved aside: reason=%1 path=%2").arg(problem, aside));
        }
    } else {
        store->_blockedReason = QStringLiteral("could not move the unreadable file aside");
        if (note) {
            note(QStringLiteral("PreferencesStore: open: cannot move aside: reason=%1 path=%2")
                     .arg(problem, path));
        }
    }
    return store;
}

// A stored value of another type reads as none.
std::optional<bool> JsonPreferencesStore::getBool(const QString& key) const {
    const Json* value = jsonMember(*_values, utf8(key));
    return value ? jsonBool(*value) : std::nullopt;
}

std::optional<QString> JsonPreferencesStore::getString(const QString& key) const {
    const Json* value = jsonMember(*_values, utf8(key));
    return value ? jsonString(*value) : std::nullopt;
}

std::optional<QStringList> JsonPreferencesStore::getStringList(const QString& key) const {
    const Json* value = jsonMember(*_values, utf8(key));
    const auto items = value ? jsonArrayOf(*value, jsonString) : std::nullopt;
    if (!items) {
        return std::nullopt;
    }
    return QStringList(items->begin(), items->end());
}

void JsonPreferencesStore::setBool(const QString& key, bool value) {
    (*_values)[utf8(key)] = value;
    _write();
}

void JsonPreferencesStore::setString(const QString& key, const QString& value) {
    (*_values)[utf8(key)] = utf8(value);
    _write();
}

void JsonPreferencesStore::setStringList(const QString& key, const QStringList& value) {
    Json list = Json::array();
    for (const QString& item : value) {
        list.push_back(utf8(item));
    }
    (*_values)[utf8(key)] = std::move(list);
    _write();
}

void JsonPreferencesStore::remove(const QString& key) {
    _values->erase(utf8(key));
    _write();
}

void JsonPreferencesStore::_write() {
    auto fail = [this](const QString& why) {
        throw PreferencesWriteError(
            QStringLiteral("PreferencesStore: write failed: path=%1 error=%2").arg(_path, why));
    };
    if (!_blockedReason.isEmpty()) {
        fail(_blockedReason);
    }
    const QString dir = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(dir)) {
        fail(QStringLiteral("cannot create folder"));
    }
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(file.errorString());
    }
    // Group lists and favourites end up here too: owner-only, like the rest of the profile.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The library's dump(2), bytes and errors alike (invalid UTF-8 raises).
    const std::string text = jsonTextOf(*_values, 2);
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        const QString error = file.errorString();
        file.cancelWriting();
        fail(error);
    }
    if (!file.commit()) {
        fail(file.errorString());
    }
}

}  // namespace kovra::platform
