#pragma once

#include <QString>
#include <QStringList>

namespace kovra {

class Clock;

inline constexpr int kLogRingSize = 256;
// Set to "1": every line also goes to stderr (for tests that run the program).
inline constexpr char kLogToStderrEnv[] = "KOVRA_LOG_STDERR";

// The one log call of the application: stamps the line with local time and
// keeps the newest 256 lines in memory. Nothing goes to disk, and to the
// console only when the environment asks for it (kLogToStderrEnv).
void xPrint(const QString& message);

// Text as a log line may hold it, whoever chose it: control characters (C0,
// DEL, C1), bidirectional controls and line or paragraph separators written
// as \uXXXX, so that a peer's name can neither start a line of its own nor
// turn the rest of one round. xPrint applies it to every message.
QString escapeControlsForLog(const QString& text);

// Oldest first.
QStringList dumpLogs();
QString concatLogs(const QStringList& lines);
bool isLogRecording();
// Pausing empties the ring so the panel starts clean when resumed.
void pauseLogRecording();
void resumeLogRecording();

// Test seam: the clock whose time stamps the lines (null restores the system clock).
void setLogClock(const Clock* clock);

// How a flag reads in a log line.
inline QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The line format, exposed for tests: "YYYY-MM-DD hh:mm:ss.cc : message".
QString formatLogLine(qint64 epochMs, const QString& message);

}  // namespace kovra
