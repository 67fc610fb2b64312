// The one naming module: each cleaning rule and the numbering against a table
// of cases, and taking names in a real temporary folder (clashes, planted
// symlinks, two writers wanting one name).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <stdexcept>

#include "qt_printers.h"
#include "utilities/errors.h"
#include "utilities/file_names.h"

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

QStringList namesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Each case of a fixture gets a folder of its own.
class FileNamesFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString at(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

}  // namespace

TEST(FileNames, ReceivedNamesBecomeOneSafeName) {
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
        {".bashrc", ".bashrc"},
        {"Grüße 日本.txt", "Grüße 日本.txt"},
        // C1 controls go like C0 ones; U+00A0 just above them stays.
        {QString("a") + QChar(0x80) + "b" + QChar(0x9f) + "c.txt", "abc.txt"},
        {QString("nb") + QChar(0xa0) + "sp.txt", QString("nb") + QChar(0xa0) + "sp.txt"},
        {QString(QChar(0x85)) + QChar(0x9b), "received_file"},
        // Direction controls could show "invoice\u202egpj.exe" as "invoiceexe.jpg".
        {QString("invoice") + QChar(0x202e) + "gpj.exe", "invoicegpj.exe"},
        {QString(QChar(0x200e)) + "a" + QChar(0x200f) + ".txt", "a.txt"},
        {QString(QChar(0x202a)) + QChar(0x202b) + QChar(0x202c) + QChar(0x202d) + "b.txt", "b.txt"},
        {QString(QChar(0x2066)) + QChar(0x2067) + QChar(0x2068) + "c" + QChar(0x2069) + ".pdf", "c.pdf"},
        {QString(QChar(0x202e)) + QChar(0x2066), "received_file"},
        // Their neighbours are ordinary text.
        {QString("d") + QChar(0x200d) + QChar(0x2029) + QChar(0x202f) + QChar(0x2065) + QChar(0x206a),
         QString("d") + QChar(0x200d) + QChar(0x2029) + QChar(0x202f) + QChar(0x2065) + QChar(0x206a)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanReceivedFileName(c.in), c.out) << c.in.toStdString();
    }
}

TEST(FileNames, LongReceivedNamesAreCutToNameMaxKeepingTheExtension) {
    const QString stem = QString(300, QChar(0x65e5));  // 3 UTF-8 bytes each
    const QString safe = cleanReceivedFileName(stem + ".pdf");
    EXPECT_LE(safe.toUtf8().size(), kMaxFileNameBytes);
    EXPECT_TRUE(safe.endsWith(".pdf"));
    EXPECT_EQ(safe.toUtf8().size(), 4 + 3 * 83);  // whole code points only

    // A surrogate pair is never split.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QString many;
    for (int i = 0; i < 100; ++i) {
        many += emoji;
    }
    const QString cut = cleanReceivedFileName(many);
    EXPECT_EQ(cut.toUtf8().size(), 252);
    EXPECT_FALSE(cut.back().isHighSurrogate());

    // Numbered names stay within the limit as well.
    const QString numbered = numberedName(safe, 12, kMaxFileNameBytes);
    EXPECT_LE(numbered.toUtf8().size(), kMaxFileNameBytes);
    EXPECT_TRUE(numbered.endsWith(" (12).pdf"));
}

// The host's names only lose their folders: everything else is left for the
// copy to succeed or fail on, and "" lets the caller choose a fallback.
TEST(FileNames, SharedNamesKeepOnlyTheirLastComponent) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"a.txt", "a.txt"},
        {"../../escape.txt", "escape.txt"},
        {"sub\\dir\\w.txt", "w.txt"},
        {"/home/u/mixed\\sep/x.bin", "x.bin"},
        {QString("a") + QChar(0) + "b.txt", "ab.txt"},
        {".bashrc", ".bashrc"},
        {" spaced name ", " spaced name "},
        {"a:b*?.txt", "a:b*?.txt"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"dir/..", ""},
        {"dir/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanSharedFileName(c.in), c.out) << c.in.toStdString();
    }
}

TEST(FileNames, NumberingGoesBeforeTheLastExtension) {
    const QString longStem(300, QLatin1Char('s'));
    const struct {
        QString name;
        int n;
        int maxBytes;
        QString out;
    } cases[] = {
        {"report.pdf", 0, kMaxFileNameBytes, "report.pdf"},
        {"report.pdf", 1, kMaxFileNameBytes, "report (1).pdf"},
        {"report.pdf", 2, kMaxFileNameBytes, "report (2).pdf"},
        {"archive.tar.gz", 1, kMaxFileNameBytes, "archive.tar (1).gz"},
        {"README", 1, kMaxFileNameBytes, "README (1)"},
        {".profile", 1, kMaxFileNameBytes, " (1).profile"},
        // Text that looks like a placeholder is kept as it is.
        {"100%1 off.txt", 1, kNoNameByteLimit, "100%1 off (1).txt"},
        // Without a limit a long name is only ever lengthened.
        {longStem + ".txt", 3, kNoNameByteLimit, longStem + " (3).txt"},
        {longStem + ".txt", 3, kMaxFileNameBytes, QString(247, QLatin1Char('s')) + " (3).txt"},
        // An extension too long to keep is cut along with the rest.
        {"a." + longStem, 1, kMaxFileNameBytes, ("a (1)." + longStem).left(kMaxFileNameBytes)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberedName(c.name, c.n, c.maxBytes), c.out) << c.name.toStdString() << " " << c.n;
    }
}

