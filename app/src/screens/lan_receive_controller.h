#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "models/transfer_progress.h"
#include "services/desktop/wakelock.h"

namespace kovra {

class AppServices;
class AppSettings;
class Clock;
class CloudTransferTrayJob;
class LanAcceptDialog;
class LanAcceptRequest;
class ProgressHolder;
class TransferTrayController;

namespace platform {
class ShareService;
}  // namespace platform

inline constexpr char kLanReceiveJobPrefix[] = "lan-receive";

// Where the accept question is asked: the root view's dialogs, or a fake.
class LanAcceptPresenter {
public:
    virtual ~LanAcceptPresenter() = default;
    // False when no window can show a dialog now.
    virtual bool available() const = 0;
    // Shows the dialog until it answers, is closed or is withdrawn.
    virtual QCoro::Task<void> showLanAcceptDialog(LanAcceptDialog& dialog) = 0;
};

// The dialog host of the root view (through UiHost).
class RootViewAcceptPresenter final : public LanAcceptPresenter {
public:
    bool available() const override;
    QCoro::Task<void> showLanAcceptDialog(LanAcceptDialog& dialog) override;
};

// Shows the program's window, above the others for a moment so the desktop
// lets it come forward, and gives it focus. Nothing without a window.
void bringRootWindowToFront();

struct LanReceiveSeams {
    LanAcceptPresenter* dialogs = nullptr;  // null: the root view's
    std::function<void()> bringToFront;     // empty: bringRootWindowToFront
    const Clock* clock = nullptr;           // null: the system clock
    std::function<void()> playReceivedSound;
    platform::ShareService* share = nullptr;  // null: the system's
};

// What the controller needs of the local server's owner; the container
// gives all of it, a bare server in a test gives the same.
struct LanReceiveLink {
    std::function<void(std::function<QCoro::Task<void>(std::shared_ptr<LanAcceptRequest>)>)> setAcceptHandler;
    std::function<bool(const QString& deviceId, const QString& identityKey)> isTrustedFavourite;
    std::function<void(const QString& senderId)> cancelReceive;
};

// The policy for incoming local transfers: accepts at once for a user who
// takes everything or for a favourite whose identity key signed the request,
// else asks in the accept dialog; then follows each accepted batch as a tray
// job with a keep-awake hold. Batches are told apart by their sender, so two
// at once each keep their own counts.
class LanReceiveController : public QObject {
    Q_OBJECT
public:
    using Seams = LanReceiveSeams;

    // The process-wide controller, made on first use.
    static LanReceiveController& instance();
    LanReceiveController(AppSettings& settings, TransferTrayController& tray, Seams seams = {},
                         QObject* parent = nullptr);
    ~LanReceiveController() override;

    // Takes the container's incoming requests and batch reports. Again with
    // the same container changes nothing; a new container is taken over.
    void install(AppServices& services);
    void installLink(LanReceiveLink link);
    bool isInstalled() const { return _installed; }

    QCoro::Task<void> onAcceptRequest(std::shared_ptr<LanAcceptRequest> request);
    QCoro::Task<void> startReceive(std::shared_ptr<LanAcceptRequest> request);

    void onBytesReceived(const QString& senderId, qint64 bytes);
    void onFileReceived(const QString& senderId, const QString& path, const QString& name, bool exported);
    void onBatchDone(const QString& senderId);
    void onUploadFailed(const QString& senderId, const QString& name, const QString& error);

    static void logFileReceived(const QString& path, const QString& name, bool exported);

    // The batches being received now, by sender id.
    int runningBatchCount() const { return int(_running.size()); }

private:
    struct Batch;

    bool _isTrusted(const LanAcceptRequest& request) const;
    void _bringToFront();
    std::shared_ptr<Batch> _batchOf(const QString& senderId) const;
    void _publish(Batch& batch, TransferPhase phase, std::optional<QString> currentFile = std::nullopt);
    // Failed, with a reason a person can read: `error` when there is one.
    void _fail(Batch& batch, const std::optional<QString>& error);
    void _end(const std::shared_ptr<Batch>& batch);
    void _cancel(std::shared_ptr<Batch> batch);
    void _dismiss(std::shared_ptr<Batch> batch);
    void _share(const std::shared_ptr<Batch>& batch);

    AppSettings& _settings;
    TransferTrayController& _tray;
    Seams _seams;
    RootViewAcceptPresenter _rootDialogs;
    const Clock& _clock;
    LanReceiveLink _link;
    QPointer<AppServices> _services;
    QList<QMetaObject::Connection> _connections;
    bool _installed = false;
    QHash<QString, std::shared_ptr<Batch>> _running;
};

}  // namespace kovra
