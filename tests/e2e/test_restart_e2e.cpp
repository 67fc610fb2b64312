// The program ended in the middle of a receive and started again, judged by
// what is on the disk: the program P in namespace a with the cloud stand-in,
// the headless node Beta, one of P's favourites, in namespace b. Killed
// (SIGKILL), P leaves its hidden part file, and its next start removes it
// and says so; ended as a logout or a plain kill ends it (SIGTERM, SIGHUP),
// P quits with status 0 as its tray's Quit does and leaves no part file.
// Either way the favourite is still there at the next start, and a cloud
// transfer left unfinished is offered again and arrives whole, with nothing
// of the first attempt beside it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "e2e_files.h"
#include "node_process.h"
#include "programs_fixture.h"
#include "run_task.h"

using kovra::Json;
using kovra::e2e::NodeProcess;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

constexpr qint64 kMiB = 1'048'576;

enum class Ending { killed, terminated, hungUp };
enum class Road { lan, cloud };

class RestartE2e : public kovra::e2e::ProgramsE2e {
protected:
    void SetUp() override {
        // Beta sends through the cloud from namespace b.
        _emulatorAddress = QStringLiteral("0.0.0.0");
        ProgramsE2e::SetUp();
        if (IsSkipped()) {
            return;
        }
        _netns = kovra::e2e::netnsFromEnvironment();
    }

    void TearDown() override { unshapeBeta(); }

    // What P has in its receive folder: the hidden part files, and the rest.
    QStringList partFiles() const {
        return QDir(_p.downloads())
            .entryList({QStringLiteral(".kovra-*.part")}, QDir::Files | QDir::Hidden | QDir::System);
    }
    qint64 partBytes() const {
        qint64 total = 0;
        for (const QString& name : partFiles()) {
            total += QFileInfo(QDir(_p.downloads()).filePath(name)).size();
        }
        return total;
    }

    // Slows what Beta sends, so P is ended while the file is on its way.
    void shapeBeta() {
        if (!_shaped) {
            ASSERT_TRUE(kovra::e2e::runIn(
                _netns->b,
                {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("add"), QStringLiteral("dev"),
                 _netns->devB, QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"),
                 QStringLiteral("4mbit"), QStringLiteral("burst"), QStringLiteral("64kb"),
                 QStringLiteral("latency"), QStringLiteral("50ms")}));
            _shaped = true;
        }
    }
    void unshapeBeta() {
        if (_shaped) {
            kovra::e2e::runIn(_netns->b,
                              {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                               QStringLiteral("dev"), _netns->devB, QStringLiteral("root")});
            _shaped = false;
        }
    }

    // Beta as P's favourite, by its signed identity, so nothing asks.
    void favourBeta() {
        _beta->command(QStringLiteral("cloud-identity"));
        const auto identity =
            _beta->waitFor(QStringLiteral("^cloud-identity id=(\\S+) identity=(\\S+)$"), 5000);
        ASSERT_TRUE(identity) << _beta->dump().toStdString();
        ASSERT_TRUE(act(_p,
                        {QStringLiteral("favourite-add"), identity->captured(1), identity->captured(2),
                         QStringLiteral("Beta")},
                        QStringLiteral("favourite added ") + identity->captured(1)))
            << _p.dump();
        _favourite = QStringLiteral("favourite id=%1 identity=%2 name=Beta")
                         .arg(identity->captured(1), identity->captured(2));
    }

    // Ends P as `ending` does; true when it ended the way that is sound.
    void end(Ending ending) {
        const qint64 pid = _p->process.processId();
        ASSERT_GT(pid, 0);
        const int signal = ending == Ending::killed       ? SIGKILL
                           : ending == Ending::terminated ? SIGTERM
                                                          : SIGHUP;
        ASSERT_EQ(::kill(pid_t(pid), signal), 0);
        ASSERT_TRUE(_p->process.waitForFinished(15000)) << _p.dump();
        if (ending == Ending::killed) {
            EXPECT_EQ(_p->process.exitStatus(), QProcess::CrashExit);
            return;
        }
        EXPECT_EQ(_p->process.exitStatus(), QProcess::NormalExit) << _p.dump();
        EXPECT_EQ(_p->process.exitCode(), 0) << _p.dump();
        EXPECT_TRUE(_p->logged(QStringLiteral("Kovra - quitting on signal %1").arg(signal))) << _p.dump();
    }

    std::optional<kovra::e2e::NetnsPair> _netns;
    kovra::e2e::ProgramSide _p;
    std::unique_ptr<NodeProcess> _beta;
    QString _favourite;
    bool _shaped = false;
};

