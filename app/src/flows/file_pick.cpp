// Picking files on a screen and taking the files the program hands over.
#include <QPointer>

#include "flows/transfer_flows.h"
#include "program/app_state.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// How the five operations differ.
struct PickRow {
    PickOperation operation;
    const char* logLine;
    bool photos;
    bool beginsIndicator;
    bool endsIndicatorAfterDialog;
    enum class AlreadyActive { ignored, passedOn, logged } alreadyActive;
    bool toPendingFiles;
};

const PickRow& pickRow(PickOperation operation) {
    using A = PickRow::AlreadyActive;
    static const PickRow rows[] = {
        {PickOperation::homeFiles, "HomeScreen: _pickFiles", false, true, false, A::ignored, true},
        {PickOperation::homePhotos, "HomeScreen: _pickPhotos", true, false, false, A::passedOn, true},
        {PickOperation::devicesFiles, "_pickFiles", false, true, false, A::logged, true},
        {PickOperation::groupsFiles, "GroupsScreen: _pickFilesForGroup", false, true, true, A::ignored,
         false},
        {PickOperation::groupsPhotos, "GroupsScreen: _pickPhotosForGroup", true, true, true, A::passedOn,
         false},
    };
    for (const PickRow& row : rows) {
        if (row.operation == operation) {
            return row;
        }
    }
    return rows[0];
}

QString prepareLogLine(PickOperation operation, qsizetype count) {
    switch (operation) {
        case PickOperation::devicesFiles:
            return QStringLiteral("_prepareFilesForSend: count=%1").arg(count);
        case PickOperation::groupsFiles:
        case PickOperation::groupsPhotos:
            return QStringLiteral("GroupsScreen: _prepareFilesForSend: count=%1").arg(count);
        default:
            return {};
    }
}

}  // namespace

QCoro::Task<void> TransferFlows::pickFiles(ScreenRef screen, PickOperation operation,
                                           std::function<QCoro::Task<void>(QList<OutgoingFile>)> then) {
    const PickRow& row = pickRow(operation);
    std::optional<PickGuard> busy = PickGuard::tryStart(operation);
    if (!busy) {
        co_return;
    }
    xPrint(QString::fromLatin1(row.logLine));
    QPointer<TransferFlows> self(this);
    if (row.beginsIndicator) {
        if (const auto live = liveScreen(screen)) {
            live->beginImport();
        }
    }
    const auto endIndicator = [&screen] {
        if (const auto live = liveScreen(screen)) {
            live->endImport();
        }
    };
    std::optional<QList<OutgoingFile>> picked;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<ScreenPort> live = liveScreen(screen);
        if (live) {
            QCoro::Task<std::optional<QList<OutgoingFile>>> asking = live->pickFiles(row.photos);
            picked = co_await std::move(asking);
        }
    } catch (const PickerAlreadyActive& e) {
        if (row.alreadyActive == PickRow::AlreadyActive::logged) {
            xPrint(QStringLiteral("File picker ignored duplicate request: ") + e.message());
        } else if (row.alreadyActive == PickRow::AlreadyActive::passedOn) {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (row.endsIndicatorAfterDialog || failure || !self) {
        endIndicator();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!self || !picked || picked->isEmpty() || !liveScreen(screen)) {
        endIndicator();
        co_return;
    }
    if (const QString line = prepareLogLine(operation, picked->size()); !line.isEmpty()) {
        xPrint(line);
    }
    const IntakeResult checked = checkBatch(*picked);
    if (const auto* refusal = std::get_if<IntakeRefusal>(&checked)) {
        showIntakeRefusal(screen, *refusal, *_catalogue());
        endIndicator();
        co_return;
    }
    const QList<OutgoingFile>& files = std::get<QList<OutgoingFile>>(checked);
    if (row.toPendingFiles) {
        liveScreen(screen)->setPendingFiles(files);
        endIndicator();
        co_return;
    }
    if (then) {
        co_await then(files);
    }
}

void TransferFlows::consumeAppPendingFiles(const ScreenRef& screen) {
    const std::shared_ptr<ScreenPort> live = liveScreen(screen);
    if (!live || live->pendingFiles()) {
        return;
    }
    const std::optional<QList<OutgoingFile>> handed = _appState.takePendingOutgoingFiles();
    if (!handed || handed->isEmpty()) {
        return;
    }
    xPrint(prepareLogLine(PickOperation::devicesFiles, handed->size()));
    const IntakeResult checked = checkBatch(*handed);
    if (const auto* refusal = std::get_if<IntakeRefusal>(&checked)) {
        showIntakeRefusal(screen, *refusal, *_catalogue());
        return;
    }
    const QList<OutgoingFile>& files = std::get<QList<OutgoingFile>>(checked);
    QStringList listed;
    for (const OutgoingFile& f : files) {
        listed.append(QStringLiteral("%1 (%2B)").arg(f.name).arg(f.size));
    }
    xPrint(QStringLiteral("ListScreen: consumed %1 shared file(s): ").arg(files.size()) +
           listed.join(QStringLiteral(", ")));
    live->setPendingFiles(files);
}

}  // namespace kovra
