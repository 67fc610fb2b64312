#include <gtest/gtest.h>

#include <QDateTime>

#include "fake_clock.h"
#include "utilities/logging.h"

using namespace kovra;

namespace {
struct LogFixture : ::testing::Test {
    test::FakeClock clock;
    void SetUp() override {
        pauseLogRecording();
        resumeLogRecording();
        setLogClock(&clock);
    }
    void TearDown() override { setLogClock(nullptr); }
};
}  // namespace

TEST_F(LogFixture, KeepsTheNewest256LinesOldestFirst) {
    for (int count : {256, 300}) {
        pauseLogRecording();
        resumeLogRecording();
        for (int i = 1; i <= count; ++i) {
            xPrint(QString::number(i));
        }
        const QStringList lines = dumpLogs();
        ASSERT_EQ(lines.size(), 256);
        EXPECT_TRUE(lines.first().endsWith(QStringLiteral(" : ") + QString::number(count - 255)));
        EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" : ") + QString::number(count)));
    }
}

TEST_F(LogFixture, PausingEmptiesTheRingAndDropsLinesUntilResumed) {
    xPrint(QStringLiteral("before"));
    pauseLogRecording();
    xPrint(QStringLiteral("while paused"));
    EXPECT_TRUE(dumpLogs().isEmpty());
    EXPECT_EQ(concatLogs(dumpLogs()), QStringLiteral("No logs yet."));
    resumeLogRecording();
    xPrint(QStringLiteral("after"));
    const QStringList lines = dumpLogs();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" : after")));
    EXPECT_EQ(concatLogs(lines), lines[0] + QLatin1Char('\n'));
}

TEST_F(LogFixture, StampsLocalTimeWithTruncatedHundredths) {
    const QDateTime local(QDate(2026, 3, 7), QTime(9, 5, 3, 47));
    EXPECT_EQ(formatLogLine(local.toMSecsSinceEpoch(), QStringLiteral("Svc: op: k=v")),
              QStringLiteral("2026-03-07 09:05:03.04 : Svc: op: k=v"));
    const QDateTime late(QDate(2026, 12, 31), QTime(23, 59, 59, 999));
    EXPECT_EQ(formatLogLine(late.toMSecsSinceEpoch(), QString()), QStringLiteral("2026-12-31 23:59:59.99 : "));
}

TEST_F(LogFixture, PeerTextCannotStartALineOfItsOwnNorTurnTheRestRound) {
    const struct {
        QString value;
        QString logged;
    } cases[] = {
        {QStringLiteral("Evil\n2026-01-01 00:00:00.00 : HomeScreen: Deep Link: x"),
         QStringLiteral("Evil\\u000a2026-01-01 00:00:00.00 : HomeScreen: Deep Link: x")},
        {QStringLiteral("a\rb\tc\x1b[2Jd\x7f"), QStringLiteral("a\\u000db\\u0009c\\u001b[2Jd\\u007f")},
        {QStringLiteral("next\u0085line"), QStringLiteral("next\\u0085line")},
        {QStringLiteral("line\u2028para\u2029"), QStringLiteral("line\\u2028para\\u2029")},
        {QStringLiteral("\u202Etxt.exe\u202C \u2066x\u2069 \u200E\u200F\u061C"),
         QStringLiteral("\\u202etxt.exe\\u202c \\u2066x\\u2069 \\u200e\\u200f\\u061c")},
        // Letters of any script, and a backslash of the text's own, stay as they are.
        {QStringLiteral("Café مكتب \\u000a 🙂"), QStringLiteral("Café مكتب \\u000a 🙂")},
    };
    for (const auto& c : cases) {
        pauseLogRecording();
        resumeLogRecording();
        EXPECT_EQ(escapeControlsForLog(c.value), c.logged);
        xPrint(QStringLiteral("Svc: op: name=") + c.value);
        const QStringList lines = dumpLogs();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" : Svc: op: name=") + c.logged)) << lines[0].toStdString();
        EXPECT_EQ(concatLogs(lines).count(QLatin1Char('\n')), 1);
    }
}