TEST(FileNames, BatchNamesAreDistinct) {
    const struct {
        std::vector<QString> in;
        std::vector<QString> out;
    } cases[] = {
        {{"photo.jpg", "photo.jpg", "photo.jpg"}, {"photo.jpg", "photo (1).jpg", "photo (2).jpg"}},
        // Exact match only: a differently cased name is left alone.
        {{"a.txt", "A.txt", "a.txt"}, {"a.txt", "A.txt", "a (1).txt"}},
        // A chosen numbered name pushes a later literal one further.
        {{"b (1).txt", "b.txt", "b.txt"}, {"b (1).txt", "b.txt", "b (2).txt"}},
        {{"README", "README"}, {"README", "README (1)"}},
        {{".env", ".env"}, {".env", " (1).env"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uniqueBatchNames(c.in), c.out);
    }
}

TEST_F(FileNamesFolder, MovingIntoPlaceNeverReplacesAFile) {
    touch(at("report.pdf"), "old");
    touch(at("report (1).pdf"), "old1");
    const QString temp = at(".part");
    touch(temp, "new");

    const QString path = moveIntoPlaceNoReplace(temp, dir.path(), "report.pdf");
    EXPECT_EQ(QFileInfo(path).fileName(), "report (2).pdf");
    EXPECT_EQ(readAll(path), "new");
    EXPECT_EQ(readAll(at("report.pdf")), "old");
    EXPECT_EQ(readAll(at("report (1).pdf")), "old1");
    EXPECT_FALSE(QFile::exists(temp));

    // A planted symlink under the wanted name is not followed or replaced.
    const QString target = at("elsewhere");
    touch(target, "keep");
    ASSERT_TRUE(QFile::link(target, at("notes.txt")));
    touch(temp, "second");
    const QString second = moveIntoPlaceNoReplace(temp, dir.path(), "notes.txt");
    EXPECT_EQ(QFileInfo(second).fileName(), "notes (1).txt");
    EXPECT_EQ(readAll(target), "keep");

    // Any failure but a taken name is an error, not a reason to go on numbering.
    try {
        moveIntoPlaceNoReplace(at("gone.part"), dir.path(), "gone.txt");
        ADD_FAILURE() << "moved a file that is not there";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "cannot store gone.txt: No such file or directory");
    }
    EXPECT_FALSE(QFile::exists(at("gone (1).txt")));
}

TEST_F(FileNamesFolder, PartFilesAreHiddenFreshAndExclusive) {
    QFile first;
    QFile second;
    ASSERT_TRUE(openPartFile(first, dir.path()));
    ASSERT_TRUE(openPartFile(second, dir.path(), QIODevice::Unbuffered));
    EXPECT_NE(first.fileName(), second.fileName());
    for (const QFile* f : {&first, &second}) {
        const QString name = QFileInfo(f->fileName()).fileName();
        EXPECT_TRUE(name.startsWith(".kovra-") && name.endsWith(".part")) << name.toStdString();
        EXPECT_EQ(QFileInfo(f->fileName()).path(), dir.path());
        EXPECT_TRUE(f->isWritable());
    }
    EXPECT_EQ(second.openMode() & QIODevice::Unbuffered, QIODevice::Unbuffered);

    QFile nowhere;
    EXPECT_FALSE(openPartFile(nowhere, at("missing")));
    EXPECT_FALSE(nowhere.isOpen());
    EXPECT_FALSE(nowhere.errorString().isEmpty());
}

