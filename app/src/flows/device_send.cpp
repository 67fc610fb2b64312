// Sending one checked batch to one device: the local path, the cloud path,
// and what each screen does after a failure.
#include <QPointer>
#include <vector>

#include "flows/cloud_failure_messages.h"
#include "flows/send_run.h"
#include "flows/transfer_flows.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/desktop/sound_service.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "services/device/identity_service.h"
#include "services/lan/discovery_service.h"
#include "services/lan/lan_transfer_service.h"
#include "utilities/async.h"
#include "utilities/logging.h"

namespace kovra {

const SendPolicy& sendPolicy(ScreenKind kind) {
    static const SendPolicy home{.logPrefix = QStringLiteral("HomeScreen: "),
                                 .cloudJobPrefix = QStringLiteral("cloud-send"),
                                 .cloudFirstPhase = TransferPhase::connecting,
                                 .doneWithLastSnapshot = true,
                                 .localFailureAsks = false,
                                 .cloudFailureStays = false,
                                 .failureLogPrefix = QStringLiteral("HomeScreen: "),
                                 .takesHandedOverFiles = true,
                                 .logsFileNames = false,
                                 .logsEachStaleJob = false,
                                 .logsFailureMessage = false,
                                 .persistentFavoriteOffer = true};
    static const SendPolicy devices{.logPrefix = QString(),
                                    .cloudJobPrefix = QStringLiteral("send"),
                                    .cloudFirstPhase = TransferPhase::awaitingAccept,
                                    .doneWithLastSnapshot = false,
                                    .localFailureAsks = true,
                                    .cloudFailureStays = true,
                                    .failureLogPrefix = QStringLiteral("ListScreen: "),
                                    .takesHandedOverFiles = false,
                                    .logsFileNames = true,
                                    .logsEachStaleJob = true,
                                    .logsFailureMessage = true,
                                    .persistentFavoriteOffer = false};
    return kind == ScreenKind::devices ? devices : home;
}

bool isConnectionRefused(const std::exception& error) {
    const auto* socket = dynamic_cast<const SocketException*>(&error);
    return socket && socket->failure() == SocketFailure::refused;
}

std::optional<DiscoveredDevice> chooseLocalPath(const CloudFavoriteDevice& favorite,
                                                const QList<DiscoveredDevice>& discovered,
                                                bool alwaysUseCloud, bool forceCloud) {
    if (forceCloud || alwaysUseCloud) {
        return std::nullopt;
    }
    for (const DiscoveredDevice& device : discovered) {
        // An announcement is signed by whoever sends it: the id alone is
        // anybody's to claim, the favourite's key is not.
        if (device.discovery.id == favorite.id) {
            if (device.discovery.identity == favorite.identity) {
                return device;
            }
            xPrint(QStringLiteral("TransferFlows: %1 is announced with another identity; using the cloud")
                       .arg(favorite.id));
            return std::nullopt;
        }
    }
    return std::nullopt;
}

QCoro::Task<SendEnding> endSend(std::shared_ptr<TransferFlows::SendRun> run, QCoro::Task<double> sending,
                                bool lastReportRate) {
    std::exception_ptr failure;
    try {
        const double returned = co_await std::move(sending);
        if (!run->cancelled) {
            run->setDone(lastReportRate ? run->progress->value().throughputBps() : returned);
            playSentSound();
        }
        co_return SendEnding{};
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (run->cancelled || isTransferCancel(e)) {
            co_return SendEnding{};
        }
    } catch (...) {
    }
    co_return SendEnding{failure};
}

namespace {

// The cloud path's send: this device's record first, so either failure ends
// the send alike.
QCoro::Task<double> registerAndSend(AppServices* services, std::shared_ptr<TransferFlows::SendRun> run,
                                    ScreenKind kind, CloudFavoriteDevice favorite) {
    QCoro::Task<CloudDeviceRecord> registering =
        services->cloudApi().registerDevice(services->actorProvider());
    const CloudDeviceRecord registered = co_await std::move(registering);
    if (kind == ScreenKind::devices) {
        xPrint(QStringLiteral("ListScreen: cloud sender registered as %1, creating transfer to %2")
                   .arg(registered.device.id, favorite.id));
    }
    QCoro::Task<double> sending = services->cloudTransfers().send(
        services->cloudApi(), run->files, services->identity(), [run] { return run->cancelled; },
        [run] { run->setAtStart(TransferPhase::transferring); },
        [run](const CloudTransferProgressReport& p) { run->setFromReport(p); }, favorite.id,
        services->actorProvider(), favorite.identity);
    co_return co_await std::move(sending);
}

}  // namespace

std::optional<QList<OutgoingFile>> TransferFlows::takePendingFiles(const ScreenRef& screen) {
    if (const std::shared_ptr<ScreenPort> live = liveScreen(screen)) {
        if (std::optional<QList<OutgoingFile>> own = live->pendingFiles(); own && !own->isEmpty()) {
            live->setPendingFiles(std::nullopt);
            return own;
        }
    }
    return _appState.takePendingOutgoingFiles();
}

void TransferFlows::_giveBack(const ScreenRef& screen, const QList<OutgoingFile>& files) {
    if (const std::shared_ptr<ScreenPort> live = liveScreen(screen)) {
        live->setPendingFiles(files);
    }
}

std::shared_ptr<TransferFlows::SendRun> TransferFlows::_newSendRun(const QList<OutgoingFile>& files,
                                                                   TransferPhase phase, const QString& prefix,
                                                                   const QString& title,
                                                                   TransferTrayTransport transport,
                                                                   CloudTransferTrayJob::Options options) {
    auto run = std::make_shared<SendRun>();
    run->files = files;
    for (const OutgoingFile& f : files) {
        run->totalBytes += f.size;
    }
    run->progress = std::make_shared<ProgressHolder>(
        TransferProgress({.phase = phase, .filesTotal = run->fileCount(), .bytesTotal = run->totalBytes}));
    QPointer<TransferFlows> self(this);
    auto onCancel = [run] {
        run->cancel();
        if (run->codeDialog) {
            run->codeDialog->close();
        }
    };
    auto onDismiss = [self, run] {
        if (run->codeDialog) {
            run->codeDialog->close();
        }
        if (const auto job = run->job.lock(); self && job) {
            self->_tray.removeJob(job.get());
        }
    };
    options.transport = transport;
    // Every send gets its job, screen or not, so every send can be cancelled.
    auto job = std::make_shared<CloudTransferTrayJob>(CloudTransferDirection::send, _tray.newJobId(prefix),
                                                      onCancel, onDismiss, run->progress, title, options);
    run->job = job;
    _tray.addJob(job);
    return run;
}

QCoro::Task<void> TransferFlows::sendToLanDevice(ScreenRef screen, ScreenKind kind, DiscoveredDevice device,
                                                 QList<OutgoingFile> files,
                                                 std::optional<CloudFavoriteDevice> cloudFallback) {
    QPointer<TransferFlows> self(this);
    const SendPolicy& policy = sendPolicy(kind);
    const QString deviceName = device.discovery.name;
    if (kind == ScreenKind::devices) {
        xPrint(QStringLiteral("_sendFilesToSignedLanDevice: device=%1 cloudFallback=%2 files=%3")
                   .arg(deviceName, cloudFallback ? cloudFallback->name : QStringLiteral("null"),
                        namesOf(files)));
    } else {
        xPrint(QStringLiteral("HomeScreen: _sendToLanDevice: device=") + deviceName);
    }
    AppServices* services = _appState.servicesIfBuilt();
    if (!services || files.isEmpty()) {
        _giveBack(screen, files);
        co_return;
    }
    const auto run = _newSendRun(files, TransferPhase::awaitingAccept, QStringLiteral("lan-send"), deviceName,
                                 TransferTrayTransport::lan);
    run->setAtStart(TransferPhase::connecting);
    QCoro::Task<double> sending = services->sendToDevice(
        device, std::vector<OutgoingFile>(files.begin(), files.end()), [run] { return run->cancelled; },
        [run] { run->setAtStart(TransferPhase::transferring); },
        [run](const LanSendProgress& p) { run->setFromReport(p); });
    QCoro::Task<SendEnding> ending = endSend(run, std::move(sending), false);
    const std::exception_ptr failure = (co_await std::move(ending)).failure;
    if (!failure || !self) {
        co_return;
    }
    QString text;
    bool refused = false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = errorText(e);
        refused = isConnectionRefused(e);
    }
    const auto l10n = _catalogue();
    const std::shared_ptr<CloudTransferTrayJob> job = run->job.lock();
    if (!liveScreen(screen)) {
        // Nobody to tell: the tray says what happened.
        run->setFailed(l10n->snackCouldNotSend() + QLatin1Char('\n') + text);
        co_return;
    }
    if (job) {
        _tray.removeJob(job.get());
    }
    if (!policy.localFailureAsks) {
        xPrint(QStringLiteral("HomeScreen: LAN send failed: ") + text);
        _giveBack(screen, files);
        liveScreen(screen)->showSnackBar(l10n->snackCouldNotSend(), text);
        co_return;
    }
    if (!refused && !cloudFallback) {
        liveScreen(screen)->showSnackBar(l10n->snackTransferFailed(), text);
        co_return;
    }
    const LanFailureKind dialog =
        refused ? LanFailureKind::deviceNotReady : LanFailureKind::localTransferFailed;
    xPrint(refused ? QStringLiteral("_showLanForegroundRequiredDialog: device=") + deviceName
                   : QStringLiteral("_showLanSendFailedDialog: device=%1 error=%2").arg(deviceName, text));
    QCoro::Task<std::optional<LanFailureAnswer>> asking =
        liveScreen(screen)->askLanFailure(dialog, deviceName);
    const std::optional<LanFailureAnswer> answer = co_await std::move(asking);
    if (!self || !liveScreen(screen) || !answer) {
        co_return;
    }
    if (*answer == LanFailureAnswer::retry) {
        QCoro::Task<void> retrying = sendToLanDevice(screen, kind, device, files, cloudFallback);
        co_await std::move(retrying);
    } else {
        const CloudFavoriteDevice target =
            cloudFallback
                ? *cloudFallback
                : CloudFavoriteDevice::fromSignedLan(device.discovery, QDateTime::currentMSecsSinceEpoch());
        QCoro::Task<void> sending = sendToFavorite(screen, kind, target, files, true);
        co_await std::move(sending);
    }
}

