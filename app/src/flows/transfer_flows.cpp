#include "flows/transfer_flows.h"

#include <QFile>
#include <QPointer>

#include "flows/cloud_failure_messages.h"
#include "l10n/app_localizations.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/desktop/receive_location_service.h"
#include "services/desktop/sound_service.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "services/lan/lan_transfer_service.h"
#include "share/share_service.h"
#include "utilities/async.h"
#include "utilities/logging.h"

namespace kovra {

// One receive job's state, shared by the job's actions and the running
// receive; the job itself is held weakly so a dismissed job is not kept.
struct TransferFlows::ReceiveRun {
    bool cancelled = false;
    std::optional<QString> transferId;
    CloudTransferCreatedEvent event;
    std::shared_ptr<ProgressHolder> progress;
    QStringList savedPaths;
    QStringList keptPaths;
    std::weak_ptr<CloudTransferTrayJob> job;
    bool codeReceive = false;
    // Taken without asking because this favourite sent it: every attempt
    // must find the same signed sender.
    std::optional<QString> senderIdentity;

    // From the engine's call until it returns.
    bool receiving = false;

    // Once every file is whole on disk only the cloud's completion is left:
    // a cancel then comes too late, and the receive completes.
    bool everyFileSaved() const { return event.fileCount > 0 && savedPaths.size() >= event.fileCount; }

