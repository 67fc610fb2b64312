#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "qt_printers.h"
#include "services/lan_file_names.h"
#include "services/lan_transfer_service.h"

using namespace kovra;

namespace {

void touch(const QString& path, const QByteArray& content = "x") {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

TEST(LanFileNames, PeerNamesBecomeOneSafeName) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"a/b:c?.txt", "a_b_c_.txt"},
        {"..\\..\\etc\\passwd", ".._.._etc_passwd"},
        {"x*y\"z<w>v|u", "x_y_z_w_v_u"},
        {"  report.pdf \t", "report.pdf"},
        {QString("a") + QChar(0x01) + "b" + QChar(0x7f) + "c\n", "abc"},
        {"   ", "received_file"},
        {QString(QChar(0x07)) + QChar(0x1f), "received_file"},
        {"", "received_file"},
        {".", "received_file"},
        {"..", "received_file"},
        {" .. ", "received_file"},
        {"...", "..."},
        {"Grüße 日本.txt", "Grüße 日本.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_safeFileName(c.in), c.out) << c.in.toStdString();
    }
}

TEST(LanFileNames, LongNamesAreCutToNameMaxKeepingTheExtension) {
    const QString stem = QString(300, QChar(0x65e5));  // 3 UTF-8 bytes each
    const QString safe = _safeFileName(stem + ".pdf");
    EXPECT_LE(safe.toUtf8().size(), kMaxFileNameBytes);
    EXPECT_TRUE(safe.endsWith(".pdf"));
    EXPECT_EQ(safe.toUtf8().size(), 4 + 3 * 83);  // whole code points only

    // A surrogate pair is never split.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QString many;
    for (int i = 0; i < 100; ++i) {
        many += emoji;
    }
    const QString cut = _safeFileName(many);
    EXPECT_EQ(cut.toUtf8().size(), 252);
    EXPECT_FALSE(cut.back().isHighSurrogate());

    // De-duplicated names stay within the limit as well.
    const QString numbered = _candidateName(safe, 12);
    EXPECT_LE(numbered.toUtf8().size(), kMaxFileNameBytes);
    EXPECT_TRUE(numbered.endsWith(" (12).pdf"));
}

TEST(LanFileNames, CandidatesNumberTheStem) {
    const struct {
        QString name;
        int n;
        QString out;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},     {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 2, "report (2).pdf"}, {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"README", 1, "README (1)"},         {".profile", 1, " (1).profile"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_candidateName(c.name, c.n), c.out) << c.name.toStdString() << " " << c.n;
    }
}

TEST(LanFileNames, MovingIntoPlaceNeverReplacesAFile) {
    QTemporaryDir dir;
    touch(dir.filePath("report.pdf"), "old");
    touch(dir.filePath("report (1).pdf"), "old1");
    const QString temp = dir.filePath(".part");
    touch(temp, "new");

    const QString path = _moveToUniquePath(temp, dir.path(), "report.pdf");
    EXPECT_EQ(QFileInfo(path).fileName(), "report (2).pdf");
    EXPECT_EQ(readAll(path), "new");
    EXPECT_EQ(readAll(dir.filePath("report.pdf")), "old");
    EXPECT_EQ(readAll(dir.filePath("report (1).pdf")), "old1");
    EXPECT_FALSE(QFile::exists(temp));

    // A planted symlink under the wanted name is not followed or replaced.
    const QString target = dir.filePath("elsewhere");
    touch(target, "keep");
    ASSERT_TRUE(QFile::link(target, dir.filePath("notes.txt")));
    touch(temp, "second");
    const QString second = _moveToUniquePath(temp, dir.path(), "notes.txt");
    EXPECT_EQ(QFileInfo(second).fileName(), "notes (1).txt");
    EXPECT_EQ(readAll(target), "keep");
}

TEST(LanFileNames, UploadNamesAreDistinctWithinABatch) {
    auto files = [](std::initializer_list<const char*> names) {
        std::vector<OutgoingFile> out;
        for (const char* n : names) {
            out.push_back(OutgoingFile{QStringLiteral("/tmp/x"), QString::fromUtf8(n), 1, {}});
        }
        return out;
    };
    const struct {
        std::vector<OutgoingFile> in;
        std::vector<QString> out;
    } cases[] = {
        {files({"photo.jpg", "photo.jpg", "photo.jpg"}), {"photo.jpg", "photo (1).jpg", "photo (2).jpg"}},
        // Exact match only: a differently cased name is left alone.
        {files({"a.txt", "A.txt", "a.txt"}), {"a.txt", "A.txt", "a (1).txt"}},
        // A chosen numbered name pushes a later literal one further.
        {files({"b (1).txt", "b.txt", "b.txt"}), {"b (1).txt", "b.txt", "b (2).txt"}},
        {files({"README", "README"}), {"README", "README (1)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanTransferService::_uniqueUploadNames(c.in), c.out);
    }
}
