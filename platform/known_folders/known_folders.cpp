#include "known_folders/known_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace kovra::platform {

namespace {

// Qt names ~/Downloads even when it does not exist; a receive into it would
// then fail on the first file, so the folder is made here.
std::optional<QString> existingOrCreated(QStandardPaths::StandardLocation location) {
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty() || !QDir().mkpath(path)) {
        return std::nullopt;
    }
    return QDir::cleanPath(path);
}

class SystemKnownFolders final : public KnownFolders {
public:
    std::optional<QString> downloads() override {
        return existingOrCreated(QStandardPaths::DownloadLocation);
    }
    std::optional<QString> documents() override {
        return existingOrCreated(QStandardPaths::DocumentsLocation);
    }
    QString temp() override { return QDir::tempPath(); }
    std::optional<QString> appData() override { return existingOrCreated(QStandardPaths::AppDataLocation); }
};

}  // namespace

KnownFolders& KnownFolders::system() {
    static SystemKnownFolders folders;
    return folders;
}

}  // namespace kovra::platform