TEST_F(RestartE2e, EndedMidReceiveTheNextStartFindsTheDiskInOrder) {
    ASSERT_NO_FATAL_FAILURE(start(_p, QStringLiteral("P"), QStringLiteral("en"), QString()));
    _beta = std::make_unique<NodeProcess>(
        _netns->b, _dir.filePath(QStringLiteral("beta")), QStringLiteral("Beta"),
        QStringList{QStringLiteral("--cloud-endpoint"),
                    QStringLiteral("http://%1:%2").arg(_netns->addrA).arg(_emulator->port())});
    ASSERT_FALSE(_beta->deviceId().isEmpty()) << _beta->dump().toStdString();
    _beta->command(QStringLiteral("cloud-register"));
    ASSERT_TRUE(_beta->waitFor(QStringLiteral("^cloud-registered "), 15000)) << _beta->dump().toStdString();
    ASSERT_NO_FATAL_FAILURE(favourBeta());
    const QDir sources(_dir.filePath(QStringLiteral("beta")));

    const struct {
        const char* what;
        Road road;
        Ending ending;
        qint64 size;
    } cases[] = {
        {"local, killed", Road::lan, Ending::killed, 14'000'000},
        {"local, terminated", Road::lan, Ending::terminated, 14'000'000},
        {"local, hung up", Road::lan, Ending::hungUp, 14'000'000},
        {"cloud, terminated", Road::cloud, Ending::terminated, 8 * kMiB},
    };
    int sends = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("sent %1.bin").arg(++sends);
        const QString path = makeFile(sources, name, c.size);
        std::optional<Json> slow;
        if (c.road == Road::lan) {
            ASSERT_TRUE(_beta->waitFor(QStringLiteral("^discovered id=%1 ").arg(_p.id), 15000))
                << _beta->dump().toStdString();
            ASSERT_NO_FATAL_FAILURE(shapeBeta());
            _beta->command(kovra::test::tabbed({QStringLiteral("send"), _p.id, path}));
        } else {
            unshapeBeta();
            // P's downloads at 1 MiB/s: a chunk (3 MiB) lands, the rest waits.
            slow = _emulator->controlOk("POST", "/_emu/faults",
                                        Json{{"method", "GET"},
                                             {"path", "/v1/transfers/*/files/*/chunks/*"},
                                             {"action", "bandwidth"},
                                             {"bytesPerSecond", kMiB}});
            _beta->command(kovra::test::tabbed({QStringLiteral("cloud-send"), _p.id, path}));
        }
        // Some of the file is in P's part file when P is ended.
        ASSERT_TRUE(waitUntil([&] { return partBytes() > 0; }, 30000)) << _p.dump();
        const qint64 partAtEnd = partBytes();
        ASSERT_NO_FATAL_FAILURE(end(c.ending));
        // The settings as they were: the language and the tray.
        const Json settings = _p.preferences();
        ASSERT_TRUE(settings.is_object());
        EXPECT_EQ(settings.value("locale", std::string()), "en") << settings.dump();
        EXPECT_EQ(settings.value("minimize_to_tray", false), true) << settings.dump();
        const QStringList left = partFiles();
        if (c.ending == Ending::killed) {
            EXPECT_EQ(left.size(), 1) << "a kill leaves what was being written";
        } else {
            EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
            EXPECT_TRUE(_p->logged(QStringLiteral("Kovra - removed unfinished part file "))) << _p.dump();
        }
        if (slow) {
            ASSERT_FALSE(_emulator->controlOk("DELETE", "/_emu/faults").is_null());
        }

        ASSERT_NO_FATAL_FAILURE(restart(_p));
        EXPECT_TRUE(waitUntil([&] { return favourites(_p) == QStringList{_favourite}; }, 15000)) << _p.dump();
        for (const QString& stale : left) {
            EXPECT_TRUE(_p->waitLine(QStringLiteral("AppServices: removeStalePartFiles: removed %1 from ")
                                         .arg(QRegularExpression::escape(stale)),
                                     0))
                << _p.dump();
        }
        if (c.road == Road::cloud) {
            // Offered again at the next start, and received whole.
            const QString stored = programStored(_p, name, 0, 60000);
            ASSERT_FALSE(stored.isEmpty()) << _p.dump();
            EXPECT_EQ(fileHash(stored), fileHash(path));
        }
        EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
        std::printf("%s: ended with %lld bytes received, started again\n", c.what, partAtEnd);
    }
}

}  // namespace