    // Every report after a cancel is dropped: the cancelled phase stays.
    void set(TransferProgress::Fields fields) {
        if (!cancelled) {
            progress->set(TransferProgress(std::move(fields)));
        }
    }
    void setFailed(const QString& text) {
        const TransferProgress& now = progress->value();
        set({.phase = TransferPhase::failed,
             .filesDone = now.filesDone(),
             .filesTotal = codeReceive ? 0 : event.fileCount,
             .bytesDone = now.bytesDone(),
             .bytesTotal = codeReceive ? now.bytesTotal() : event.totalBytes,
             .failureMessage = text});
    }
    void setCancelled() {
        const TransferProgress& now = progress->value();
        progress->set(TransferProgress({.phase = TransferPhase::cancelled,
                                        .filesDone = now.filesDone(),
                                        .filesTotal = codeReceive ? 0 : event.fileCount,
                                        .bytesDone = now.bytesDone(),
                                        .bytesTotal = codeReceive ? now.bytesTotal() : event.totalBytes}));
    }
    void setConnecting() {
        set({.phase = TransferPhase::connecting,
             .filesTotal = event.fileCount,
             .bytesTotal = event.totalBytes});
    }
};

namespace {

std::optional<int> cloudStatusOf(const std::exception& error) {
    if (const auto* api = dynamic_cast<const CloudApiException*>(&error)) {
        return api->statusCode();
    }
    return std::nullopt;
}

}  // namespace

bool isTransferCancel(const std::exception& error) {
    return dynamic_cast<const LanTransferCancelled*>(&error) != nullptr ||
           dynamic_cast<const CloudTransferCancelled*>(&error) != nullptr;
}

QString maskedTransferCode(const QString& code) {
    return code.left(4) + QStringLiteral("-****");
}

TransferFlows::TransferFlows(AppState& appState, TransferTrayController& tray, AppSettings& settings,
                             Seams seams, QObject* parent)
    : QObject(parent), _seams(std::move(seams)), _appState(appState), _tray(tray), _settings(settings) {
    connect(&_appState, &AppState::changed, this, &TransferFlows::consumePendingCloudTransferEvents);
}

TransferFlows::~TransferFlows() = default;

void TransferFlows::setScreen(ScreenRef screen) {
    _screen = std::move(screen);
    consumePendingCloudTransferEvents();
}

std::shared_ptr<const AppLocalizations> TransferFlows::_catalogue() const {
    if (_seams.catalogue) {
        return _seams.catalogue();
    }
    return lookupAppLocalizations(_settings.locale());
}

QCoro::Task<QString> TransferFlows::_receiveFolder() const {
    if (_seams.receiveFolder) {
        QCoro::Task<QString> locating = _seams.receiveFolder();
        co_return co_await std::move(locating);
    }
    QCoro::Task<QString> locating = ReceiveLocationService::defaultDirectory();
    co_return co_await std::move(locating);
}

void TransferFlows::_bringWindowToFront() const {
    if (_seams.bringWindowToFront) {
        _seams.bringWindowToFront();
    }
}

// ---- Incoming cloud transfers ------------------------------------------------

void TransferFlows::consumePendingCloudTransferEvents() {
    // Taking emits a change, which calls here again.
    if (_consuming || !liveScreen(_screen) || !_appState.servicesIfBuilt()) {
        return;
    }
    _consuming = true;
    const QList<CloudTransferCreatedEvent> events =
        _appState.takePendingCloudTransferEvents(kMaxCloudTransfersDeciding - _deciding);
    _consuming = false;
    _deciding += int(events.size());
    for (const CloudTransferCreatedEvent& event : events) {
        spawn(_decideCloudTransfer(event), QStringLiteral("TransferFlows: incoming cloud transfer"));
    }
}

QCoro::Task<void> TransferFlows::_decideCloudTransfer(CloudTransferCreatedEvent event) {
    QPointer<TransferFlows> self(this);
    std::exception_ptr error;
    try {
        QCoro::Task<void> deciding = _onCloudTransferCreated(std::move(event));
        co_await std::move(deciding);
    } catch (...) {
        error = std::current_exception();
    }
    if (self) {
        --_deciding;
        consumePendingCloudTransferEvents();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void TransferFlows::_requeue(const CloudTransferCreatedEvent& event) {
    // The next screen offers it again; nobody declined it.
    _tray.endReceive(event.transferId);
    xPrint(
        QStringLiteral("KovraScreenMixin: screen gone; keeping transfer %1 for later").arg(event.transferId));
    _appState.enqueueCloudTransferEvent(event);
}

QCoro::Task<std::optional<QString>> TransferFlows::_trustedSenderIdentity(AppServices* services,
                                                                          CloudTransferCreatedEvent event) {
    if (!services->favorites().contains(event.senderId)) {
        co_return std::nullopt;
    }
    // The event's sender id is the server's word, and so is any key the
    // server answers for it. The favourite is trusted only on the record
    // it signed itself, holding the identity it was saved with.
    QPointer<TransferFlows> self(this);
    const std::shared_ptr<AsyncSemaphore> checks = _senderChecks;
    const AsyncSemaphore::Guard turn = co_await checks->acquire();
    if (!self || !_appState.servicesIfBuilt()) {
        co_return std::nullopt;
    }
    services = _appState.servicesIfBuilt();
    QCoro::Task<std::optional<SignedDeviceEnvelope>> checking =
        fetchVerifiedSender(services->cloudApi(), services->actorProvider(), event.transferId);
    const std::optional<SignedDeviceEnvelope> sender = co_await std::move(checking);
    if (!self || !_appState.servicesIfBuilt()) {
        co_return std::nullopt;
    }
    if (!sender) {
        xPrint(QStringLiteral("KovraScreenMixin: transfer %1 carries no verified sender record; asking")
                   .arg(event.transferId));
        co_return std::nullopt;
    }
    if (sender->id != event.senderId ||
        !services->favorites().isTrustedFavourite(sender->id, sender->identity)) {
        xPrint(QStringLiteral("KovraScreenMixin: sender %1 does not match its favourite; asking")
                   .arg(event.senderId));
        co_return std::nullopt;
    }
    co_return sender->identity;
}

QCoro::Task<void> TransferFlows::_onCloudTransferCreated(CloudTransferCreatedEvent event) {
    QPointer<TransferFlows> self(this);
    if (_appState.hasCompletedCloudTransfer(event.transferId)) {
        xPrint(QStringLiteral("KovraScreenMixin: ignoring completed transfer %1 from %2")
                   .arg(event.transferId, event.senderName));
        co_return;
    }
    if (!_tray.beginReceive(event.transferId)) {
        xPrint(QStringLiteral("KovraScreenMixin: ignoring duplicate transfer %1 from %2")
                   .arg(event.transferId, event.senderName));
        co_return;
    }
    xPrint(QStringLiteral("KovraScreenMixin: incoming cloud transfer %1 from %2")
               .arg(event.transferId, event.senderName));
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        _requeue(event);
        co_return;
    }
    bool accepted = _settings.autoAcceptAllTransfers();
    std::optional<QString> senderIdentity;
    if (!accepted) {
        QCoro::Task<std::optional<QString>> checking = _trustedSenderIdentity(services, event);
        senderIdentity = co_await std::move(checking);
        if (!self) {
            co_return;
        }
        accepted = senderIdentity.has_value();
    }
    if (!accepted) {
        _bringWindowToFront();
        const std::shared_ptr<ScreenPort> screen = liveScreen(_screen);
        if (!screen) {
            _requeue(event);
            co_return;
        }
        QCoro::Task<std::optional<bool>> asking =
            screen->askCloudAccept(event.senderName, event.fileCount, event.totalBytes);
        const std::optional<bool> answer = co_await std::move(asking);
        if (!self) {
            co_return;
        }
        if (!answer) {
            _requeue(event);
            co_return;
        }
        if (!*answer) {
            // The id stays marked: a repeat of this event is a duplicate.
            spawn(cancelCloudTransfer(event.transferId), QStringLiteral("TransferFlows: decline"));
            co_return;
        }
    }
    // An accepted transfer is received whether or not a screen still shows.
    _receiveCloudTransfer(event, senderIdentity);
}

std::shared_ptr<CloudTransferTrayJob> TransferFlows::_addReceiveJob(const std::shared_ptr<ReceiveRun>& run,
                                                                    const QString& prefix,
                                                                    const QString& title, bool retry) {
    QPointer<TransferFlows> self(this);
    auto onCancel = [self, run] {
        if (run->receiving && run->everyFileSaved()) {
            xPrint(QStringLiteral("KovraScreenMixin: cancel after every file arrived; completing %1")
                       .arg(run->transferId.value_or(QString())));
            return;
        }
        run->cancelled = true;
        if (self && run->transferId) {
            spawn(self->cancelCloudTransfer(*run->transferId), QStringLiteral("TransferFlows: cancel"));
        }
        run->setCancelled();
    };
    auto onDismiss = [self, run] {
        if (const auto job = run->job.lock(); self && job) {
            self->_tray.removeJob(job.get());
        }
    };
    CloudTransferTrayJob::Options options;
    if (retry) {
        options.onRetry = [self, run] {
            if (self) {
                self->_retryCloudReceive(run);
            }
        };
    }
    platform::ShareService* share = _seams.share ? _seams.share : &platform::ShareService::system();
    options.onShare = [run, share] {
        if (!run->savedPaths.isEmpty()) {
            xPrint(QStringLiteral("KovraScreenMixin: share %1 file(s)").arg(run->savedPaths.size()));
            share->shareFiles(run->savedPaths);
        }
    };
    auto job = std::make_shared<CloudTransferTrayJob>(CloudTransferDirection::receive, _tray.newJobId(prefix),
                                                      onCancel, onDismiss, run->progress, title, options);
    run->job = job;
    _tray.addJob(job);
    return job;
}

void TransferFlows::_receiveCloudTransfer(const CloudTransferCreatedEvent& event,
                                          std::optional<QString> senderIdentity) {
    auto run = std::make_shared<ReceiveRun>();
    run->transferId = event.transferId;
    run->event = event;
    run->senderIdentity = std::move(senderIdentity);
    run->progress = std::make_shared<ProgressHolder>(TransferProgress(
        {.phase = TransferPhase::connecting, .filesTotal = event.fileCount, .bytesTotal = event.totalBytes}));
    _addReceiveJob(run, QStringLiteral("receive"), event.senderName, true);
    spawn(_runCloudReceive(run), QStringLiteral("TransferFlows: cloud receive"));
}

QCoro::Task<void> TransferFlows::_runCloudReceive(std::shared_ptr<ReceiveRun> run) {
    QPointer<TransferFlows> self(this);
    const QString transferId = run->event.transferId;
    xPrint(QStringLiteral("KovraScreenMixin._runCloudReceive: transferId=") + transferId);
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        run->setFailed(_catalogue()->cloudReceiveFailed());
        _tray.endReceive(transferId);
        co_return;
    }
    WakelockHold hold = Wakelock::acquire();
    _bringWindowToFront();
    bool keepMark = false;
    try {
        QCoro::Task<QString> locating = _receiveFolder();
        const QString folder = co_await std::move(locating);
        CloudReceiveHooks hooks;
        hooks.onSaved = [run](const QString& path, const QString& name, bool) {
            xPrint(QStringLiteral("KovraScreenMixin: received %1 at %2").arg(name, path));
            run->savedPaths.append(path);
        };
        hooks.onProgress = [run](const CloudTransferProgressReport& p) { run->set(transferringFields(p)); };
        hooks.onEnvelope = [run] {
            run->set({.phase = TransferPhase::transferring,
                      .filesTotal = run->event.fileCount,
                      .bytesTotal = run->event.totalBytes});
        };
        run->receiving = true;
        QCoro::Task<CloudReceiveResult> receiving = receiveCloudTransfer(
            services->cloudTransfers(), services->cloudApi(), services->identity(),
            [run] { return run->cancelled; }, hooks, services->actorProvider(), transferId, folder,
            run->senderIdentity);
        const CloudReceiveResult result = co_await std::move(receiving);
        run->receiving = false;
        // Device transfers report each file as it lands; an envelope only here.
        for (const QString& path : result.savedPaths) {
            if (!run->savedPaths.contains(path)) {
                run->savedPaths.append(path);
            }
        }
        run->keptPaths.append(result.exportedPaths);
        // Returned, the files are whole and the cloud has taken the
        // completion, which a cancel sent meanwhile no longer undoes: done
        // is what is true, whatever the card said a moment ago.
        run->cancelled = false;
        run->set({.phase = TransferPhase::done,
                  .filesDone = run->event.fileCount,
                  .filesTotal = run->event.fileCount,
                  .bytesDone = run->event.totalBytes,
                  .bytesTotal = run->event.totalBytes,
                  .throughputBps = result.throughputBps});
        playReceivedSound();
        if (self) {
            _appState.markCloudTransferCompleted(transferId);
        }
    } catch (const std::exception& e) {
        run->receiving = false;
        // The engine already settled the transfer on the server (cancelled
        // it after a 404, completed it after a lost key).
        if (!run->cancelled && !isTransferCancel(e)) {
            xPrint(QStringLiteral("KovraScreenMixin: cloud receive failed: ") + errorText(e));
            keepMark = cloudStatusOf(e) == 404;
            if (self) {
                run->setFailed(cloudReceiveFailureMessage(e, *_catalogue()));
            }
        }
    }
    if (self && !keepMark) {
        _tray.endReceive(transferId);
    }
}

void TransferFlows::_retryCloudReceive(std::shared_ptr<ReceiveRun> run) {
    run->cancelled = false;
    // Marked again, so an event for this transfer during the retry is a duplicate.
    _tray.beginReceive(run->event.transferId);
    for (const QString& path : run->savedPaths) {
        if (!run->keptPaths.contains(path)) {
            QFile::remove(path);
        }
    }
    run->savedPaths.clear();
    run->keptPaths.clear();
    run->setConnecting();
    spawn(_runCloudReceive(run), QStringLiteral("TransferFlows: cloud receive retry"));
}

QCoro::Task<void> TransferFlows::cancelCloudTransfer(QString transferId) {
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        co_return;
    }
    try {
        QCoro::Task<void> cancelling =
            services->cloudApi().cancelTransfer(services->actorProvider(), transferId);
        co_await std::move(cancelling);
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("KovraScreenMixin: cancel transfer cleanup failed: ") + errorText(e));
    }
}

