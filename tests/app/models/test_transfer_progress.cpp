#include <gtest/gtest.h>

#include <QMetaProperty>

#include "models/transfer_progress.h"

using namespace kovra;

TEST(TransferPhase, KeepsItsOrderTextAndFinalPhases) {
    const struct {
        TransferPhase phase;
        int position;
        const char* text;
        bool final;
    } phases[] = {
        {TransferPhase::awaitingAccept, 0, "TransferPhase.awaitingAccept", false},
        {TransferPhase::connecting, 1, "TransferPhase.connecting", false},
        {TransferPhase::transferring, 2, "TransferPhase.transferring", false},
        {TransferPhase::done, 3, "TransferPhase.done", true},
        {TransferPhase::failed, 4, "TransferPhase.failed", true},
        {TransferPhase::cancelled, 5, "TransferPhase.cancelled", true},
    };
    for (const auto& p : phases) {
        EXPECT_EQ(int(p.phase), p.position);
        EXPECT_EQ(transferPhaseText(p.phase), p.text);
        EXPECT_EQ(isFinal(p.phase), p.final) << p.text;
    }
}

TEST(TransferProgress, UnsetFieldsDefaultAndViewsReadTheSnapshot) {
    const TransferProgress connecting({.phase = TransferPhase::connecting, .filesTotal = 2});
    EXPECT_EQ(connecting.currentFileName(), std::nullopt);
    EXPECT_EQ(connecting.failureMessage(), std::nullopt);
    EXPECT_EQ(connecting.throughputBps(), 0);

    const TransferProgress done({.phase = TransferPhase::done,
                                 .currentFileName = QStringLiteral("b.txt"),
                                 .filesDone = 2,
                                 .filesTotal = 2,
                                 .bytesDone = 10,
                                 .bytesTotal = 10,
                                 .throughputBps = 80});
    EXPECT_EQ(done.phase(), TransferPhase::done);
    EXPECT_EQ(done.currentFileName(), QStringLiteral("b.txt"));
    // Views read the snapshot through its gadget properties.
    const auto viewed = QVariant::fromValue(done).value<TransferProgress>();
    const QMetaObject& meta = TransferProgress::staticMetaObject;
    const QMetaProperty bytesTotal = meta.property(meta.indexOfProperty("bytesTotal"));
    EXPECT_EQ(bytesTotal.readOnGadget(&viewed).toLongLong(), 10);
}
