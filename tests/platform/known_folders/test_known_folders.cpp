#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "known_folders/known_folders.h"

using namespace kovra;

// Runs in the test main's private HOME.
TEST(SystemKnownFolders, MakesAMissingDownloadsFolderAndRefusesOneThatCannotBe) {
    const QString downloads = QDir::home().filePath(QStringLiteral("Downloads"));
    QDir(downloads).removeRecursively();
    ASSERT_FALSE(QFileInfo::exists(downloads));

    EXPECT_EQ(platform::KnownFolders::system().downloads(), downloads);
    EXPECT_TRUE(QFileInfo(downloads).isDir());

    // A plain file where the folder should be: no Downloads to offer.
    QDir(downloads).removeRecursively();
    QFile blocker(downloads);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(platform::KnownFolders::system().downloads(), std::nullopt);
    EXPECT_EQ(platform::KnownFolders::system().documents(),
              QDir::home().filePath(QStringLiteral("Documents")));

    QFile::remove(downloads);
    QDir().mkpath(downloads);
}
