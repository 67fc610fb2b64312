// What a tray card writes and shows for a transfer, as tables: the progress
// text, the byte, duration and throughput formatters, the header buttons and
// the progress bar.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flows/accept_dialogs.h"
#include "qt_printers.h"
#include "widgets/transfer_card.h"

using namespace kovra;

namespace {

TransferProgress snapshot(TransferPhase phase, qint64 filesDone, qint64 filesTotal, qint64 bytesDone,
                          qint64 bytesTotal) {
    return TransferProgress({.phase = phase,
                             .filesDone = filesDone,
                             .filesTotal = filesTotal,
                             .bytesDone = bytesDone,
                             .bytesTotal = bytesTotal});
}

}  // namespace

TEST(TransferCard, ProgressText) {
    using P = TransferPhase;
    const struct {
        const char* what;
        TransferProgress progress;
        QString text;
    } rows[] = {
        {"half of three files", snapshot(P::transferring, 1, 3, 1024, 2048),
         QStringLiteral("1/3 files  50%  1.0 KB / 2.0 KB")},
        {"the same once done", snapshot(P::done, 3, 3, 2048, 2048), QStringLiteral("3/3 files  2.0 KB")},
        {"done without a count", snapshot(P::done, 0, 0, 500, 500), QStringLiteral("500 B")},
        {"done with nothing to send", snapshot(P::done, 0, 2, 0, 0), QStringLiteral("0/2 files")},
        {"no count, no size", snapshot(P::connecting, 0, 0, 0, 0), QString()},
        {"a count, no size yet", snapshot(P::awaitingAccept, 0, 4, 0, 0), QStringLiteral("0/4 files")},
        {"a size, no count", snapshot(P::transferring, 0, 0, 1, 3), QStringLiteral("33%  1 B / 3 B")},
        {"rounded to the nearest percent", snapshot(P::transferring, 0, 0, 2, 3),
         QStringLiteral("67%  2 B / 3 B")},
        {"more done than the total", snapshot(P::transferring, 1, 1, 3000, 2048),
         QStringLiteral("1/1 files  100%  2.9 KB / 2.0 KB")},
        {"failed halfway keeps its percentage", snapshot(P::failed, 0, 1, 512, 1024),
         QStringLiteral("0/1 files  50%  512 B / 1.0 KB")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(progressText(row.progress), row.text) << row.what;
    }
}

TEST(TransferCard, BytesStepBy1024WithOneDecimalUpToGigabytes) {
    const struct {
        qint64 bytes;
        const char* tray;
    } rows[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.0 GB"},
        {2'147'483'648, "2.0 GB"},
        {5'000'000'000'000, "4656.6 GB"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(formatBytesTray(row.bytes), QString::fromLatin1(row.tray)) << row.bytes;
    }
    // The one step where the accept dialogs' formatter differs.
    EXPECT_EQ(formatBytesAccept(2'147'483'648), QStringLiteral("2.00 GB"));
}

TEST(TransferCard, DurationsTruncateToTheirLargestUnits) {
    constexpr qint64 ms = 1000;
    constexpr qint64 s = 1000 * ms;
    const struct {
        qint64 micros;
        const char* text;
    } rows[] = {
        {(3600 + 5 * 60) * s, "1h 5m"},
        {(3600 + 5 * 60 + 59) * s, "1h 5m"},
        {(25 * 3600 + 61) * s, "25h 1m"},
        {75 * s, "1m 15s"},
        {60 * s, "1m 0s"},
        {(59 * 60 + 59) * s + 999 * ms, "59m 59s"},
        {12 * s + 999 * ms, "12s"},
        {10 * s, "10s"},
        {2340 * ms, "2.3s"},
        {1000 * ms, "1.0s"},
        {9999 * ms, "10.0s"},
        {850 * ms, "850ms"},
        {850 * ms + 999, "850ms"},
        {999 * ms, "999ms"},
        {0, "0ms"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(formatDuration(row.micros), QString::fromLatin1(row.text)) << row.micros;
    }
}

TEST(TransferCard, ThroughputStepsBy1000AndIsLeftOutWhenThereIsNone) {
    const struct {
        double bps;
        const char* text;
    } rows[] = {
        {1, "1 bps"},
        {999.4, "999 bps"},
        {1000, "1 Kbps"},
        {999'999, "1000 Kbps"},
        {1'000'000, "1.0 Mbps"},
        {12'345'678, "12.3 Mbps"},
        {999'999'999, "1000.0 Mbps"},
        {1e9, "1.00 Gbps"},
        {2.346e9, "2.35 Gbps"},
        {0, ""},
        {-5, ""},
        {std::nan(""), ""},
        {std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(throughputText(row.bps), QString::fromLatin1(row.text)) << row.bps;
    }
    EXPECT_EQ(formatThroughput(0), QStringLiteral("0 bps"));
}

TEST(TransferCard, ButtonsByPhase) {
    using P = TransferPhase;
    const TrayButton cancel{TrayAction::cancel, "close", TrayButtonLook::plain};
    const TrayButton retry{TrayAction::retry, "refresh", TrayButtonLook::plain};
    const TrayButton dismissFailed{TrayAction::dismiss, "close", TrayButtonLook::failed};
    const TrayButton dismissDone{TrayAction::dismiss, "check", TrayButtonLook::success};
    const struct {
        P phase;
        bool hasRetry;
        QList<TrayButton> buttons;
    } rows[] = {
        {P::awaitingAccept, true, {cancel}},
        {P::connecting, false, {cancel}},
        {P::transferring, true, {cancel}},
        {P::failed, false, {dismissFailed}},
        {P::failed, true, {retry, dismissFailed}},
        {P::cancelled, true, {dismissFailed}},
        {P::done, true, {dismissDone}},
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(buttonsFor(row.phase, row.hasRetry) == row.buttons)
            << transferPhaseText(row.phase).toStdString() << " retry=" << row.hasRetry;
    }
}

TEST(TransferCard, TheBarRunsOnlyWhileNothingSaysHowFar) {
    using P = TransferPhase;
    const BarState running{.indeterminate = true};
    const struct {
        P phase;
        qint64 done;
        qint64 total;
        BarState bar;
    } rows[] = {
        {P::awaitingAccept, 5, 10, running},
        {P::connecting, 5, 10, running},
        {P::transferring, 0, 0, running},
        {P::transferring, 5, 10, {.value = 0.5, .animated = true}},
        {P::transferring, 15, 10, {.value = 1, .animated = true}},
        {P::transferring, -3, 10, {.value = 0, .animated = true}},
        {P::transferring, 1, 1, {.value = 1, .animated = true}},
        {P::done, 0, 0, {.value = 1}},
        {P::done, 3, 10, {.value = 1}},
        {P::failed, 5, 10, {.value = 0.5}},
        {P::failed, 5, 0, {.value = 0}},
        {P::cancelled, 25, 10, {.value = 1}},
        {P::cancelled, 0, 0, {.value = 0}},
    };
    for (const auto& row : rows) {
        const BarState bar = barState(row.phase, row.done, row.total);
        EXPECT_EQ(bar, row.bar) << transferPhaseText(row.phase).toStdString() << " " << row.done << "/"
                                << row.total << ": indeterminate=" << bar.indeterminate
                                << " value=" << bar.value << " animated=" << bar.animated;
    }
}