QCoro::Task<void> TransferFlows::sendToFavorite(ScreenRef screen, ScreenKind kind,
                                                CloudFavoriteDevice favorite, QList<OutgoingFile> files,
                                                bool forceCloud) {
    AppServices* services = _appState.servicesIfBuilt();
    const QList<DiscoveredDevice> discovered =
        _seams.discoveredDevices ? _seams.discoveredDevices()
                                 : (services ? services->discovery().devices() : QList<DiscoveredDevice>{});
    const bool cloudOnly = kind == ScreenKind::devices && forceCloud;
    if (const std::optional<DiscoveredDevice> local =
            chooseLocalPath(favorite, discovered, _settings.alwaysUseCloud(), cloudOnly)) {
        const std::optional<CloudFavoriteDevice> fallback =
            kind == ScreenKind::devices ? std::optional(favorite) : std::nullopt;
        QCoro::Task<void> sending = sendToLanDevice(screen, kind, *local, files, fallback);
        co_await std::move(sending);
        co_return;
    }
    QCoro::Task<void> sending = _sendToCloud(screen, kind, favorite, files);
    co_await std::move(sending);
}

QCoro::Task<bool> TransferFlows::_recordBuilds(ScreenRef screen, ScreenKind kind, QList<OutgoingFile> files) {
    QPointer<TransferFlows> self(this);
    AppServices* services = _appState.servicesIfBuilt();
    if (!services || files.isEmpty()) {
        _giveBack(screen, files);
        co_return false;
    }
    // A record that cannot be built ends the send before any job, and says so.
    try {
        QCoro::Task<SignedDeviceEnvelope> building = services->buildSignedWanDeviceEnvelope();
        co_await std::move(building);
    } catch (const std::exception& e) {
        xPrint(sendPolicy(kind).logPrefix + QStringLiteral("could not build the device record: ") + errorText(e));
        if (self) {
            _giveBack(screen, files);
            if (const auto live = liveScreen(screen)) {
                live->showSnackBar(_catalogue()->snackCouldNotSend(), errorText(e));
            }
        }
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> TransferFlows::_sendToCloud(ScreenRef screen, ScreenKind kind, CloudFavoriteDevice favorite,
                                              QList<OutgoingFile> files) {
    QPointer<TransferFlows> self(this);
    const SendPolicy& policy = sendPolicy(kind);
    if (kind == ScreenKind::devices) {
        xPrint(QStringLiteral("_sendFilesToCloudFavorite: favorite=%1 forceCloud=true files=%2")
                   .arg(favorite.name, namesOf(files)));
    } else {
        xPrint(QStringLiteral("HomeScreen: _sendToFavorite: favorite=") + favorite.name);
    }
    QCoro::Task<bool> checking = _recordBuilds(screen, kind, files);
    if (!co_await std::move(checking) || !self) {
        co_return;
    }
    const auto run = _newSendRun(files, policy.cloudFirstPhase, policy.cloudJobPrefix, favorite.name,
                                 TransferTrayTransport::cloud);
    QCoro::Task<void> running = _runCloudSend(run, screen, kind, favorite);
    co_await std::move(running);
}

QCoro::Task<void> TransferFlows::_runCloudSend(std::shared_ptr<SendRun> run, ScreenRef screen,
                                               ScreenKind kind, CloudFavoriteDevice favorite) {
    QPointer<TransferFlows> self(this);
    const SendPolicy& policy = sendPolicy(kind);
    if (kind == ScreenKind::devices) {
        xPrint(QStringLiteral("_runCloudSend: favorite=%1 files=%2").arg(favorite.name, namesOf(run->files)));
    }
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        run->setFailed(_catalogue()->errorCloudTransferFailed());
        co_return;
    }
    WakelockHold hold = Wakelock::acquire();
    run->setAtStart(TransferPhase::connecting);
    QCoro::Task<double> sending = registerAndSend(services, run, kind, favorite);
    QCoro::Task<SendEnding> ending = endSend(run, std::move(sending), policy.doneWithLastSnapshot);
    const std::exception_ptr failure = (co_await std::move(ending)).failure;
    if (!failure || !self) {
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        xPrint(QStringLiteral("_cloudTransferFailureMessage: receiverName=%1 error=%2")
                   .arg(favorite.name, text));
        const QString message = cloudTransferFailureMessage(e, favorite.name, *_catalogue());
        const std::shared_ptr<ScreenPort> live = liveScreen(screen);
        if (policy.cloudFailureStays || !live) {
            xPrint((kind == ScreenKind::devices
                        ? QStringLiteral("ListScreen: cloud transfer failed: ")
                        : QStringLiteral("HomeScreen: cloud favorite send failed: ")) +
                   text);
            run->setFailed(message);
            _giveBack(screen, run->files);
            co_return;
        }
        xPrint(QStringLiteral("HomeScreen: cloud favorite send failed: ") + text);
        if (const auto job = run->job.lock()) {
            _tray.removeJob(job.get());
        }
        _giveBack(screen, run->files);
        live->showSnackBar(_catalogue()->snackCouldNotSend(), text);
    }
}

}  // namespace kovra
