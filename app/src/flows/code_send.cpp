// Sending by transfer code: the files are announced to the cloud without a
// receiver, the code it answers goes to the user, and whoever claims the code
// gets the upload. Afterwards that device may be kept as a favourite.
#include <QDateTime>
#include <QPointer>

#include "build_constants.h"
#include "flows/cloud_failure_messages.h"
#include "flows/send_run.h"
#include "flows/transfer_flows.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/desktop/sound_service.h"
#include "services/desktop/wakelock.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

QString filesForLog(const SendPolicy& policy, const QList<OutgoingFile>& files) {
    return policy.logsFileNames ? namesOf(files) : QString::number(files.size());
}

}  // namespace

bool shouldDismissStaleCodeSendJob(const CloudTransferTrayJob& job) {
    return job.id().startsWith(QStringLiteral("code-send-")) && isFinal(job.progress()->value().phase());
}

QString trayCodeLink(const QString& code) {
    return QString::fromUtf8(build::kWebOrigin) + QStringLiteral("/app/") + code;
}

Sleeper& TransferFlows::_sleeper() const {
    return _seams.sleeper ? *_seams.sleeper : Sleeper::system();
}

QCoro::Task<void> TransferFlows::sendPendingFilesByCode(ScreenRef screen, ScreenKind kind) {
    const SendPolicy& policy = sendPolicy(kind);
    xPrint(policy.logPrefix + QStringLiteral("_sendPendingFilesByCode"));
    const std::shared_ptr<ScreenPort> live = liveScreen(screen);
    if (!live) {
        co_return;
    }
    std::optional<QList<OutgoingFile>> files;
    if (policy.takesHandedOverFiles) {
        files = takePendingFiles(screen);
    } else if (std::optional<QList<OutgoingFile>> own = live->pendingFiles(); own && !own->isEmpty()) {
        files = std::move(own);
        live->setPendingFiles(std::nullopt);
    }
    if (!files || files->isEmpty()) {
        co_return;
    }
    _cleanupStaleCodeSendUi(kind);
    QCoro::Task<void> sending = sendFilesByCode(screen, kind, *files);
    co_await std::move(sending);
}

void TransferFlows::_dismissActiveStrangerCodeDialog(ScreenKind kind) {
    xPrint(sendPolicy(kind).logPrefix + QStringLiteral("_dismissActiveStrangerCodeDialog"));
    const auto it = _codeDialogs.find(kind);
    if (it == _codeDialogs.end()) {
        return;
    }
    const std::shared_ptr<ShownDialog> dialog = std::move(it->second);
    _codeDialogs.erase(it);
    if (dialog->isOpen()) {
        dialog->close();
    }
}

void TransferFlows::_cleanupStaleCodeSendUi(ScreenKind kind) {
    const SendPolicy& policy = sendPolicy(kind);
    xPrint(policy.logPrefix + QStringLiteral("_cleanupStaleCodeSendUi"));
    _dismissActiveStrangerCodeDialog(kind);
    for (const std::shared_ptr<CloudTransferTrayJob>& job : _tray.jobs()) {
        if (policy.logsEachStaleJob) {
            xPrint(QStringLiteral("shouldDismissStaleCodeSendJob: ") + job->id());
        }
        if (!shouldDismissStaleCodeSendJob(*job)) {
            continue;
        }
        // Through its own dismiss, which also closes its own dialog.
        if (job->onDismiss()) {
            job->onDismiss()();
        } else {
            _tray.removeJob(job.get());
        }
    }
}

QCoro::Task<void> TransferFlows::sendFilesByCode(ScreenRef screen, ScreenKind kind,
                                                 QList<OutgoingFile> files) {
    QPointer<TransferFlows> self(this);
    const SendPolicy& policy = sendPolicy(kind);
    xPrint(policy.logPrefix + QStringLiteral("_sendFilesByCode: files=") + filesForLog(policy, files));
    QCoro::Task<bool> checking = _recordBuilds(screen, kind, files);
    if (!co_await std::move(checking) || !self) {
        co_return;
    }
    auto shareCode = std::make_shared<ShareCodeHolder>();
    CloudTransferTrayJob::Options options;
    options.shareCode = shareCode;
    const auto run = _newSendRun(files, TransferPhase::connecting, QStringLiteral("code-send"),
                                 _catalogue()->fallbackTransferCode(), TransferTrayTransport::cloud, options);
    spawn(_runCloudCodeSend(run, screen, kind, shareCode), QStringLiteral("TransferFlows: code send"));
}

