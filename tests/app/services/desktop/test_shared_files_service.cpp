// The application side of the shared-files channel against a fake host
// channel on the in-process messenger: imports into a private folder,
// cancelling, and the host calls with and without a handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "run_task.h"
#include "services/desktop/shared_files_service.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

using namespace kovra;
using engine::MethodCall;
using engine::MethodChannel;
using engine::MethodReply;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

QVariantMap raw(const QString& path, QVariant name = {}, QVariant size = {}) {
    QVariantMap map{{QStringLiteral("path"), path}, {QStringLiteral("deleteWhenCopied"), false}};
    if (name.isValid()) {
        map.insert(QStringLiteral("name"), name);
    }
    if (size.isValid()) {
        map.insert(QStringLiteral("size"), size);
    }
    return map;
}

class SharedFilesServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sources.isValid());
        ASSERT_TRUE(temp.isValid());
    }

    QString source(const QString& relative, const QByteArray& content) {
        const QString path = sources.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // The fake host answers "getInitialSharedFiles" with `initial` and
    // records every call.
    void serve(QVariant initial) {
        host.setMethodCallHandler(
            MethodChannel::ReplyHandler([this, initial](const MethodCall& call, MethodReply reply) {
                hostCalls << call.method;
                if (call.method == QStringLiteral("getInitialSharedFiles")) {
                    reply.success(initial);
                } else {
                    reply.notImplemented();
                }
            }));
    }

    QStringList tempNames() const {
        return QDir(temp.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    void startService() {
        runTask(service.start([this](const QList<OutgoingFile>& files) { delivered << files; },
                              [this] { events << QStringLiteral("began"); },
                              [this] { events << QStringLiteral("ended"); }));
    }

public:
    QTemporaryDir sources;
    QTemporaryDir temp;
    engine::EngineMessenger messenger;
    MethodChannel host{QString::fromLatin1(kSharedFilesChannelName), messenger.hostSide()};
    SharedFilesService service{messenger.applicationSide(), temp.path()};
    QList<QList<OutgoingFile>> delivered;
    QStringList events;
    QStringList hostCalls;
};

TEST_F(SharedFilesServiceTest, InitialImportCopiesUnderDistinctNamesAndMeasuresTheCopies) {
    const QString a1 = source(QStringLiteral("one/a.txt"), "first");
    const QString a2 = source(QStringLiteral("two/a.txt"), "second!");
    const QString b = source(QStringLiteral("b.bin"), "12345");
    const QString dotfile = source(QStringLiteral(".bashrc"), "x");
    const QString tarball = source(QStringLiteral("x.tar.gz"), "x");
    serve(QVariantList{raw(a1, QStringLiteral("a.txt"), 5), raw(a2, QStringLiteral("a.txt"), 99),
                       raw(b, QVariant(), QStringLiteral("lots")), QStringLiteral("not a map"),
                       raw(QString()), raw(sources.filePath(QStringLiteral("missing.txt"))),
                       raw(sources.path()), raw(dotfile), raw(dotfile), raw(tarball), raw(tarball)});
    startService();

    ASSERT_EQ(delivered.size(), 1);
    QStringList names;
    for (const auto& f : delivered[0]) {
        names << f.name;
        EXPECT_EQ(QFileInfo(f.path).path(), temp.path());
        EXPECT_EQ(f.size, QFileInfo(f.path).size()) << f.name.toStdString();
    }
    EXPECT_EQ(names, (QStringList{"a.txt", "a (1).txt", "b.bin", ".bashrc", " (1).bashrc", "x.tar.gz",
                                  "x.tar (1).gz"}));
    EXPECT_EQ(delivered[0][1].size, 7);  // the copy's size, not the 99 the host claimed
    EXPECT_EQ(events, (QStringList{"began", "ended"}));
    EXPECT_EQ(hostCalls, QStringList{"getInitialSharedFiles"});
    EXPECT_TRUE(QFile::exists(a1)) << "a copy leaves the source";
}

TEST_F(SharedFilesServiceTest, NamesFromOutsideStayInsideTheFolder) {
    const QString a = source(QStringLiteral("a.txt"), "a");
    serve(QVariantList{raw(a, QStringLiteral("../../escape.txt")), raw(a, QStringLiteral("..")),
                       raw(a, QStringLiteral("sub\\dir\\w.txt"))});
    startService();
    EXPECT_EQ(tempNames(), (QStringList{"a.txt", "escape.txt", "w.txt"}));
    EXPECT_FALSE(QFile::exists(QDir(temp.path()).filePath(QStringLiteral("../../escape.txt"))));
}

TEST_F(SharedFilesServiceTest, UrlPayloadIsResolvedOnlyWhenTheHostMarksIt) {
    const QString target = source(QStringLiteral("big.bin"), QByteArray(5000, 'z'));
    const QString pointer =
        source(QStringLiteral("notes.txt"), "  " + QUrl::fromLocalFile(target).toEncoded() + "\n");
    QVariantMap marked = raw(pointer, QStringLiteral("shown.txt"), 60);
    marked.insert(QStringLiteral("urlPayload"), true);
    serve(QVariantList{raw(pointer), marked});
    startService();
    ASSERT_EQ(delivered.size(), 1);
    ASSERT_EQ(delivered[0].size(), 2);
    // Unmarked: the small file itself is sent, whatever its text says.
    EXPECT_EQ(delivered[0][0].name, QStringLiteral("notes.txt"));
    EXPECT_LT(delivered[0][0].size, 200);
    // Marked: the named file, under its own name and size.
    EXPECT_EQ(delivered[0][1].name, QStringLiteral("big.bin"));
    EXPECT_EQ(delivered[0][1].size, 5000);
}

TEST_F(SharedFilesServiceTest, MissingHandlerMeansNothingToImportAndOtherFailuresPropagate) {
    startService();  // no host handler at all
    EXPECT_TRUE(delivered.isEmpty());
    EXPECT_EQ(events, (QStringList{"began", "ended"}));

    host.setMethodCallHandler(MethodChannel::ReplyHandler([](const MethodCall&, MethodReply reply) {
        reply.error(QStringLiteral("boom"), QStringLiteral("host failed"));
    }));
    events.clear();
    EXPECT_THROW(startService(), engine::PlatformException);
    EXPECT_EQ(events, (QStringList{"began", "ended"}));

    serve(QStringLiteral("not a list"));
    startService();
    EXPECT_TRUE(delivered.isEmpty());
}

// An import that throws on its way out still ends: the overlay it may have
// put up cannot be dismissed by hand.
TEST_F(SharedFilesServiceTest, AnImportThatThrowsStillEnds) {
    const QString a = source(QStringLiteral("a.txt"), "a");
    serve(QVariantList{raw(a)});
    EXPECT_THROW(
        runTask(service.start([](const QList<OutgoingFile>&) { throw StateError(QStringLiteral("full")); },
                              [this] { events << QStringLiteral("began"); },
                              [this] { events << QStringLiteral("ended"); })),
        StateError);
    EXPECT_EQ(events, (QStringList{"began", "ended"}));
}

TEST_F(SharedFilesServiceTest, CancelDropsTheImportUnderWayButNotLaterOnes) {
    const QString small = source(QStringLiteral("a.txt"), "a");
    QString big = sources.filePath(QStringLiteral("big.bin"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(256) << 20));
    }
    serve(QVariantList{raw(small), raw(big), raw(small)});
    bool done = false;
    spawn(
        [](SharedFilesServiceTest* t, bool* finished) -> QCoro::Task<void> {
            auto start =
                t->service.start([t](const QList<OutgoingFile>& files) { t->delivered << files; }, {}, {});
            co_await std::move(start);
            *finished = true;
        }(this, &done),
        QStringLiteral("test start"));
    // Cancel while the big file is being copied.
    ASSERT_TRUE(
        waitUntil([&] { return QFile::exists(QDir(temp.path()).filePath(QStringLiteral("a.txt"))); }));
    ASSERT_FALSE(done) << "the import finished before it could be cancelled";
    spawn(service.cancelImport(), QStringLiteral("test cancel"));
    ASSERT_TRUE(waitUntil([&] { return done; }, 20000));
    EXPECT_TRUE(delivered.isEmpty());
    EXPECT_TRUE(tempNames().isEmpty()) << tempNames().join(u',').toStdString();
    EXPECT_TRUE(waitUntil([&] { return hostCalls.contains(QStringLiteral("cancelTransferSharedFiles")); }));

    // The host forwards more files later, without a begin notice.
    const QVariant later = QVariantList{raw(small)};
    runTask(host.invokeMethod(QStringLiteral("sharedFiles"), later));
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0].size(), 1);
}

