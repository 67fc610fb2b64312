#include "widgets/transfer_card.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kovra {

namespace {

constexpr qint64 kKibi = 1024;
constexpr qint64 kMebi = 1024 * kKibi;
constexpr qint64 kGibi = 1024 * kMebi;

constexpr qint64 kMicrosPerMs = 1000;
constexpr qint64 kMicrosPerSecond = 1000 * kMicrosPerMs;
constexpr qint64 kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr qint64 kMicrosPerHour = 60 * kMicrosPerMinute;

// Two spaces between the parts of the progress text.
const QString kGap = QStringLiteral("  ");

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

double doneShare(qint64 done, qint64 total) {
    return std::clamp(double(done) / double(total), 0.0, 1.0);
}

}  // namespace

QString formatBytesTray(qint64 bytes) {
    if (bytes >= kGibi) {
        return fixed(double(bytes) / double(kGibi), 1) + QStringLiteral(" GB");
    }
    if (bytes >= kMebi) {
        return fixed(double(bytes) / double(kMebi), 1) + QStringLiteral(" MB");
    }
    if (bytes < kKibi) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    return fixed(double(bytes) / double(kKibi), 1) + QStringLiteral(" KB");
}

QString progressText(const TransferProgress& p) {
    const QString count = p.filesTotal() >= 1
                              ? QStringLiteral("%1/%2 files").arg(p.filesDone()).arg(p.filesTotal())
                              : QString();
    const auto withCount = [&count](const QString& rest) {
        return count.isEmpty() ? rest : count + kGap + rest;
    };
    if (p.phase() == TransferPhase::done && p.bytesTotal() > 0) {
        return withCount(formatBytesTray(p.bytesTotal()));
    }
    if (p.bytesTotal() < 1) {
        return count;
    }
    const QString percent = fixed(doneShare(p.bytesDone(), p.bytesTotal()) * 100, 0) + QLatin1Char('%');
    return withCount(percent + kGap + formatBytesTray(p.bytesDone()) + QStringLiteral(" / ") +
                     formatBytesTray(p.bytesTotal()));
}

QString formatDuration(qint64 microseconds) {
    const qint64 hours = microseconds / kMicrosPerHour;
    const qint64 minutes = microseconds / kMicrosPerMinute;
    const qint64 seconds = microseconds / kMicrosPerSecond;
    const qint64 ms = microseconds / kMicrosPerMs;
    if (hours >= 1) {
        return QStringLiteral("%1h %2m").arg(hours).arg(minutes % 60);
    }
    if (minutes >= 1) {
        return QStringLiteral("%1m %2s").arg(minutes).arg(seconds % 60);
    }
    if (seconds > 9) {
        return QStringLiteral("%1s").arg(seconds);
    }
    if (ms < 1000) {
        return QStringLiteral("%1ms").arg(ms);
    }
    return fixed(double(ms) / 1000, 1) + QLatin1Char('s');
}

QString formatThroughput(double x) {
    if (x >= 1e9) {
        return fixed(x / 1e9, 2) + QStringLiteral(" Gbps");
    }
    if (x >= 1e6) {
        return fixed(x / 1e6, 1) + QStringLiteral(" Mbps");
    }
    if (x >= 1e3) {
        return fixed(x / 1e3, 0) + QStringLiteral(" Kbps");
    }
    return fixed(x, 0) + QStringLiteral(" bps");
}

QString throughputText(double bitsPerSecond) {
    // An endless rate (a report over no time at all) says nothing either.
    if (!(bitsPerSecond > 0) || !std::isfinite(bitsPerSecond)) {
        return {};
    }
    return formatThroughput(bitsPerSecond);
}

bool TrayButton::operator==(const TrayButton& other) const {
    return action == other.action && look == other.look && std::strcmp(icon, other.icon) == 0;
}

QList<TrayButton> buttonsFor(TransferPhase phase, bool hasRetry) {
    switch (phase) {
        case TransferPhase::awaitingAccept:
        case TransferPhase::connecting:
        case TransferPhase::transferring:
            return {{TrayAction::cancel, "close", TrayButtonLook::plain}};
        case TransferPhase::failed:
            if (hasRetry) {
                return {{TrayAction::retry, "refresh", TrayButtonLook::plain},
                        {TrayAction::dismiss, "close", TrayButtonLook::failed}};
            }
            return {{TrayAction::dismiss, "close", TrayButtonLook::failed}};
        case TransferPhase::cancelled:
            return {{TrayAction::dismiss, "close", TrayButtonLook::failed}};
        case TransferPhase::done:
            return {{TrayAction::dismiss, "check", TrayButtonLook::success}};
    }
    return {};
}

BarState barState(TransferPhase phase, qint64 bytesDone, qint64 bytesTotal) {
    switch (phase) {
        case TransferPhase::done:
            return {.value = 1};
        case TransferPhase::failed:
        case TransferPhase::cancelled:
            return {.value = bytesTotal == 0 ? 0 : doneShare(bytesDone, bytesTotal)};
        case TransferPhase::transferring:
            if (bytesTotal >= 1) {
                return {.value = doneShare(bytesDone, bytesTotal), .animated = true};
            }
            break;
        case TransferPhase::awaitingAccept:
        case TransferPhase::connecting:
            break;
    }
    return {.indeterminate = true};
}

QString trayActionName(TrayAction action) {
    switch (action) {
        case TrayAction::cancel:
            return QStringLiteral("cancel");
        case TrayAction::retry:
            return QStringLiteral("retry");
        case TrayAction::dismiss:
            return QStringLiteral("dismiss");
    }
    return {};
}

QString trayButtonLookName(TrayButtonLook look) {
    switch (look) {
        case TrayButtonLook::plain:
            return QStringLiteral("plain");
        case TrayButtonLook::failed:
            return QStringLiteral("failed");
        case TrayButtonLook::success:
            return QStringLiteral("success");
    }
    return {};
}

}  // namespace kovra
