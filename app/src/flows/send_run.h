#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>
#include <optional>

#include "flows/screen_port.h"
#include "flows/transfer_flows.h"
#include "models/outgoing_file.h"
#include "models/transfer_progress.h"
#include "services/desktop/transfer_tray_controller.h"

namespace kovra {

// The files of a batch as log lines list them: "[a.txt, b.png]".
inline QString namesOf(const QList<OutgoingFile>& files) {
    QStringList names;
    for (const OutgoingFile& f : files) {
        names.append(f.name);
    }
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// One send's state, shared by its job's actions and the running send.
struct TransferFlows::SendRun {
    bool cancelled = false;
    QList<OutgoingFile> files;
    qint64 totalBytes = 0;
    std::shared_ptr<ProgressHolder> progress;
    std::weak_ptr<CloudTransferTrayJob> job;
    // A send by code: the dialog showing its code, which only this send's
    // cancel or dismiss may close.
    std::shared_ptr<ShownDialog> codeDialog;

    qint64 fileCount() const { return files.size(); }
    // Every report after a cancel is dropped: the cancelled phase stays.
    void set(TransferProgress::Fields fields) {
        if (!cancelled) {
            progress->set(TransferProgress(std::move(fields)));
        }
    }
    void setAtStart(TransferPhase phase, std::optional<QString> currentFile = std::nullopt) {
        set({.phase = phase,
             .currentFileName = std::move(currentFile),
             .filesTotal = fileCount(),
             .bytesTotal = totalBytes});
    }
    void setFromReport(const TransferProgressReport& p) { set(transferringFields(p)); }
    void setDone(double throughput, std::optional<QString> currentFile = std::nullopt) {
        set({.phase = TransferPhase::done,
             .currentFileName = std::move(currentFile),
             .filesDone = fileCount(),
             .filesTotal = fileCount(),
             .bytesDone = totalBytes,
             .bytesTotal = totalBytes,
             .throughputBps = throughput});
    }
    void setFailed(const QString& text) {
        const TransferProgress& now = progress->value();
        set({.phase = TransferPhase::failed,
             .filesDone = now.filesDone(),
             .filesTotal = fileCount(),
             .bytesDone = now.bytesDone(),
             .bytesTotal = totalBytes,
             .failureMessage = text});
    }
    // The cancel action: the cancelled phase at once, with what was done.
    void cancel() {
        const TransferProgress now = progress->value();
        cancelled = true;
        progress->set(TransferProgress({.phase = TransferPhase::cancelled,
                                        .filesDone = now.filesDone(),
                                        .filesTotal = fileCount(),
                                        .bytesDone = now.bytesDone(),
                                        .bytesTotal = totalBytes}));
    }
};

// What a send leaves to tell when it ends: nothing once it was sent or
// cancelled. (A task cannot give a bare exception_ptr: QCoro keeps its own
// failure in the same variant.)
struct SendEnding {
    std::exception_ptr failure;
};

// One ending of a send, on any path: done, with its sound, unless it was
// cancelled meanwhile; else the failure left to tell, which the error a
// cancel causes is not. `lastReportRate`: the done phase keeps the rate of
// the last report instead of the one the send returns.
QCoro::Task<SendEnding> endSend(std::shared_ptr<TransferFlows::SendRun> run, QCoro::Task<double> sending,
                                bool lastReportRate);

}  // namespace kovra
