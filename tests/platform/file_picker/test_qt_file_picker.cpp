// The open-file dialog as the program opens it: it answers through its
// signals while the event loop goes on, several files at once, none when
// closed, the photo filter for photos, and "already active" while open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <optional>

#include "expect_throws.h"
#include "file_picker/file_picker.h"
#include "run_task.h"
#include "utilities/async.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

using Answer = std::optional<std::optional<QStringList>>;

struct FilePickerTest : ::testing::Test {
    QTemporaryDir folder;
    platform::QtFilePicker picker{[] { return nullptr; }};

    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget)) {
                delete dialog;
            }
        }
    }

    QString file(const QString& name) {
        QFile out(folder.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("x");
        return QFileInfo(out).absoluteFilePath();
    }

    // Starts a pick; its answer lands in the returned slot.
    std::shared_ptr<Answer> start(bool photos) {
        auto answer = std::make_shared<Answer>();
        spawn(
            [](platform::FilePicker& picker, bool photos, std::shared_ptr<Answer> out) -> QCoro::Task<void> {
                *out = co_await picker.pick(photos);
            }(picker, photos, answer),
            QStringLiteral("test pick"));
        return answer;
    }

    static QFileDialog* shownDialog() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(FilePickerTest, SeveralFilesChosenInTheDialogAreTheAnswerWhileTheLoopRuns) {
    const QString first = file(QStringLiteral("a report.pdf"));
    const QString second = file(QStringLiteral("b.txt"));
    auto answer = start(false);
    ASSERT_TRUE(waitUntil([] { return shownDialog() != nullptr; }));
    QFileDialog* dialog = shownDialog();
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QFileDialog::tr("All Files (*)")});
    // The program's own timers go on while the dialog waits.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(waitUntil([&] { return ticked; }));
    EXPECT_FALSE(answer->has_value());

    dialog->setDirectory(folder.path());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("\"a report.pdf\" \"b.txt\""));
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    ASSERT_TRUE(answer->value().has_value());
    QStringList picked = *answer->value();
    picked.sort();
    EXPECT_EQ(picked, (QStringList{first, second}));
    EXPECT_FALSE(picker.isOpen());
}

TEST_F(FilePickerTest, ClosingTheDialogAnswersNoneAndAnOpenOneRefusesASecond) {
    auto answer = start(true);
    ASSERT_TRUE(waitUntil([] { return shownDialog() != nullptr; }));
    EXPECT_TRUE(picker.isOpen());
    const auto second =
        test::expectThrows<platform::PickerAlreadyActive>([&] { test::runTask(picker.pick(false)); });
    EXPECT_EQ(second.message(), QStringLiteral("already_active"));
    // The first dialog is still the one open, and still answers.
    shownDialog()->reject();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_FALSE(answer->value().has_value());

    // Closed, the picker opens again.
    auto again = start(false);
    ASSERT_TRUE(waitUntil([] { return shownDialog() != nullptr; }));
    shownDialog()->close();
    ASSERT_TRUE(waitUntil([&] { return again->has_value(); }));
    EXPECT_FALSE(again->value().has_value());
}

TEST_F(FilePickerTest, ThePhotoPickerFiltersPhotosAndVideosInEitherCase) {
    auto answer = start(true);
    ASSERT_TRUE(waitUntil([] { return shownDialog() != nullptr; }));
    QFileDialog* dialog = shownDialog();
    ASSERT_EQ(dialog->nameFilters().size(), 1);
    const QStringList patterns = dialog->nameFilters().first().split(QLatin1Char(' '));
    for (const char* ext :
         {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "mp4", "mov", "m4v", "avi", "mkv"}) {
        const QString lower = QStringLiteral("*.") + QLatin1String(ext);
        EXPECT_TRUE(patterns.contains(lower)) << ext;
        EXPECT_TRUE(patterns.contains(QStringLiteral("*.") + QString::fromLatin1(ext).toUpper())) << ext;
    }
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
}