// What a run that ended midway left is swept at the next start: only our
// own part-file names, only regular files, never one this process writes.
// Ending with receives under way removes what this process was writing and
// nothing it has moved into place.
TEST_F(FileNamesFolder, StalePartFilesAreSweptAndHeldOnesRemovedAtTheEnd) {
    const QString stale = QStringLiteral(".kovra-AbCdEfGhIjKl-_09.part");
    touch(at(stale));
    const QStringList notOurs = {
        ".kovra-short.part",
        ".kovra-AbCdEfGhIjKl-_09.part.txt",
        "kovra-AbCdEfGhIjKl-_09.part",
        ".other-AbCdEfGhIjKl-_09.part",
        "movie.part",
        ".kovra-AbCdEfGhIjK=_09.part",
    };
    for (const QString& name : notOurs) {
        touch(at(name));
    }
    touch(at("outside"), "keep");
    ASSERT_TRUE(QFile::link(at("outside"), at(".kovra-LinkLinkLinkLink.part")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(".kovra-DirDirDirDirDirD.part"));
    QFile writing;
    ASSERT_TRUE(openPartFile(writing, dir.path()));
    const QString writingName = QFileInfo(writing.fileName()).fileName();
    EXPECT_TRUE(isOwnPartFileName(writingName)) << writingName.toStdString();
    QFile finished;
    ASSERT_TRUE(openPartFile(finished, dir.path()));
    finished.close();
    const QString placed = moveIntoPlaceNoReplace(finished.fileName(), dir.path(), "done.txt");

    EXPECT_EQ(removeStalePartFiles(dir.path()), QStringList{stale});
    const QStringList left = namesIn(dir.path());
    EXPECT_FALSE(left.contains(stale));
    for (const QString& name :
         notOurs + QStringList{writingName, ".kovra-LinkLinkLinkLink.part", "done.txt"}) {
        EXPECT_TRUE(left.contains(name)) << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(at(".kovra-DirDirDirDirDirD.part")).isDir());
    EXPECT_EQ(readAll(at("outside")), "keep");

    EXPECT_EQ(removeHeldPartFiles(), QStringList{QFileInfo(writing.fileName()).absoluteFilePath()});
    EXPECT_FALSE(QFile::exists(writing.fileName()));
    EXPECT_EQ(readAll(placed), "");
    EXPECT_TRUE(heldPartFiles().isEmpty());
}

TEST_F(FileNamesFolder, ReservingTakesTheNextFreeNameAndHandsItOverOpen) {
    touch(at("clip.mov"), "old");
    ASSERT_TRUE(QFile::link(at("nowhere"), at("clip (1).mov")));  // dangling
    touch(at("target"), "keep");
    ASSERT_TRUE(QFile::link(at("target"), at("clip (2).mov")));

    ReservedFile reserved = reserveUniqueFile(dir.path(), "clip.mov", QIODevice::Unbuffered);
    EXPECT_EQ(QFileInfo(reserved.path).fileName(), "clip (3).mov");
    ASSERT_TRUE(reserved.file && reserved.file->isOpen());
    EXPECT_EQ(reserved.file->fileName(), reserved.path);
    EXPECT_EQ(reserved.file->write("new"), 3);
    reserved.file->close();
    EXPECT_EQ(readAll(reserved.path), "new");
    EXPECT_EQ(readAll(at("clip.mov")), "old");
    EXPECT_EQ(readAll(at("target")), "keep");
    EXPECT_FALSE(QFile::exists(at("nowhere")));

    // A cleaned name at the limit stays there once numbered.
    const QString longName = cleanReceivedFileName(QString(300, QLatin1Char('l')) + ".txt");
    touch(at(longName));
    const ReservedFile cut = reserveUniqueFile(dir.path(), longName);
    EXPECT_EQ(QFileInfo(cut.path).fileName(), QString(247, QLatin1Char('l')) + " (1).txt");

    EXPECT_THROW(reserveUniqueFile(at("missing"), "a.txt"), StateError);
}

// Two writers wanting one name, however they take it, end with two files.
TEST_F(FileNamesFolder, WritersSharingAFolderNeverShareAFile) {
    ReservedFile a = reserveUniqueFile(dir.path(), "same.txt");
    ReservedFile b = reserveUniqueFile(dir.path(), "same.txt");
    a.file->write("a");
    b.file->write("b");
    a.file->close();
    b.file->close();
    QFile part;
    ASSERT_TRUE(openPartFile(part, dir.path()));
    part.write("c");
    part.close();
    const QString c = moveIntoPlaceNoReplace(part.fileName(), dir.path(), "same.txt");
    EXPECT_EQ(namesIn(dir.path()), (QStringList{"same (1).txt", "same (2).txt", "same.txt"}));
    EXPECT_EQ(readAll(a.path) + readAll(b.path) + readAll(c), "abc");
}

TEST_F(FileNamesFolder, CopiesTakeTheNextFreeNameWithoutShortening) {
    QTemporaryDir sources;
    const QString source = sources.filePath("s");
    touch(source, "copy");
    touch(at("a.txt"), "old");
    touch(at("keep"), "keep");
    ASSERT_TRUE(QFile::link(at("keep"), at("b.txt")));

    const QString first = copyToUniqueDestination(source, dir.path(), "a.txt");
    EXPECT_EQ(QFileInfo(first).fileName(), "a (1).txt");
    EXPECT_EQ(readAll(first), "copy");
    EXPECT_EQ(readAll(at("a.txt")), "old");
    const QString second = copyToUniqueDestination(source, dir.path(), "b.txt");
    EXPECT_EQ(QFileInfo(second).fileName(), "b (1).txt");
    EXPECT_EQ(readAll(at("keep")), "keep");
    EXPECT_TRUE(QFile::exists(source));

    // A name too long for the file system fails instead of being cut.
    EXPECT_THROW(copyToUniqueDestination(source, dir.path(), QString(300, QLatin1Char('n'))), StateError);
    EXPECT_THROW(copyToUniqueDestination(sources.filePath("missing"), dir.path(), "m.txt"), StateError);
    EXPECT_FALSE(QFile::exists(at("m.txt")));
}