// ---- Receive by code -----------------------------------------------------------

QCoro::Task<void> TransferFlows::receiveCloudTransferByCode() {
    xPrint(QStringLiteral("KovraScreenMixin: receiveCloudTransferByCode"));
    const std::shared_ptr<ScreenPort> screen = liveScreen(_screen);
    if (!screen) {
        co_return;
    }
    QPointer<TransferFlows> self(this);
    QCoro::Task<std::optional<QString>> asking = screen->askReceiveCode();
    const std::optional<QString> code = co_await std::move(asking);
    if (!self || !code || code->trimmed().isEmpty()) {
        co_return;
    }
    startCodeReceive(code->trimmed());
}

void TransferFlows::startCodeReceive(QString code) {
    xPrint(QStringLiteral("KovraScreenMixin: startCodeReceive: code=") + maskedTransferCode(code));
    auto run = std::make_shared<ReceiveRun>();
    run->codeReceive = true;
    run->progress = std::make_shared<ProgressHolder>(TransferProgress({.phase = TransferPhase::connecting}));
    _addReceiveJob(run, QStringLiteral("code-receive"), _catalogue()->fallbackTransferCode(), false);
    spawn(_runCloudCodeReceive(run, code), QStringLiteral("TransferFlows: code receive"));
}

void TransferFlows::_failCodeReceive(const std::shared_ptr<ReceiveRun>& run, const std::exception& error) {
    if (run->cancelled || isTransferCancel(error)) {
        return;
    }
    xPrint(QStringLiteral("KovraScreenMixin: cloud code receive failed: ") + errorText(error));
    if (run->transferId) {
        spawn(cancelCloudTransfer(*run->transferId), QStringLiteral("TransferFlows: code receive cleanup"));
    }
    run->setFailed(cloudReceiveFailureMessage(error, *_catalogue()));
}