TEST_F(SharedFilesServiceTest, HostCallsMapMissingAnswers) {
    // No handler at all.
    EXPECT_EQ(runTask(service.getLocalIp()), std::nullopt);
    EXPECT_EQ(runTask(service.getShareLog()),
              QStringLiteral("Share log is only available on supported platforms."));
    EXPECT_NO_THROW(runTask(service.clearShareLog()));
    EXPECT_NO_THROW(runTask(service.cancelImport()));
    EXPECT_TRUE(service.cancelled());

    QVariant localIp;
    host.setMethodCallHandler(MethodChannel::ReplyHandler([&](const MethodCall& call, MethodReply reply) {
        if (call.method == QStringLiteral("getLocalIp")) {
            reply.success(localIp);
        } else if (call.method == QStringLiteral("getShareLog")) {
            reply.success(QVariant());
        } else {
            reply.notImplemented();
        }
    }));
    struct Case {
        QVariant answer;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {QStringLiteral("192.168.1.20"), QStringLiteral("192.168.1.20")},
        {QStringLiteral("0.0.0.0"), std::nullopt},  // no route: let the interfaces decide
        {QStringLiteral(""), std::nullopt},
        {QVariant(), std::nullopt},
        {QStringLiteral("fe80::1"), std::nullopt},
        {QStringLiteral("300.1.1.1"), std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& c : cases) {
        localIp = c.answer;
        EXPECT_EQ(runTask(service.getLocalIp()), c.expected) << c.answer.toString().toStdString();
    }
    EXPECT_EQ(runTask(service.getShareLog()), QString());
}

TEST_F(SharedFilesServiceTest, ServesTheHostsNoticesOnTheSameChannel) {
    serve(QVariantList{});
    startService();
    events.clear();
    EXPECT_EQ(runTask(host.invoke(QStringLiteral("sharedFilesImportBegan"))).kind,
              engine::MethodResponse::Kind::success);
    EXPECT_EQ(runTask(host.invoke(QStringLiteral("sharedFilesImportEnded"))).kind,
              engine::MethodResponse::Kind::success);
    EXPECT_EQ(runTask(host.invoke(QStringLiteral("somethingElse"))).kind,
              engine::MethodResponse::Kind::success);
    EXPECT_EQ(events, (QStringList{"began", "ended"}));
    EXPECT_TRUE(
        dumpLogs().join(u'\n').contains(QStringLiteral("SharedFilesService: method call somethingElse")));
}

TEST(SharedFilesStatic, PathsAndDropsBecomeOutgoingFiles) {
    QTemporaryDir dir;
    QTemporaryDir temp;
    const QString file = dir.filePath(QStringLiteral("f.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    const auto files =
        SharedFilesService::filesFromPaths({file, dir.path(), QString(), dir.filePath("nope")});
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0], (OutgoingFile{file, QStringLiteral("f.txt"), 3, std::nullopt}));

    const auto dropped = runTask(SharedFilesService::filesFromDropItems(
        {{file, {}, false}, {dir.path(), {}, true}, {QString(), "hello", false}, {file, {}, false}},
        temp.path()));
    QStringList names;
    for (const auto& d : dropped) {
        names << d.name;
    }
    EXPECT_EQ(names, (QStringList{"f.txt", "dropped_file", "f (1).txt"}));
    EXPECT_EQ(dropped[1].size, 5);
}

TEST(SharedFilesStatic, ProcessFolderIsPrivate) {
    const QString folder = SharedFilesService::processTemporaryFolder();
    ASSERT_FALSE(folder.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ImportProgressController, ShowsOnlyImportsLongerThanTheDelay) {
    int changes = 0;
    ImportProgressController controller([&changes] { ++changes; }, 50);
    controller.begin();
    controller.end();
    QTest::qWait(100);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(controller.visible());

    controller.begin();
    ASSERT_TRUE(waitUntil([&] { return controller.visible(); }));
    controller.begin();  // already visible: nothing
    QTest::qWait(100);
    EXPECT_EQ(changes, 1);
    controller.end();
    EXPECT_EQ(changes, 2);
    controller.begin();
    controller.dispose();
    QTest::qWait(100);
    EXPECT_FALSE(controller.visible());
}

}  // namespace
