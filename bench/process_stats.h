#pragma once

#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

namespace kovra::bench {

// A number field of /proc/<pid>/<file> ("field: value ..." lines), or -1
// when it cannot be read.
inline qint64 procField(qint64 pid, const char* file, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// A number field of /proc/<pid>/status ("VmRSS:", "Threads:"), or -1.
inline long statusField(qint64 pid, const QByteArray& field) {
    return long(procField(pid, "status", field));
}

// A field of /proc/<pid>/io in bytes ("rchar:" for every read call,
// "read_bytes:" for what came from storage), or -1.
inline qint64 ioField(qint64 pid, const QByteArray& field) {
    return procField(pid, "io", field);
}

// Peak resident set of a process in KiB (VmHWM), or -1 when it cannot be read.
inline long peakRssKib(qint64 pid) {
    return statusField(pid, "VmHWM:");
}

// Resident set of a process now in KiB (VmRSS), or -1 when it cannot be read.
inline long rssKib(qint64 pid) {
    return statusField(pid, "VmRSS:");
}

// Threads of a process now, or -1.
inline long threadCount(qint64 pid) {
    return statusField(pid, "Threads:");
}

// File descriptors a process holds open now, or -1.
inline long openFdCount(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    return fds.exists() ? long(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size())
                        : -1;
}

// User and system CPU seconds a process has used so far, or -1.
inline double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// Lets each phase report its own peak; false when the kernel refuses.
inline bool resetPeakRss(qint64 pid) {
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

}  // namespace kovra::bench