QCoro::Task<void> TransferFlows::_runCloudCodeReceive(std::shared_ptr<ReceiveRun> run, QString code) {
    QPointer<TransferFlows> self(this);
    xPrint(QStringLiteral("KovraScreenMixin: _runCloudCodeReceive: code=") + maskedTransferCode(code));
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        _failCodeReceive(run, StateError(QStringLiteral("Services unavailable")));
        co_return;
    }
    // Keep-awake only once data moves: the receive takes it.
    CloudStrangerTransferSession session;
    QString senderName;
    try {
        QCoro::Task<CloudDeviceRecord> registering =
            services->cloudApi().registerDevice(services->actorProvider());
        co_await std::move(registering);
        QCoro::Task<CloudStrangerTransferSession> claiming =
            services->cloudApi().claimStrangerTransfer(code, services->actorProvider());
        session = co_await std::move(claiming);
        if (!self) {
            co_return;
        }
        run->transferId = session.transfer.id;
        if (run->cancelled) {
            spawn(cancelCloudTransfer(session.transfer.id),
                  QStringLiteral("TransferFlows: code receive cancel"));
            co_return;
        }
        senderName = _catalogue()->trayTransferCodeName(session.code);
        try {
            QCoro::Task<CloudDeviceRecord> looking =
                services->cloudApi().getDevice(session.transfer.senderId);
            const CloudDeviceRecord sender = co_await std::move(looking);
            senderName = sender.device.name;
        } catch (const std::exception&) {
        }
    } catch (const std::exception& e) {
        if (self) {
            _failCodeReceive(run, e);
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    CloudTransferCreatedEvent event;
    event.transferId = session.transfer.id;
    event.senderId = session.transfer.senderId;
    event.senderName = senderName;
    event.fileCount = session.transfer.files.size();
    for (const CloudTransferFile& file : session.transfer.files) {
        event.totalBytes += file.size;
    }
    run->event = event;
    // The same transfer may also be announced over the events connection.
    if (!_tray.beginReceive(event.transferId)) {
        xPrint(QStringLiteral("KovraScreenMixin: ignoring duplicate transfer %1 from %2")
                   .arg(event.transferId, event.senderName));
        if (const auto job = run->job.lock()) {
            _tray.removeJob(job.get());
        }
        co_return;
    }
    run->setConnecting();
    QCoro::Task<void> receiving = _runCloudReceive(run);
    co_await std::move(receiving);
}

}  // namespace kovra
