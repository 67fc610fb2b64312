#include "utilities/logging.h"

#include <QDateTime>
#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "utilities/clock.h"

namespace kovra {

namespace {

// Workers are not meant to log, but Qt internals on pool threads may reach
// here through shared helpers; a mutex keeps the ring consistent regardless.
struct LogRing {
    std::mutex mutex;
    std::array<QString, kLogRingSize> lines;
    qint64 lineCount = 0;
    int nextSlot = 0;
    bool recording = true;
    const Clock* clock = nullptr;
    // Whole-program tests and benchmarks read the lines of a process they
    // started; the ring holds nothing secret, so a copy on stderr is safe.
    bool echo = qEnvironmentVariable(kLogToStderrEnv) == QLatin1String("1");
};

LogRing& ring() {
    static LogRing r;
    return r;
}

bool needsLogEscape(QChar c) {
    const char16_t u = c.unicode();
    return c.category() == QChar::Other_Control || u == 0x061C || u == 0x200E || u == 0x200F ||
           (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029;
}

QString twoDigits(int v) {
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

}  // namespace

QString escapeControlsForLog(const QString& text) {
    if (std::none_of(text.begin(), text.end(), needsLogEscape)) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 16);
    for (QChar c : text) {
        if (needsLogEscape(c)) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

QString formatLogLine(qint64 epochMs, const QString& message) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(epochMs).toLocalTime();
    const QDate d = t.date();
    const QTime tm = t.time();
    QString line;
    line.reserve(26 + message.size());
    line += QString::number(d.year());
    line += QLatin1Char('-') + twoDigits(d.month()) + QLatin1Char('-') + twoDigits(d.day());
    line += QLatin1Char(' ') + twoDigits(tm.hour()) + QLatin1Char(':') + twoDigits(tm.minute()) +
            QLatin1Char(':') + twoDigits(tm.second());
    line += QLatin1Char('.') + twoDigits(tm.msec() / 10);
    line += QStringLiteral(" : ");
    line += message;
    return line;
}

void xPrint(const QString& message) {
    const QString safe = escapeControlsForLog(message);
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    if (!r.recording) {
        return;
    }
    const Clock& clock = r.clock ? *r.clock : Clock::system();
    r.lines[r.nextSlot] = formatLogLine(clock.nowMs(), safe);
    if (r.echo) {
        std::fprintf(stderr, "%s\n", r.lines[r.nextSlot].toUtf8().constData());
    }
    r.lineCount += 1;
    r.nextSlot = int(r.lineCount % kLogRingSize);
}

QStringList dumpLogs() {
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    QStringList out;
    if (r.lineCount < kLogRingSize) {
        for (int i = 0; i < r.lineCount; ++i) {
            if (!r.lines[i].isEmpty()) {
                out << r.lines[i];
            }
        }
        return out;
    }
    for (int i = 0; i < kLogRingSize; ++i) {
        const QString& line = r.lines[(r.nextSlot + i) % kLogRingSize];
        if (!line.isEmpty()) {
            out << line;
        }
    }
    return out;
}

QString concatLogs(const QStringList& lines) {
    if (lines.isEmpty()) {
        return QStringLiteral("No logs yet.");
    }
    QString text;
    for (const QString& line : lines) {
        text += line;
        text += QLatin1Char('\n');
    }
    return text;
}

bool isLogRecording() {
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    return r.recording;
}

void pauseLogRecording() {
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    r.recording = false;
    r.lineCount = 0;
    r.nextSlot = 0;
}

void resumeLogRecording() {
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    r.recording = true;
}

void setLogClock(const Clock* clock) {
    LogRing& r = ring();
    std::lock_guard lock(r.mutex);
    r.clock = clock;
}

}  // namespace kovra
