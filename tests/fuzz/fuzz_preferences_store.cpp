// The preferences file as the store opens it, whatever another process or a
// broken disk left in it. A file that is not a JSON object is moved aside
// unchanged and the store starts empty; one that is keeps every value
// through a rewrite.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_finding.h"
#include "preferences/json_preferences_store.h"

using kovra::fuzz::finding;
using kovra::platform::JsonPreferencesStore;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kKeysChecked = 16;

struct Typed {
    std::optional<bool> flag;
    std::optional<QString> text;
    std::optional<QStringList> list;
    bool operator==(const Typed&) const = default;
};

Typed read(const JsonPreferencesStore& store, const QString& key) {
    return {store.getBool(key), store.getString(key), store.getStringList(key)};
}

QTemporaryDir& folder() {
    static QTemporaryDir* dir = new QTemporaryDir;
    return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!folder().isValid()) {
        kovra::fuzz::harnessFailure("no folder for the preferences file");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QDir dir(folder().path());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            kovra::fuzz::harnessFailure("cannot write the preferences file");
        }
    }

    auto store = JsonPreferencesStore::open(path);
    const Json parsed = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!parsed.is_object()) {
        // Moved aside as it was; nothing is read from it.
        const QStringList aside = dir.entryList({QStringLiteral("preferences.json.corrupt-*")}, QDir::Files);
        QFile moved(aside.isEmpty() ? QString() : dir.filePath(aside.value(0)));
        if (QFile::exists(path) || aside.size() != 1 || !moved.open(QIODevice::ReadOnly) ||
            moved.readAll() != bytes) {
            finding("an unreadable preferences file was not moved aside unchanged");
        }
        if (store->getBool(QStringLiteral("a")) || store->getString(QStringLiteral("a"))) {
            finding("a store over an unreadable file is not empty");
        }
    } else {
        QStringList keys;
        std::vector<Typed> before;
        for (auto it = parsed.begin(); it != parsed.end() && keys.size() < kKeysChecked; ++it) {
            keys.append(QString::fromStdString(it.key()));
            before.push_back(read(*store, keys.back()));
        }
        // A write rewrites the whole file; reopened, every value reads the same.
        store->setBool(QStringLiteral("kovra.fuzz.written"), true);
        auto reopened = JsonPreferencesStore::open(path);
        for (int i = 0; i < keys.size(); ++i) {
            if (keys[i] != QLatin1String("kovra.fuzz.written") &&
                read(*reopened, keys[i]) != before[size_t(i)]) {
                finding("a preference changed through a rewrite of the file");
            }
        }
        if (reopened->getBool(QStringLiteral("kovra.fuzz.written")) != true) {
            finding("a written preference did not reach the file");
        }
    }
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        dir.remove(entry);
    }
    return 0;
}
