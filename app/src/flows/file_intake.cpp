#include "flows/file_intake.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "utilities/file_names.h"

namespace kovra {

QList<OutgoingFile> dedupeFileNames(const QList<OutgoingFile>& files) {
    QHash<QString, int> taken;
    QList<OutgoingFile> out;
    out.reserve(files.size());
    for (const OutgoingFile& file : files) {
        const QString name = uniqueFileName(file.name, taken);
        if (name == file.name) {
            out.append(file);
        } else {
            OutgoingFile renamed = file;
            renamed.name = name;
            out.append(renamed);
        }
    }
    return out;
}

IntakeResult checkBatch(const QList<OutgoingFile>& files) {
    if (files.size() > kMaxFilesPerBatch) {
        return IntakeRefusal::tooMany;
    }
    return dedupeFileNames(files);
}

QCoro::Task<IntakeResult> checkDroppedItems(QList<DropItem> items, ScreenRef screen,
                                            QString temporaryFolder) {
    if (items.size() > kMaxFilesPerBatch) {
        co_return IntakeRefusal::tooMany;
    }
    for (const DropItem& item : items) {
        if (item.isFolder || (!item.path.isEmpty() && QFileInfo(item.path).isDir())) {
            co_return IntakeRefusal::folder;
        }
    }
    QCoro::Task<QList<OutgoingFile>> converting =
        SharedFilesService::filesFromDropItems(std::move(items), std::move(temporaryFolder));
    const QList<OutgoingFile> files = co_await std::move(converting);
    if (!liveScreen(screen)) {
        co_return IntakeRefusal::silent;
    }
    if (files.isEmpty()) {
        co_return IntakeRefusal::noFiles;
    }
    co_return checkBatch(files);
}

void showIntakeRefusal(const ScreenRef& screen, IntakeRefusal refusal, const AppLocalizations& l10n) {
    const std::shared_ptr<ScreenPort> live = liveScreen(screen);
    if (!live) {
        return;
    }
    switch (refusal) {
        case IntakeRefusal::tooMany:
            live->showSnackBar(l10n.snackTooManyFilesTitle(), l10n.snackTooManyFilesBody(kMaxFilesPerBatch));
            break;
        case IntakeRefusal::folder:
            live->showSnackBar(l10n.snackFoldersNotSupportedTitle(), l10n.snackFoldersNotSupportedBody());
            break;
        case IntakeRefusal::noFiles:
            live->showSnackBar(l10n.snackNoFilesFoundTitle(), l10n.snackNoFilesFoundBody());
            break;
        case IntakeRefusal::silent:
            break;
    }
}

namespace {

QSet<int>& busyOperations() {
    static QSet<int> busy;
    return busy;
}

}  // namespace

std::optional<PickGuard> PickGuard::tryStart(PickOperation operation) {
    if (busyOperations().contains(int(operation))) {
        return std::nullopt;
    }
    busyOperations().insert(int(operation));
    return PickGuard(operation);
}

PickGuard::PickGuard(PickGuard&& other) noexcept : _operation(other._operation), _owns(other._owns) {
    other._owns = false;
}

PickGuard::~PickGuard() {
    if (_owns) {
        busyOperations().remove(int(_operation));
    }
}

bool PickGuard::isBusy(PickOperation operation) {
    return busyOperations().contains(int(operation));
}

}  // namespace kovra
