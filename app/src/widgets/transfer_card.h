#pragma once

#include <QList>
#include <QString>

#include "models/transfer_progress.h"

namespace kovra {

// What a tray card writes about its transfer. The units ("B", "KB", "%",
// "files", "ms", "Mbps", ...) are the same fixed English in every language.

// "1/3 files  50%  512.0 KB / 1.0 MB" while running, "3/3 files  1.0 MB" once
// done; the parts without their numbers are left out.
QString progressText(const TransferProgress& progress);
// Steps of 1024, one decimal from kilobytes on ("2.0 GB").
QString formatBytesTray(qint64 bytes);
// "1h 5m", "1m 15s", "12s", "2.3s", "850ms".
QString formatDuration(qint64 microseconds);
// Empty for no throughput (none, zero or below, or not a number).
QString throughputText(double bitsPerSecond);
// Steps of 1000: "1.25 Gbps", "1.0 Mbps", "1000 Kbps", "999 bps".
QString formatThroughput(double bitsPerSecond);

// A card's header buttons, in their order.
enum class TrayAction { cancel, retry, dismiss };
enum class TrayButtonLook {
    plain,    // a small icon in the text colour
    failed,   // a large icon in the error colour
    success,  // a large icon in the success colour
};
struct TrayButton {
    TrayAction action;
    const char* icon;  // a name of the icon map
    TrayButtonLook look;
    bool operator==(const TrayButton& other) const;
};
QList<TrayButton> buttonsFor(TransferPhase phase, bool hasRetry);

// The progress bar: a value from 0 to 1, moved to smoothly or set at once,
// or a bar that only says something runs.
struct BarState {
    bool indeterminate = false;
    double value = 0;
    bool animated = false;
    bool operator==(const BarState&) const = default;
};
BarState barState(TransferPhase phase, qint64 bytesDone, qint64 bytesTotal);

QString trayActionName(TrayAction action);
QString trayButtonLookName(TrayButtonLook look);

}  // namespace kovra
