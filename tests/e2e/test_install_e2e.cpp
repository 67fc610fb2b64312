// The program as it is installed: `cmake --install` into a prefix of the
// test's own, the desktop's own checks of the entry and the metainfo, the
// Debian package CPack builds from the same rules, and a kovra:// link
// opened by the desktop's link opener (xdg-open) reaching the installed
// program, which runs on an X server of the run's own inside a namespace of
// the run's own.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>

#include "node_process.h"
#include "private_session_bus.h"
#include "program_e2e.h"
#include "run_task.h"

using kovra::e2e::Program;
using kovra::e2e::programHome;
using kovra::test::waitUntil;

namespace {

constexpr char kAppId[] = "com.mirtova.kovra";

struct Outcome {
    int exitCode = -1;
    QString output;  // standard output and error together
};

Outcome run(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 120000) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(5000)) {
        return {-1, program + QStringLiteral(" did not start")};
    }
    const bool finished = p.waitForFinished(timeoutMs);
    const QString output = QString::fromUtf8(p.readAll());
    return {finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, output};
}

// Every file under `root`, relative to it, sorted.
QStringList filesUnder(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(root).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A key of the entry's [Desktop Entry] group, as the entry spells it.
QString entryValue(const QString& entryPath, const QString& key) {
    bool inGroup = false;
    for (const QString& line : readText(entryPath).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1String("[Desktop Entry]");
        } else if (inGroup && line.startsWith(key + QLatin1Char('='))) {
            return line.mid(key.size() + 1);
        }
    }
    return {};
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_root.isValid()); }

    // Installs the build into a prefix of this case's own.
    QString install() {
        const QString prefix = _root.filePath(QStringLiteral("prefix"));
        const Outcome r =
            run(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(KOVRA_BUILD_TREE),
                                          QStringLiteral("--prefix"), prefix});
        EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
        return prefix;
    }

    QString entryIn(const QString& share) const {
        return QDir(share).filePath(QStringLiteral("applications/%1.desktop").arg(QLatin1String(kAppId)));
    }

    QTemporaryDir _root;
};

TEST_F(InstallTest, PutsTheProgramItsEntryIconsAndMetainfoUnderThePrefixAsTheDesktopChecksThem) {
    const QString prefix = install();
    const QString share = QDir(prefix).filePath(QStringLiteral("share"));
    const QString program = QDir(prefix).filePath(QStringLiteral("bin/kovra"));
    EXPECT_TRUE(QFileInfo(program).isExecutable());

    const QString entry = entryIn(share);
    const Outcome entryCheck = run(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(entryCheck.exitCode, 0) << entryCheck.output.toStdString();
    EXPECT_TRUE(entryCheck.output.trimmed().isEmpty()) << entryCheck.output.toStdString();
    const QString metainfo =
        QDir(share).filePath(QStringLiteral("metainfo/%1.metainfo.xml").arg(QLatin1String(kAppId)));
    const Outcome metainfoCheck = run(QStringLiteral("appstreamcli"),
                                  {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo});
    EXPECT_EQ(metainfoCheck.exitCode, 0) << metainfoCheck.output.toStdString();

    // The entry starts the installed program for kovra:// links, and the
    // desktop database of the prefix says so.
    EXPECT_EQ(entryValue(entry, QStringLiteral("Exec")), program + QStringLiteral(" %U"));
    EXPECT_EQ(entryValue(entry, QStringLiteral("MimeType")), QStringLiteral("x-scheme-handler/kovra;"));
    EXPECT_TRUE(
        readText(QDir(share).filePath(QStringLiteral("applications/mimeinfo.cache")))
            .contains(QStringLiteral("x-scheme-handler/kovra=%1.desktop;").arg(QLatin1String(kAppId))));

    // Its icon, in the theme every desktop reads: scalable and drawn for
    // each usual size.
    ASSERT_EQ(entryValue(entry, QStringLiteral("Icon")), QLatin1String(kAppId));
    const QString icons = QDir(share).filePath(QStringLiteral("icons/hicolor"));
    const QImage scalable(
        QDir(icons).filePath(QStringLiteral("scalable/apps/%1.svg").arg(QLatin1String(kAppId))));
    EXPECT_FALSE(scalable.isNull());
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QImage png(
            QDir(icons).filePath(QStringLiteral("%1x%1/apps/%2.png").arg(side).arg(QLatin1String(kAppId))));
        EXPECT_EQ(png.size(), QSize(side, side)) << side;
    }
}

