#include "services/desktop/receive_location_service.h"

#include "known_folders/known_folders.h"
#include "utilities/errors.h"

namespace kovra {

namespace {

platform::KnownFolders*& foldersOverride() {
    static platform::KnownFolders* folders = nullptr;
    return folders;
}

}  // namespace

QCoro::Task<QString> ReceiveLocationService::defaultDirectory() {
    platform::KnownFolders& folders =
        foldersOverride() ? *foldersOverride() : platform::KnownFolders::system();
    if (auto downloads = folders.downloads()) {
        co_return *downloads;
    }
    if (auto documents = folders.documents()) {
        co_return *documents;
    }
    throw StateError(QStringLiteral("ReceiveLocationService: no Downloads or Documents folder"));
}

void ReceiveLocationService::setKnownFoldersForTest(platform::KnownFolders* folders) {
    foldersOverride() = folders;
}

}  // namespace kovra
