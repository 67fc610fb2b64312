#pragma once

#include <QString>
#include <QStringList>

#include "utilities/logging.h"

namespace kovra::test {

// Gives a test (or one case of a table) the shared log ring to itself: the
// ring is emptied when this is made, so a check can only be met by a line
// logged since.
class LogCapture {
public:
    LogCapture() { clear(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Pausing empties the ring; recording is on afterwards either way.
    void clear() {
        pauseLogRecording();
        resumeLogRecording();
    }
    QStringList lines() const { return dumpLogs(); }
    // Some line contains `text`.
    bool logged(const QString& text) const {
        for (const QString& line : dumpLogs()) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }
    // Some line's message is exactly `message` (the time stamp aside).
    bool loggedLine(const QString& message) const {
        const QString tail = QStringLiteral(" : ") + message;
        for (const QString& line : dumpLogs()) {
            if (line.endsWith(tail)) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace kovra::test