TEST_F(InstallTest, DebianPackageHoldsTheSameFilesAndDependsOnWhatTheProgramLinksAndLoads) {
    const QString packages = _root.filePath(QStringLiteral("packages"));
    const Outcome built = run(QStringLiteral("cpack"),
                          {QStringLiteral("--config"), QStringLiteral(KOVRA_BUILD_TREE "/CPackConfig.cmake"),
                           QStringLiteral("-B"), packages},
                          QProcessEnvironment::systemEnvironment(), 300000);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
    const QStringList debs = QDir(packages).entryList({QStringLiteral("*.deb")}, QDir::Files);
    ASSERT_EQ(debs.size(), 1) << built.output.toStdString();
    const QString deb = QDir(packages).filePath(debs[0]);

    // What an install to /usr puts there, but the desktop database: the
    // system's own trigger keeps that.
    const QString unpacked = _root.filePath(QStringLiteral("unpacked"));
    ASSERT_EQ(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, unpacked}).exitCode, 0);
    QStringList installed = filesUnder(install());
    installed.removeAll(QStringLiteral("share/applications/mimeinfo.cache"));
    QStringList packaged = filesUnder(QDir(unpacked).filePath(QStringLiteral("usr")));
    EXPECT_EQ(packaged, installed);
    EXPECT_EQ(
        entryValue(entryIn(QDir(unpacked).filePath(QStringLiteral("usr/share"))), QStringLiteral("Exec")),
        QStringLiteral("/usr/bin/kovra %U"));

    // The libraries it links, found by the package's tools, and what it
    // loads only at run time.
    const Outcome fields = run(QStringLiteral("dpkg-deb"),
                           {QStringLiteral("-f"), deb, QStringLiteral("Package"), QStringLiteral("Depends")});
    ASSERT_EQ(fields.exitCode, 0) << fields.output.toStdString();
    EXPECT_TRUE(fields.output.startsWith(QStringLiteral("Package: kovra\n"))) << fields.output.toStdString();
    for (const char* dependency :
         {"libqt6core6 (>=", "libqt6quick6 (>=", "libqt6keychain1 (>=", "libssl3 (>=", "libqrencode4 (>=",
          "libhttp-parser2.9 (>=", "qml6-module-qtquick-controls,", "fonts-inter,"}) {
        EXPECT_TRUE(fields.output.contains(QLatin1String(dependency))) << dependency;
    }
}

// The installed program runs (one instance, in the namespace); a link
// opened through the desktop reaches it as a later launch would hand it.
TEST_F(InstallTest, LinkOpenedByTheDesktopReachesTheRunningProgramWhichOpensItsLogPanel) {
    if (!kovra::e2e::netnsFromEnvironment() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs a namespace of its own (root) and an X server (xvfb-run)";
    }
    const QString prefix = install();
    kovra::test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QDir home(_root.filePath(QStringLiteral("home")));
    // A closed loopback port: the cloud calls fail at once and ask no resolver.
    QProcessEnvironment env = programHome(home, bus.address(), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("KOVRA_TEST_CONTROL"), QStringLiteral("stdin"));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), QDir(prefix).filePath(QStringLiteral("share")) +
                                                    QStringLiteral(":/usr/local/share:/usr/share"));
    // The opener's own way, as on a desktop it does not know.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
        env.remove(QString::fromLatin1(name));
    }

    Program running(QDir(prefix).filePath(QStringLiteral("bin/kovra")), {}, env,
                    home.filePath(QStringLiteral("files")));
    ASSERT_TRUE(running.waitLine(QStringLiteral("TestControl: listening on stdin"), 0))
        << running.output.toStdString();
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::exists(home.filePath(QStringLiteral("runtime/kovra/instance.sock"))); }));
    EXPECT_FALSE(running.shownText(QStringLiteral("logPanelText")));

    const qsizetype from = running.output.size();
    const Outcome opened = run(QStringLiteral("xdg-open"), {QStringLiteral("kovra://app/cloudlog")}, env, 30000);
    EXPECT_EQ(opened.exitCode, 0) << opened.output.toStdString();
    EXPECT_TRUE(running.waitLine(QStringLiteral("HomeScreen: Deep Link: kovra://app/cloudlog$"), from))
        << running.output.toStdString();
    EXPECT_TRUE(running.waitShown(QStringLiteral("logPanelText"))) << running.output.toStdString();
    EXPECT_EQ(running.process.state(), QProcess::Running);
}

}  // namespace
