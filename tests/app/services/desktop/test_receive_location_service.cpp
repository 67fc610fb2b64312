#include <gtest/gtest.h>

#include "fake_known_folders.h"
#include "run_task.h"
#include "services/desktop/receive_location_service.h"
#include "utilities/errors.h"

using namespace kovra;

TEST(ReceiveLocationService, PrefersDownloadsThenDocumentsAndFailsWithNeither) {
    test::FakeKnownFolders folders;
    ReceiveLocationService::setKnownFoldersForTest(&folders);

    folders.downloadsPath = QStringLiteral("/home/u/Downloads");
    folders.documentsPath = QStringLiteral("/home/u/Documents");
    EXPECT_EQ(test::runTask(ReceiveLocationService::defaultDirectory()), "/home/u/Downloads");

    folders.downloadsPath.reset();
    EXPECT_EQ(test::runTask(ReceiveLocationService::defaultDirectory()), "/home/u/Documents");

    folders.documentsPath.reset();
    EXPECT_THROW(test::runTask(ReceiveLocationService::defaultDirectory()), StateError);
    ReceiveLocationService::setKnownFoldersForTest(nullptr);
}