void TransferFlows::_showStrangerCodeDialog(const std::shared_ptr<SendRun>& run, const ScreenRef& screen,
                                            ScreenKind kind, const QString& code) {
    // The code opens the files to whoever holds it: the log keeps its start only.
    xPrint(sendPolicy(kind).logPrefix + QStringLiteral("_showStrangerCodeDialog: code=") +
           maskedTransferCode(code));
    const std::shared_ptr<ScreenPort> live = liveScreen(screen);
    if (!live) {
        return;
    }
    std::shared_ptr<ShownDialog> dialog = live->showCodeDialog(code, trayCodeLink(code));
    if (!dialog) {
        return;
    }
    run->codeDialog = dialog;
    _codeDialogs[kind] = std::move(dialog);
}

QCoro::Task<void> TransferFlows::_runCloudCodeSend(std::shared_ptr<SendRun> run, ScreenRef screen,
                                                   ScreenKind kind,
                                                   std::shared_ptr<ShareCodeHolder> shareCode) {
    QPointer<TransferFlows> self(this);
    const SendPolicy& policy = sendPolicy(kind);
    xPrint(policy.logPrefix + QStringLiteral("_runCloudCodeSend: files=") + filesForLog(policy, run->files));
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        run->setFailed(_catalogue()->errorCloudTransferFailed());
        co_return;
    }
    auto session = std::make_shared<CloudStrangerTransferSession>();
    // Taken only once someone claimed the code: a code may wait for hours.
    auto hold = std::make_shared<std::optional<WakelockHold>>();
    CodeSendHooks hooks;
    hooks.onCreated = [this, self, run, screen, kind, shareCode,
                       session](const CloudStrangerTransferSession& s) {
        *session = s;
        shareCode->set(s.code);
        if (!self || run->cancelled) {
            return;
        }
        _showStrangerCodeDialog(run, screen, kind, s.code);
        run->setAtStart(TransferPhase::transferring, _catalogue()->trayCodeLabel(s.code));
    };
    hooks.onReceiverConnected = [this, self, run, hold](const CloudTransferState&) {
        if (!self || run->cancelled) {
            return;
        }
        if (!*hold) {
            hold->emplace(Wakelock::acquire());
        }
        run->setAtStart(TransferPhase::transferring, _catalogue()->trayReceiverConnected());
    };
    hooks.onReconnecting = [this, self, run] {
        if (self) {
            run->setAtStart(TransferPhase::connecting, _catalogue()->trayReconnecting());
        }
    };
    hooks.onProgress = [run](const CloudTransferProgressReport& p) { run->setFromReport(p); };

    std::exception_ptr failure;
    double throughput = 0;
    try {
        QCoro::Task<double> sending = runCodeSend(
            services->cloudTransfers(), services->cloudApi(), run->files, services->identity(),
            [run] { return run->cancelled; }, std::move(hooks), services->actorProvider(), &_sleeper());
        throughput = co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    hold->reset();
    if (!self) {
        co_return;
    }
    const auto l10n = _catalogue();
    if (!failure) {
        if (!run->cancelled) {
            run->setDone(throughput, l10n->trayCodeReady(session->code));
            playSentSound();
            spawn(offerCodeReceiverAsFavorite(screen, kind, session->transfer.id),
                  QStringLiteral("TransferFlows: favourite offer"));
        }
        co_return;
    }
    QString text;
    QString message = l10n->errorCloudTransferFailed();
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // A cancel ends quietly: the job keeps the phase its cancel set.
        if (run->cancelled || isTransferCancel(e)) {
            co_return;
        }
        text = errorText(e);
        message = cloudTransferFailureMessage(e, l10n->fallbackTransferCode(), *l10n);
    } catch (...) {
        if (run->cancelled) {
            co_return;
        }
    }
    xPrint(policy.failureLogPrefix + QStringLiteral("stranger cloud transfer failed: ") + text);
    if (policy.logsFailureMessage) {
        xPrint(QStringLiteral("_cloudTransferFailureMessage: receiverName=%1 error=%2")
                   .arg(l10n->fallbackTransferCode(), text));
    }
    run->setFailed(message);
    _giveBack(screen, run->files);
}

