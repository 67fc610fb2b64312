// The real program started several times with a private runtime folder:
// what later launches hand over, what the application receives over the
// channels (read from the program's channel trace), and the lock's
// recovery. The program starts its services (discovery among them), so it
// runs only inside the namespace the test's wrapper made.
#include <gtest/gtest.h>
#include <signal.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

#include "run_task.h"
#include "utilities/json_parse.h"

using kovra::Json;
using kovra::test::waitUntil;

namespace {

class KovraProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("KOVRA_NETNS_A")) {
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        }
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(runtime(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir(root.path()).mkpath(QStringLiteral("files/folder"));
        writeFile(QStringLiteral("files/a.txt"), "aaa");
        writeFile(QStringLiteral("files/b c.txt"), "bb");
    }

    void TearDown() override {
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                ::kill(pid_t(p->processId()), SIGCONT);
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    QString runtime() const { return root.filePath(QStringLiteral("runtime")); }
    QString files() const { return root.filePath(QStringLiteral("files")); }
    QString file(const QString& name) const { return QDir(files()).filePath(name); }

    void writeFile(const QString& relative, const QByteArray& content) {
        QFile f(root.filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QProcessEnvironment environment(int appDelayMs = 0) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        env.insert(QStringLiteral("HOME"), root.path());
        env.insert(QStringLiteral("KOVRA_CHANNEL_TRACE"), root.filePath(QStringLiteral("trace.jsonl")));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("DISPLAY"));
        // A closed loopback port: the cloud calls fail at once and ask no resolver.
        env.insert(QStringLiteral("KOVRA_CLOUD_ENDPOINT"), QStringLiteral("http://127.0.0.1:9"));
        if (appDelayMs > 0) {
            env.insert(QStringLiteral("KOVRA_TEST_DELAY_APP_START_MS"), QString::number(appDelayMs));
        }
        return env;
    }

    QProcess* start(const QStringList& arguments, int appDelayMs = 0) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(appDelayMs));
        process->setWorkingDirectory(files());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(KOVRA_PROGRAM_PATH), arguments);
        EXPECT_TRUE(process->waitForStarted(5000));
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // Starts an instance and waits until its application has fetched its
    // start-up files.
    QProcess* startReady(const QStringList& arguments) {
        QProcess* p = start(arguments);
        const qint64 pid = p->processId();
        EXPECT_TRUE(waitUntil([&] { return !initialReply(pid).is_null(); }, 10000))
            << "instance never got ready";
        EXPECT_TRUE(
            waitUntil([&] { return QFile::exists(QDir(runtime()).filePath("kovra/instance.sock")); }));
        return p;
    }

    struct Launch {
        int exitCode;
        qint64 ms;
        bool exited;
    };
    // A later launch that is expected to hand over and exit.
    Launch launch(const QStringList& arguments, int waitMs = 15000) {
        QProcess* p = start(arguments);
        QElapsedTimer timer;
        timer.start();
        const bool exited = p->waitForFinished(waitMs);
        return {exited ? p->exitCode() : -1, timer.elapsed(), exited};
    }

    std::vector<Json> trace() const {
        std::vector<Json> lines;
        QFile f(root.filePath(QStringLiteral("trace.jsonl")));
        if (!f.open(QIODevice::ReadOnly)) {
            return lines;
        }
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().trimmed();
            if (!line.isEmpty()) {
                lines.push_back(kovra::parseJson(line));
            }
        }
        return lines;
    }

    std::vector<Json> linesOf(qint64 pid, const std::string& key, const std::string& value) const {
        std::vector<Json> out;
        for (const auto& line : trace()) {
            if (line["pid"] == pid && line.contains(key) && line[key] == value) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The reply that answered the application's "getInitialSharedFiles".
    Json initialReply(qint64 pid) const {
        const auto calls = linesOf(pid, "method", "getInitialSharedFiles");
        if (calls.empty()) {
            return nullptr;
        }
        for (const auto& line : trace()) {
            if (line["pid"] == pid && line.contains("reply") && line["sequence"] == calls[0]["sequence"]) {
                return line;
            }
        }
        return nullptr;
    }

    static std::vector<std::string> paths(const Json& fileMaps) {
        std::vector<std::string> out;
        for (const auto& m : fileMaps) {
            out.push_back(m["path"].get<std::string>());
        }
        return out;
    }

    QTemporaryDir root;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(KovraProgramTest, LaterLaunchesHandOverFilesAndLinksOrOnlyRaiseTheWindow) {
    const qint64 first = startReady({})->processId();
    EXPECT_TRUE(initialReply(first)["value"].empty());

    // Two files, one relative to the launch folder: one message, full paths.
    Launch l = launch({QStringLiteral("a.txt"), file(QStringLiteral("b c.txt")), QStringLiteral("--option")});
    EXPECT_EQ(l.exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return !linesOf(first, "method", "sharedFiles").empty(); }));
    const auto shared = linesOf(first, "method", "sharedFiles");
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(paths(shared[0]["arguments"]),
              (std::vector<std::string>{file("a.txt").toStdString(), file("b c.txt").toStdString()}));
    EXPECT_EQ(shared[0]["arguments"][0]["size"], 3);

    // The trace masks links as the log does; what it shows of one is enough
    // to see the text arrive whole.
    const std::string link = "kovra://app/\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80xy?x=1";
    EXPECT_EQ(launch({QString::fromStdString(link)}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return !linesOf(first, "method", "appLink").empty(); }));
    EXPECT_EQ(linesOf(first, "method", "appLink")[0]["arguments"],
              "kovra://app/\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80*(6)");

    // Neither an upper-case scheme, a folder nor nothing is handed over:
    // each only brings the window to the front.
    const size_t raisedBefore = linesOf(first, "event", "raised").size();
    EXPECT_EQ(launch({QStringLiteral("KOVRA://app/x")}).exitCode, 0);
    EXPECT_EQ(launch({QStringLiteral("folder")}).exitCode, 0);
    EXPECT_EQ(launch({}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return linesOf(first, "event", "raised").size() == raisedBefore + 3; }));
    EXPECT_EQ(linesOf(first, "method", "appLink").size(), 1u);
    EXPECT_EQ(linesOf(first, "method", "sharedFiles").size(), 1u);
    EXPECT_EQ(processes[0]->state(), QProcess::Running);
}

