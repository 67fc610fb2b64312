#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "file_picker/file_picker.h"
#include "flows/group_dialogs.h"
#include "models/group_destination.h"
#include "models/outgoing_file.h"
#include "utilities/errors.h"

namespace kovra {

// The screens that start and show transfers.
enum class ScreenKind { home, devices, groups };

// The two answers of a failed local send's dialog; closing it gives none.
enum class LanFailureAnswer { retry, cloud };
enum class LanFailureKind { deviceNotReady, localTransferFailed };

// The system's file picker was already open.
using PickerAlreadyActive = platform::PickerAlreadyActive;

// A dialog a flow opened and may have to close again: closing touches only
// that dialog, and only while it is still open.
class ShownDialog {
public:
    virtual ~ShownDialog() = default;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

// What a flow may ask of the screen showing now. Flows hold it weakly and
// skip these steps once it is gone; nothing here runs a transfer.
class ScreenPort {
public:
    virtual ~ScreenPort() = default;

    virtual ScreenKind kind() const = 0;
    // A screen on its way out answers false before it is dropped.
    virtual bool mounted() const { return true; }

    virtual void showSnackBar(const QString& title, const std::optional<QString>& line) = 0;

    // The accept dialog of an incoming cloud transfer; closed without an
    // answer it is a no. None: it could not be shown or went away with the
    // view, so nobody answered.
    virtual QCoro::Task<std::optional<bool>> askCloudAccept(QString senderName, qint64 fileCount,
                                                            qint64 totalBytes) = 0;
    // The receive-by-code dialog; none when closed without a code.
    virtual QCoro::Task<std::optional<QString>> askReceiveCode() = 0;
    // "Device not ready" or "Local transfer failed"; none when closed.
    virtual QCoro::Task<std::optional<LanFailureAnswer>> askLanFailure(LanFailureKind kind,
                                                                       QString deviceName) = 0;

    // The open-file dialog (several files; with the photo filter for
    // photos). None: closed without files. Throws PickerAlreadyActive when
    // the system's picker is open already.
    virtual QCoro::Task<std::optional<QList<OutgoingFile>>> pickFiles(bool photos) = 0;
    // The "Importing files…" banner (shown only after a short wait).
    virtual void beginImport() = 0;
    virtual void endImport() = 0;

    // The code dialog of a send by code (copy, share, QR of `link`); null
    // when it cannot be shown.
    virtual std::shared_ptr<ShownDialog> showCodeDialog(const QString& code, const QString& link) {
        Q_UNUSED(code);
        Q_UNUSED(link);
        return nullptr;
    }
    // "Add <name> to cloud favorites?" with its Add action; a persistent
    // offer stays until acted on, else it goes after its time.
    virtual void offerFavorite(const QString& name, bool persistent, std::function<void()> onAdd) {
        Q_UNUSED(name);
        Q_UNUSED(persistent);
        Q_UNUSED(onAdd);
    }

    virtual std::optional<QList<OutgoingFile>> pendingFiles() const = 0;
    virtual void setPendingFiles(std::optional<QList<OutgoingFile>> files) = 0;

    // Screens that send to groups: the groups they show, their dialogs (null
    // when none can be shown), and whether a send to a group runs, which
    // holds back their send buttons meanwhile.
    virtual QList<GroupDestination> groups() const { return {}; }
    virtual GroupDialogs* groupDialogs() { return nullptr; }
    virtual void setSendingToGroup(bool sending) { Q_UNUSED(sending); }
};

using ScreenRef = std::weak_ptr<ScreenPort>;

// A route's controller that is one of the screens moving files. While its
// route is on top of the navigator, the flows act through its port.
class ScreenPortOwner {
public:
    virtual ~ScreenPortOwner() = default;
    virtual ScreenRef screenPort() const = 0;
};

// The screen behind `ref` while it is alive and mounted, else null.
inline std::shared_ptr<ScreenPort> liveScreen(const ScreenRef& ref) {
    std::shared_ptr<ScreenPort> screen = ref.lock();
    return screen && screen->mounted() ? screen : nullptr;
}

}  // namespace kovra
