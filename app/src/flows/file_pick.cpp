// Files reaching a screen: picked, dropped on a tile, or handed over by the program.
#include <QDateTime>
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
        {.operation = PickOperation::homeFiles,
         .logLine = "HomeScreen: _pickFiles",
         .photos = false,
         .beginsIndicator = true,
         .endsIndicatorAfterDialog = false,
         .alreadyActive = A::ignored,
         .toPendingFiles = true},
        {.operation = PickOperation::homePhotos,
         .logLine = "HomeScreen: _pickPhotos",
         .photos = true,
         .beginsIndicator = false,
         .endsIndicatorAfterDialog = false,
         .alreadyActive = A::passedOn,
         .toPendingFiles = true},
        {.operation = PickOperation::devicesFiles,
         .logLine = "_pickFiles",
         .photos = false,
         .beginsIndicator = true,
         .endsIndicatorAfterDialog = false,
         .alreadyActive = A::logged,
         .toPendingFiles = true},
        {.operation = PickOperation::groupsFiles,
         .logLine = "GroupsScreen: _pickFilesForGroup",
         .photos = false,
         .beginsIndicator = true,
         .endsIndicatorAfterDialog = true,
         .alreadyActive = A::ignored,
         .toPendingFiles = false},
        {.operation = PickOperation::groupsPhotos,
         .logLine = "GroupsScreen: _pickPhotosForGroup",
         .photos = true,
         .beginsIndicator = true,
         .endsIndicatorAfterDialog = true,
         .alreadyActive = A::passedOn,
         .toPendingFiles = false},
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
        QCoro::Task<void> continuing = then(files);
        co_await std::move(continuing);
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
        listed.append(f.name + QStringLiteral(" (") + QString::number(f.size) + QStringLiteral("B)"));
    }
    xPrint(QStringLiteral("ListScreen: consumed %1 shared file(s): ").arg(files.size()) +
           listed.join(QStringLiteral(", ")));
    live->setPendingFiles(files);
}

QCoro::Task<void> TransferFlows::dropOnDevice(ScreenRef screen, ScreenKind kind, DiscoveredDevice device,
                                              QList<DropItem> items, bool shownInCloudMode) {
    const QString name = device.discovery.name;
    const qsizetype count = items.size();
    if (kind == ScreenKind::devices) {
        xPrint((shownInCloudMode ? QStringLiteral("_onFilesDroppedOnCloudStranger: device=%1 count=%2")
                                 : QStringLiteral("_onFilesDroppedOnDevice: device=%1 count=%2"))
                   .arg(name, QString::number(count)));
    } else {
        xPrint(QStringLiteral("HomeScreen: _onFilesDroppedOnStranger: device=%1 count=%2")
                   .arg(name, QString::number(count)));
    }
    QPointer<TransferFlows> self(this);
    QCoro::Task<std::optional<QList<OutgoingFile>>> checking = _checkDrop(screen, kind, std::move(items));
    const std::optional<QList<OutgoingFile>> files = co_await std::move(checking);
    if (!self || !files) {
        co_return;
    }
    if (kind == ScreenKind::devices && shownInCloudMode) {
        const CloudFavoriteDevice asFavourite =
            CloudFavoriteDevice::fromSignedLan(device.discovery, QDateTime::currentMSecsSinceEpoch());
        QCoro::Task<void> sending = sendToFavorite(screen, kind, asFavourite, *files);
        co_await std::move(sending);
        co_return;
    }
    const QList<OutgoingFile> batch = kind == ScreenKind::devices ? *files : _takeDropped(screen, *files);
    QCoro::Task<void> sending = sendToLanDevice(screen, kind, device, batch);
    co_await std::move(sending);
}

QCoro::Task<void> TransferFlows::dropOnFavorite(ScreenRef screen, ScreenKind kind,
                                                CloudFavoriteDevice favorite, QList<DropItem> items) {
    const qsizetype count = items.size();
    xPrint((kind == ScreenKind::devices
                ? QStringLiteral("_onFilesDroppedOnCloudFavorite: favorite=%1 count=%2")
                : QStringLiteral("HomeScreen: _onFilesDroppedOnFavorite: favorite=%1 count=%2"))
               .arg(favorite.name, QString::number(count)));
    QPointer<TransferFlows> self(this);
    QCoro::Task<std::optional<QList<OutgoingFile>>> checking = _checkDrop(screen, kind, std::move(items));
    const std::optional<QList<OutgoingFile>> files = co_await std::move(checking);
    if (!self || !files) {
        co_return;
    }
    const QList<OutgoingFile> batch = kind == ScreenKind::devices ? *files : _takeDropped(screen, *files);
    QCoro::Task<void> sending = sendToFavorite(screen, kind, favorite, batch);
    co_await std::move(sending);
}

QCoro::Task<void> TransferFlows::dropOnGroup(ScreenRef screen, GroupDestination group,
                                             QList<DropItem> items) {
    xPrint(QStringLiteral("HomeScreen: _onFilesDroppedOnGroup: group=%1 count=%2")
               .arg(group.name, QString::number(items.size())));
    QPointer<TransferFlows> self(this);
    QCoro::Task<std::optional<QList<OutgoingFile>>> checking =
        _checkDrop(screen, ScreenKind::home, std::move(items));
    const std::optional<QList<OutgoingFile>> files = co_await std::move(checking);
    if (!self || !files) {
        co_return;
    }
    const std::shared_ptr<ScreenPort> live = liveScreen(screen);
    if (!live) {
        co_return;
    }
    live->setPendingFiles(*files);
    QCoro::Task<void> sending = sendToGroup(screen, std::move(group));
    co_await std::move(sending);
}

QCoro::Task<std::optional<QList<OutgoingFile>>> TransferFlows::_checkDrop(ScreenRef screen, ScreenKind kind,
                                                                          QList<DropItem> items) {
    xPrint((kind == ScreenKind::devices ? QStringLiteral("_prepareDroppedFiles: count=%1")
                                        : QStringLiteral("HomeScreen: _prepareDroppedFiles: count=%1"))
               .arg(items.size()));
    QPointer<TransferFlows> self(this);
    QCoro::Task<IntakeResult> checking = checkDroppedItems(std::move(items), screen);
    const IntakeResult checked = co_await std::move(checking);
    if (!self) {
        co_return std::nullopt;
    }
    if (const auto* refusal = std::get_if<IntakeRefusal>(&checked)) {
        showIntakeRefusal(screen, *refusal, *_catalogue());
        co_return std::nullopt;
    }
    co_return std::get<QList<OutgoingFile>>(checked);
}

QList<OutgoingFile> TransferFlows::_takeDropped(const ScreenRef& screen, const QList<OutgoingFile>& files) {
    // Home: the drop becomes the pending files, which the send then takes.
    if (const auto live = liveScreen(screen)) {
        live->setPendingFiles(files);
    }
    return takePendingFiles(screen).value_or(files);
}

}  // namespace kovra
