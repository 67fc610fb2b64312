// Checking files before they are sent: distinct names within a batch, the
// 20-file limit, dropped folders, and the busy flag of a picking operation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "flow_fixture.h"
#include "flows/file_intake.h"
#include "flows/transfer_flows.h"
#include "l10n/app_localizations.h"
#include "program/app_state.h"
#include "qt_printers.h"
#include "utilities/file_names.h"

using namespace kovra;
using test::runTask;

namespace {

QList<OutgoingFile> named(const QStringList& names) {
    QList<OutgoingFile> files;
    for (const QString& n : names) {
        files.append(OutgoingFile{QStringLiteral("/src/") + n, n, 3, std::nullopt});
    }
    return files;
}

QStringList namesOf(const QList<OutgoingFile>& files) {
    QStringList out;
    for (const OutgoingFile& f : files) {
        out.append(f.name);
    }
    return out;
}

}  // namespace

TEST(FileIntake, NamesWithinABatchBecomeDistinctWithoutRegardToCase) {
    const struct {
        QStringList in;
        QStringList out;
    } cases[] = {
        {{"a.txt", "A.TXT", "a.txt"}, {"a.txt", "A (1).TXT", "a (2).txt"}},
        {{"a.txt", "a (1).txt", "a.txt"}, {"a.txt", "a (1).txt", "a (2).txt"}},
        {{".profile", ".profile"}, {".profile", ".profile (1)"}},
        {{"Report.pdf", "report.pdf"}, {"Report.pdf", "report (1).pdf"}},
        {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (1).gz"}},
        {{"%1.txt", "%1.txt"}, {"%1.txt", "%1 (1).txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.join(QLatin1Char(',')).toStdString());
        const QList<OutgoingFile> in = named(c.in);
        const QList<OutgoingFile> out = dedupeFileNames(in);
        EXPECT_EQ(namesOf(out), c.out);
        for (qsizetype i = 0; i < in.size(); ++i) {
            // Only the name changes; the file is the same one.
            EXPECT_EQ(out[i].path, in[i].path);
            EXPECT_EQ(out[i].size, in[i].size);
        }
    }
    // No state between batches.
    EXPECT_EQ(namesOf(dedupeFileNames(named({"a.txt"}))), QStringList{"a.txt"});
}

TEST(FileIntake, TwentyFilesAreTakenAndTwentyOneAreRefused) {
    QStringList twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.append(QStringLiteral("f%1.bin").arg(i));
    }
    EXPECT_TRUE(std::holds_alternative<QList<OutgoingFile>>(checkBatch(named(twenty))));
    twenty.append(QStringLiteral("extra.bin"));
    EXPECT_EQ(std::get<IntakeRefusal>(checkBatch(named(twenty))), IntakeRefusal::tooMany);
}

TEST(FileIntake, DroppedItemsAreCheckedInOrderAndEachRefusalHasItsSnackBar) {
    QTemporaryDir dir;
    QTemporaryDir copies;
    const QString file = dir.filePath(QStringLiteral("doc.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    const QString folder = dir.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QList<DropItem> tooManyWithFolder(21, DropItem{folder, {}, false});
    const struct {
        const char* name;
        QList<DropItem> items;
        std::optional<IntakeRefusal> refusal;
        QString snack;
    } cases[] = {
        {"21 items, refused before the folder test", tooManyWithFolder, IntakeRefusal::tooMany,
         "Too many files | Kovra can send up to 20 files at a time."},
        {"a folder among files",
         {{file, {}, false}, {folder, {}, false}},
         IntakeRefusal::folder,
         "Folders are not supported yet. | Kovra cannot send folders at this time."},
        {"an item the drop calls a folder",
         {{file, {}, false}, {{}, {}, true}},
         IntakeRefusal::folder,
         "Folders are not supported yet. | Kovra cannot send folders at this time."},
        {"nothing readable",
         {},
         IntakeRefusal::noFiles,
         "No files found | Kovra could not read the dropped files."},
        {"a file and content without a path", {{file, {}, false}, {{}, "xyz", false}}, std::nullopt, {}},
    };
    const auto l10n = lookupAppLocalizations(Locale(QStringLiteral("en")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = std::make_shared<test::FakeScreen>();
        const IntakeResult result = runTask(checkDroppedItems(c.items, screen, copies.path()));
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<IntakeRefusal>(result));
            EXPECT_EQ(std::get<IntakeRefusal>(result), *c.refusal);
            showIntakeRefusal(screen, *c.refusal, *l10n);
            EXPECT_EQ(screen->snacks, QStringList{c.snack});
        } else {
            ASSERT_TRUE(std::holds_alternative<QList<OutgoingFile>>(result));
            EXPECT_EQ(std::get<QList<OutgoingFile>>(result).size(), 2);
        }
    }
    // A screen gone by the time the items are read: refused without a word.
    auto gone = std::make_shared<test::FakeScreen>();
    gone->isMounted = false;
    EXPECT_EQ(std::get<IntakeRefusal>(runTask(checkDroppedItems({{file, {}, false}}, gone, copies.path()))),
              IntakeRefusal::silent);
}

TEST(FileIntake, AnOperationRunsOnceAtATimeAndOthersOverlap) {
    {
        std::optional<PickGuard> first = PickGuard::tryStart(PickOperation::homeFiles);
        ASSERT_TRUE(first);
        EXPECT_FALSE(PickGuard::tryStart(PickOperation::homeFiles));
        EXPECT_TRUE(PickGuard::tryStart(PickOperation::homePhotos));
        EXPECT_TRUE(PickGuard::isBusy(PickOperation::homeFiles));
    }
    EXPECT_FALSE(PickGuard::isBusy(PickOperation::homeFiles));
    EXPECT_TRUE(PickGuard::tryStart(PickOperation::homeFiles));
}

namespace {

struct PickFixture : ::testing::Test {
    test::FakePreferencesStore prefs;
    AppState state{AppStateSeams{{}, &prefs}};
    TransferTrayController tray;
    test::LogCapture log;
    std::unique_ptr<TransferFlows> flows = [this] {
        TransferFlowsSeams s;
        s.catalogue = [] { return lookupAppLocalizations(Locale(QStringLiteral("en"))); };
        return std::make_unique<TransferFlows>(state, tray, AppSettings::instance(), s);
    }();
};

}  // namespace

TEST_F(PickFixture, EachPickingOperationFollowsItsRow) {
    enum class Picker { answers, alreadyActive };
    struct Case {
        PickOperation operation;
        Picker picker;
        QString logLine;
        QStringList imports;
        bool raises;           // the picker's error reaches the caller
        bool toPending;        // else the files go to the group send
        QString duplicateLog;  // logged for an already open picker
    };
    const Case cases[] = {
        {PickOperation::homeFiles,
         Picker::answers,
         "HomeScreen: _pickFiles",
         {"begin", "end"},
         false,
         true,
         {}},
        {PickOperation::homePhotos, Picker::answers, "HomeScreen: _pickPhotos", {"end"}, false, true, {}},
        {PickOperation::devicesFiles, Picker::answers, "_pickFiles", {"begin", "end"}, false, true, {}},
        {PickOperation::groupsFiles,
         Picker::answers,
         "GroupsScreen: _pickFilesForGroup",
         {"begin", "end"},
         false,
         false,
         {}},
        {PickOperation::homeFiles,
         Picker::alreadyActive,
         "HomeScreen: _pickFiles",
         {"begin", "end"},
         false,
         true,
         {}},
        {PickOperation::homePhotos,
         Picker::alreadyActive,
         "HomeScreen: _pickPhotos",
         {"end"},
         true,
         true,
         {}},
        {PickOperation::devicesFiles,
         Picker::alreadyActive,
         "_pickFiles",
         {"begin", "end"},
         false,
         true,
         "File picker ignored duplicate request: already_active"},
        {PickOperation::groupsPhotos,
         Picker::alreadyActive,
         "GroupsScreen: _pickPhotosForGroup",
         {"begin", "end"},
         true,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine.toStdString() + (c.picker == Picker::alreadyActive ? " already active" : ""));
        log.clear();
        auto screen = std::make_shared<test::FakeScreen>();
        screen->picked = named({"a.txt", "A.txt"});
        screen->pickerBusy = c.picker == Picker::alreadyActive;
        std::optional<QList<OutgoingFile>> toGroup;
        auto then = [&toGroup](QList<OutgoingFile> files) -> QCoro::Task<void> {
            toGroup = files;
            co_return;
        };
        bool raised = false;
        try {
            runTask(flows->pickFiles(screen, c.operation, then));
        } catch (const PickerAlreadyActive&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises);
        EXPECT_FALSE(PickGuard::isBusy(c.operation));
        EXPECT_EQ(screen->imports.mid(0, c.imports.size()), c.imports);
        EXPECT_TRUE(test::waitUntil([&] { return log.loggedLine(c.logLine); }));
        if (!c.duplicateLog.isEmpty()) {
            EXPECT_TRUE(test::waitUntil([&] { return log.loggedLine(c.duplicateLog); }));
        }
        const QStringList expected{"a.txt", "A (1).txt"};
        if (c.picker == Picker::alreadyActive) {
            EXPECT_FALSE(screen->pending);
            EXPECT_FALSE(toGroup);
        } else if (c.toPending) {
            ASSERT_TRUE(screen->pending);
            EXPECT_EQ(namesOf(*screen->pending), expected);
        } else {
            ASSERT_TRUE(toGroup);
            EXPECT_EQ(namesOf(*toGroup), expected);
            EXPECT_FALSE(screen->pending);
        }
    }
}

TEST_F(PickFixture, ASecondPressWhileTheDialogIsOpenOpensNoSecondDialog) {
    auto screen = std::make_shared<test::FakeScreen>();
    screen->holdPicker = true;
    screen->picked = named({"one.txt"});
    auto first = flows->pickFiles(screen, PickOperation::homeFiles);
    runTask(flows->pickFiles(screen, PickOperation::homeFiles));
    EXPECT_EQ(screen->picks, QStringList{"files"});
    screen->holdPicker = false;
    runTask(std::move(first));
    ASSERT_TRUE(screen->pending);
    EXPECT_EQ(namesOf(*screen->pending), QStringList{"one.txt"});
    // Twenty-one picked files are refused with the snack bar, nothing kept.
    QStringList many;
    for (int i = 0; i < 21; ++i) {
        many.append(QStringLiteral("m%1").arg(i));
    }
    screen->pending.reset();
    screen->picked = named(many);
    runTask(flows->pickFiles(screen, PickOperation::devicesFiles));
    EXPECT_FALSE(screen->pending);
    EXPECT_EQ(screen->snacks, QStringList{"Too many files | Kovra can send up to 20 files at a time."});
}

TEST_F(PickFixture, HandedOverFilesBecomeTheDevicesScreensPendingFilesOnce) {
    auto screen = std::make_shared<test::FakeScreen>(ScreenKind::devices);
    state.setPendingOutgoingFiles(named({"x.txt", "X.txt"}));
    flows->consumeAppPendingFiles(screen);
    ASSERT_TRUE(screen->pending);
    EXPECT_EQ(namesOf(*screen->pending), (QStringList{"x.txt", "X (1).txt"}));
    EXPECT_TRUE(test::waitUntil([&] {
        return log.loggedLine(
            QStringLiteral("ListScreen: consumed 2 shared file(s): x.txt (3B), X (1).txt (3B)"));
    }));
    // A screen with files of its own leaves the hand-over where it is.
    state.setPendingOutgoingFiles(named({"y.txt"}));
    flows->consumeAppPendingFiles(screen);
    EXPECT_EQ(namesOf(*screen->pending), (QStringList{"x.txt", "X (1).txt"}));
    EXPECT_TRUE(state.pendingOutgoingFiles());
}
