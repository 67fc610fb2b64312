#include "services/receive_location_service.h"

#include "platform/known_folders/known_folders.h"
#include "utilities/errors.h"

namespace kovra {

namespace {

KnownFolders*& foldersOverride() {
    static KnownFolders* folders = nullptr;
    return folders;
}

}  // namespace

QCoro::Task<QString> ReceiveLocationService::defaultDirectory() {
    KnownFolders& folders = foldersOverride() ? *foldersOverride() : KnownFolders::system();
    if (auto downloads = folders.downloads()) {
        co_return *downloads;
    }
    if (auto documents = folders.documents()) {
        co_return *documents;
    }
    throw StateError(QStringLiteral("ReceiveLocationService: no Downloads or Documents folder"));
}

void ReceiveLocationService::setKnownFoldersForTest(KnownFolders* folders) {
    foldersOverride() = folders;
}

}  // namespace kovra
