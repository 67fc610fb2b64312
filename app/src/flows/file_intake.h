#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>
#include <variant>

#include "flows/screen_port.h"
#include "l10n/app_localizations_base.h"
#include "models/outgoing_file.h"
#include "services/desktop/shared_files_service.h"

namespace kovra {

inline constexpr int kMaxFilesPerBatch = 20;
// The photo picker's filter; extensions match without regard to case.
inline const QStringList kPhotoExtensions{
    QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),  QStringLiteral("gif"),
    QStringLiteral("webp"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("mp4"),
    QStringLiteral("mov"),  QStringLiteral("m4v"),  QStringLiteral("avi"),  QStringLiteral("mkv")};

// Why a batch is not taken; silent: the screen went away, nobody is told.
enum class IntakeRefusal { tooMany, folder, noFiles, silent };
using IntakeResult = std::variant<QList<OutgoingFile>, IntakeRefusal>;

// Every file of one batch under a distinct name; a renamed file is a copy
// with only its name changed.
QList<OutgoingFile> dedupeFileNames(const QList<OutgoingFile>& files);

// Refuses more than 20 files, else the batch with distinct names.
IntakeResult checkBatch(const QList<OutgoingFile>& files);

// Dropped items, in this order: too many, any folder (an item the drop calls
// one, or whose path is an existing directory), the conversion to files,
// the screen gone, nothing readable, then the batch check.
QCoro::Task<IntakeResult> checkDroppedItems(QList<DropItem> items, ScreenRef screen,
                                            QString temporaryFolder = {});

// The snack bar of a refusal, when the screen still shows.
void showIntakeRefusal(const ScreenRef& screen, IntakeRefusal refusal, const AppLocalizations& l10n);

// The five picking operations. Each has one busy flag for the whole process,
// shared by every instance of its screen.
enum class PickOperation { homeFiles, homePhotos, devicesFiles, groupsFiles, groupsPhotos };

// Holds an operation's busy flag from its start to every way out.
class PickGuard {
public:
    // Empty when that operation already runs.
    static std::optional<PickGuard> tryStart(PickOperation operation);
    PickGuard(PickGuard&& other) noexcept;
    PickGuard& operator=(PickGuard&&) = delete;
    PickGuard(const PickGuard&) = delete;
    ~PickGuard();
    static bool isBusy(PickOperation operation);

private:
    explicit PickGuard(PickOperation operation) : _operation(operation) {}
    PickOperation _operation;
    bool _owns = true;
};

}  // namespace kovra