TEST_F(KovraProgramTest, ForwardsBeforeTheApplicationIsReadyArriveInTheInitialReply) {
    // The application holds back long enough for three launches even on a
    // loaded machine (sanitizer builds in parallel).
    QProcess* p = start({file(QStringLiteral("a.txt"))}, 6000);
    const qint64 first = p->processId();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QDir(runtime()).filePath("kovra/instance.sock")); }));
    EXPECT_EQ(launch({QStringLiteral("b c.txt")}).exitCode, 0);
    EXPECT_EQ(launch({QStringLiteral("kovra://app/first")}).exitCode, 0);
    EXPECT_EQ(launch({QStringLiteral("kovra://app/second")}).exitCode, 0);
    EXPECT_TRUE(initialReply(first).is_null()) << "the application started too early for this test";

    ASSERT_TRUE(waitUntil([&] { return !initialReply(first).is_null(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return !linesOf(first, "method", "appLink").empty(); }));
    EXPECT_EQ(paths(initialReply(first)["value"]),
              (std::vector<std::string>{file("a.txt").toStdString(), file("b c.txt").toStdString()}));
    EXPECT_TRUE(linesOf(first, "method", "sharedFiles").empty());
    const auto links = linesOf(first, "method", "appLink");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["arguments"], "kovra://app/seco*(6)");
    EXPECT_GT(links[0]["sequence"].get<int>(), initialReply(first)["sequence"].get<int>());
}

TEST_F(KovraProgramTest, HungInstanceLeadsToAFurtherInstanceAfterTheTimeOut) {
    QProcess* hung = startReady({});
    ASSERT_EQ(::kill(pid_t(hung->processId()), SIGSTOP), 0);
    QProcess* further = start({QStringLiteral("a.txt"), QStringLiteral("kovra://app/x")});
    const qint64 pid = further->processId();
    QElapsedTimer timer;
    timer.start();
    // It gives up once (files and then the link fail together), then starts
    // on its own with its files.
    ASSERT_TRUE(waitUntil([&] { return !initialReply(pid).is_null(); }, 15000));
    EXPECT_GE(timer.elapsed(), 4900);
    EXPECT_LT(timer.elapsed(), 9000);
    EXPECT_EQ(paths(initialReply(pid)["value"]), (std::vector<std::string>{file("a.txt").toStdString()}));
    EXPECT_EQ(further->state(), QProcess::Running);
    ::kill(pid_t(hung->processId()), SIGCONT);
}

TEST_F(KovraProgramTest, StaleLockOfAVanishedInstanceIsRecovered) {
    QProcess* gone = startReady({});
    gone->kill();  // no chance to release the lock or remove the socket
    ASSERT_TRUE(gone->waitForFinished(5000));
    ASSERT_TRUE(QFile::exists(QDir(runtime()).filePath("kovra/instance.lock")));

    const qint64 next = startReady({QStringLiteral("a.txt")})->processId();
    EXPECT_EQ(paths(initialReply(next)["value"]), (std::vector<std::string>{file("a.txt").toStdString()}));
    // It owns the lock and serves the socket: a later launch reaches it.
    EXPECT_EQ(launch({QStringLiteral("b c.txt")}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return !linesOf(next, "method", "sharedFiles").empty(); }));
}

}  // namespace
