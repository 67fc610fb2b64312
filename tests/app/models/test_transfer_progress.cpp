#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>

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

TEST(TransferProgressHolder, EveryNewSnapshotNotifiesAndUnsetFieldsDefault) {
    TransferProgressHolder holder(TransferProgress({.phase = TransferPhase::connecting, .filesTotal = 2}));
    EXPECT_EQ(holder.value().currentFileName(), std::nullopt);
    EXPECT_EQ(holder.value().failureMessage(), std::nullopt);
    EXPECT_EQ(holder.value().throughputBps(), 0);

    QSignalSpy spy(&holder, &TransferProgressHolder::changed);
    const TransferProgress done({.phase = TransferPhase::done,
                                 .currentFileName = QStringLiteral("b.txt"),
                                 .filesDone = 2,
                                 .filesTotal = 2,
                                 .bytesDone = 10,
                                 .bytesTotal = 10,
                                 .throughputBps = 80});
    holder.setValue(done);
    holder.setValue(done);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(holder.value().phase(), TransferPhase::done);
    EXPECT_EQ(holder.value().currentFileName(), QStringLiteral("b.txt"));
    // Views read the snapshot through the holder's property.
    const auto viewed = holder.property("value").value<TransferProgress>();
    const QMetaObject& meta = TransferProgress::staticMetaObject;
    const QMetaProperty bytesTotal = meta.property(meta.indexOfProperty("bytesTotal"));
    EXPECT_EQ(bytesTotal.readOnGadget(&viewed).toLongLong(), 10);
}
