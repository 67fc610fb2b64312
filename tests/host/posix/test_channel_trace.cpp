// The channel trace as a file on disk: who may read it, and what of a link
// it keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "engine/standard_codec.h"
#include "posix/channel_trace.h"
#include "screens/app_link.h"

using namespace kovra::host;
using kovra::engine::ChannelTraffic;
using kovra::engine::MethodCall;
using kovra::engine::StandardMethodCodec;

namespace {

// Uses lstat so that a symbolic link is reported itself and not its target. Keeps only the
// permission bits; -1 means that the path can't be examined, which no real mode equals.
int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ChannelTraceTest : public ::testing::Test {
protected:
    // With this mask a file created with default rights would be 0644 and a folder 0755, so the
    // 0600 and 0700 expected below must come from the trace itself. The mask belongs to the whole
    // process, hence the restore in TearDown.
    void SetUp() override { _umask = ::umask(022); }
    void TearDown() override {
        ::umask(_umask);
        qunsetenv("KOVRA_CHANNEL_TRACE");
    }

    // Takes ownership of the pointer that fromEnvironment returns. It is null when the trace
    // refuses the path, which the tests use as the sign of refusal.
    std::unique_ptr<ChannelTrace> traceAt(const QString& path) {
        qputenv("KOVRA_CHANNEL_TRACE", QFile::encodeName(path));
        return std::unique_ptr<ChannelTrace>(ChannelTrace::fromEnvironment(&kovra::appLinkForLog));
    }

    static void call(ChannelTrace& trace, const QString& method, const QVariant& arguments) {
        trace.record({ChannelTraffic::Direction::hostToApp, QStringLiteral("com.mirtova.kovra/app_links"),
                      false, StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments}), 1});
    }

    QTemporaryDir root;  // 0700
    mode_t _umask = 0;
};

TEST_F(ChannelTraceTest, LinksAreMaskedAsTheLogShowsThemAndPathsKept) {
    const QString path = root.filePath(QStringLiteral("trace.jsonl"));
    auto trace = traceAt(path);
    ASSERT_TRUE(trace);
    const QString record = QStringLiteral("eyJkZXZpY2VJZCI6Imtvdn-signed-record-of-the-device");
    const QStringList links = {
        QStringLiteral("kovra://app/favorite/") + record,
        QStringLiteral("kovra://app/K7QM-2XPA"),
        QStringLiteral("https://kovra.example/app/K7QM2XPA?from=mail#top"),
    };
    for (const QString& link : links) {
        call(*trace, QStringLiteral("appLink"), link);
    }
    const QString file = root.filePath(QStringLiteral("a b.txt"));
    call(*trace, QStringLiteral("sharedFiles"),
         QVariantList{QVariantMap{{QStringLiteral("path"), file}, {QStringLiteral("size"), 3}}});

    const QByteArray written = contentOf(path);
    // Covers the tail of the signed record, the code with and without its hyphen, and the query,
    // so no part that could identify or open something may reach the file.
    for (const char* secret : {"signed-record", "K7QM-2XPA", "K7QM2XPA", "from=mail"}) {
        EXPECT_FALSE(written.contains(secret)) << secret;
    }
    // The expected text comes from the same function the trace was given, so this checks that the
    // masking is applied, not how it looks.
    for (const QString& link : links) {
        EXPECT_TRUE(written.contains(kovra::appLinkForLog(link).toUtf8())) << link.toStdString();
    }
    EXPECT_TRUE(written.contains(file.toUtf8()));
}

TEST_F(ChannelTraceTest, OnlyItsOwnerCanReadIt) {
    const QString made = root.filePath(QStringLiteral("made/for/it/trace.jsonl"));
    // The returned trace is destroyed at the end of this statement; the checks below look at what
    // stays on disk.
    ASSERT_TRUE(traceAt(made));
    EXPECT_EQ(modeOf(made), 0600);
    // The missing parent folders are created too, and closed to others.
    EXPECT_EQ(modeOf(root.filePath(QStringLiteral("made/for/it"))), 0700);

    // A trace left readable by an older run is narrowed, and appended to.
    const QString old = root.filePath(QStringLiteral("old.jsonl"));
    {
        // The block ends the life of this QFile, which writes out its buffer and closes it before
        // the trace opens the same path.
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"event\":\"earlier\"}\n");
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    {
        auto trace = traceAt(old);
        ASSERT_TRUE(trace);
        trace->event(QStringLiteral("shown"));
    }
    EXPECT_EQ(modeOf(old), 0600);
    EXPECT_TRUE(contentOf(old).startsWith("{\"event\":\"earlier\"}\n"));
    EXPECT_TRUE(contentOf(old).contains("\"shown\""));

    // Anywhere others can look, nothing is traced.
    const QString open = root.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0755);
    // Here the folder's own mode, 0755, is the reason for refusal. It must come before the file is
    // created, or an empty trace would be left behind.
    EXPECT_FALSE(traceAt(open + QStringLiteral("/trace.jsonl")));
    EXPECT_FALSE(QFile::exists(open + QStringLiteral("/trace.jsonl")));

    const QString elsewhere = root.filePath(QStringLiteral("elsewhere.jsonl"));
    const QString link = root.filePath(QStringLiteral("link.jsonl"));
    // The target doesn't exist, so opening through the link for writing would create it. The check
    // on "elsewhere" shows that the link was not followed.
    ASSERT_TRUE(QFile::link(elsewhere, link));
    EXPECT_FALSE(traceAt(link));
    EXPECT_FALSE(QFile::exists(elsewhere));
}

}  // namespace