QCoro::Task<void> TransferFlows::offerCodeReceiverAsFavorite(ScreenRef screen, ScreenKind kind,
                                                             QString transferId) {
    QPointer<TransferFlows> self(this);
    const SendPolicy& policy = sendPolicy(kind);
    xPrint(policy.logPrefix + QStringLiteral("_offerCodeReceiverAsFavorite: transferId=") + transferId);
    try {
        for (int round = 0; round < kFavoriteOfferRounds; ++round) {
            if (round > 0) {
                QCoro::Task<void> pausing = _sleeper().sleep(kFavoriteOfferRoundMs);
                co_await std::move(pausing);
                if (!self) {
                    co_return;
                }
            }
            AppServices* services = _appState.servicesIfBuilt();
            if (!services || !liveScreen(screen)) {
                co_return;
            }
            QCoro::Task<CloudTransferState> fetching =
                services->cloudApi().getTransfer(services->actorProvider(), transferId);
            const CloudTransferState state = co_await std::move(fetching);
            if (!self) {
                co_return;
            }
            if (state.receiverId.startsWith(QStringLiteral("pending:"))) {
                continue;
            }
            services = _appState.servicesIfBuilt();
            if (!services) {
                co_return;
            }
            QCoro::Task<CloudDeviceRecord> looking = services->cloudApi().getDevice(state.receiverId);
            const CloudDeviceRecord receiver = co_await std::move(looking);
            if (!self) {
                co_return;
            }
            // The device the cloud names must be the one that claimed the
            // code, as its own signed record in the transfer says: else the
            // favourite would trust a key the claimer never held.
            checkReceiverRecord(state, receiver.device.id, receiver.device.identity);
            _offerCloudFavorite(
                screen, kind,
                CloudFavoriteDevice::fromSignedLan(receiver.device, QDateTime::currentMSecsSinceEpoch()));
            co_return;
        }
    } catch (const std::exception& e) {
        xPrint(policy.failureLogPrefix + QStringLiteral("code receiver favorite lookup failed: ") +
               errorText(e));
    }
}

void TransferFlows::_offerCloudFavorite(const ScreenRef& screen, ScreenKind kind,
                                        const CloudFavoriteDevice& favorite) {
    const SendPolicy& policy = sendPolicy(kind);
    xPrint(policy.logPrefix + QStringLiteral("_offerCloudFavorite: favorite=") + favorite.name);
    AppServices* services = _appState.servicesIfBuilt();
    const std::shared_ptr<ScreenPort> live = liveScreen(screen);
    if (!services || !live) {
        return;
    }
    const IdentityService& own = services->identity();
    if (favorite.id == own.deviceId() || favorite.identity == own.identityPublicKey() ||
        services->favorites().containsDevice(favorite.id, favorite.identity)) {
        return;
    }
    QPointer<TransferFlows> self(this);
    live->offerFavorite(favorite.name, policy.persistentFavoriteOffer, [self, favorite] {
        AppServices* current = self ? self->_appState.servicesIfBuilt() : nullptr;
        // Adding replaces a favourite with the same id or key: one that came
        // meanwhile is kept.
        if (!current || current->favorites().containsDevice(favorite.id, favorite.identity)) {
            return;
        }
        CloudFavoriteDevice added = favorite;
        added.favoritedAt = QDateTime::currentMSecsSinceEpoch();
        spawn(current->favorites().add(added), QStringLiteral("TransferFlows: add favourite"));
    });
}

}  // namespace kovra
