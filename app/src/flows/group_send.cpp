// Sending one batch to the other devices of a group as one envelope transfer
// through the cloud: whom it is sealed for, its job, the upload, and what
// each screen does after a failure.
#include "flows/group_send.h"

#include <QPointer>

#include "flows/send_run.h"
#include "flows/transfer_flows.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/desktop/wakelock.h"
#include "services/device/identity_service.h"
#include "utilities/async.h"
#include "utilities/logging.h"

namespace kovra {

const GroupSendRules& groupSendRules(ScreenKind kind) {
    static const GroupSendRules home{
        .logPrefix = QStringLiteral("HomeScreen: "),
        .needsPrekeyAvailability = false,
        .logsRecipients = false,
        .logsRun = true,
        .buildsRecordFirst = true,
        .registersDevice = true,
        .publishesOwnPrekey = false,
        .keepsFiles = true,
        .callerWaits = false,
        .marksSending = false,
        .noRecipients = [](const AppLocalizations& l10n, const QString&) {
            return std::pair{l10n.snackNoAvailableDevicesTitle(), l10n.snackNoAvailableDevicesBody()};
        }};
    static const GroupSendRules groups{
        .logPrefix = QStringLiteral("GroupsScreen: "),
        .needsPrekeyAvailability = true,
        .logsRecipients = true,
        .logsRun = false,
        .buildsRecordFirst = false,
        .registersDevice = false,
        .publishesOwnPrekey = true,
        .keepsFiles = false,
        .callerWaits = true,
        .marksSending = true,
        .noRecipients = [](const AppLocalizations& l10n, const QString& groupName) {
            return std::pair{l10n.snackNoRecipientsTitle(), l10n.snackNoRecipientsBody(groupName)};
        }};
    return kind == ScreenKind::groups ? groups : home;
}

QList<EnvelopeRecipientRef> groupRecipients(const GroupDestination& group, const QString& ownDeviceId,
                                            const QHash<QString, bool>* prekeyAvailability) {
    QList<EnvelopeRecipientRef> out;
    QHash<QString, qsizetype> placeOf;
    for (const GroupMember& member : group.members) {
        const QString deviceId = member.deviceId.value_or(QString());
        const QString identityKey = member.identity.value_or(QString());
        if (deviceId.isEmpty() || deviceId == ownDeviceId || identityKey.isEmpty()) {
            continue;
        }
        if (prekeyAvailability && !prekeyAvailability->value(deviceId, false)) {
            continue;
        }
        if (const auto at = placeOf.constFind(deviceId); at != placeOf.cend()) {
            out[*at] = {deviceId, identityKey};
        } else {
            placeOf.insert(deviceId, out.size());
            out.append({deviceId, identityKey});
        }
    }
    return out;
}

namespace {

// This device's record, its registration or prekey as the screen's rules
// ask, then the one upload for every recipient. Its rate is unused: the done
// phase keeps the last report's.
QCoro::Task<double> uploadToGroup(AppServices* services, std::shared_ptr<TransferFlows::SendRun> run,
                                  const GroupSendRules& rules, QList<EnvelopeRecipientRef> recipients) {
    QCoro::Task<SignedDeviceEnvelope> building = services->buildSignedWanDeviceEnvelope();
    const SignedDeviceEnvelope record = co_await std::move(building);
    if (rules.registersDevice) {
        QCoro::Task<CloudDeviceRecord> registering =
            services->cloudApi().registerDevice(services->actorProvider());
        co_await std::move(registering);
    }
    if (rules.publishesOwnPrekey) {
        QCoro::Task<void> publishing = services->publishCurrentPrekey(record);
        co_await std::move(publishing);
    }
    const CloudCancelTest isCancelled = [run] { return run->cancelled; };
    CloudTransferService::throwIfCancelled(isCancelled);
    QCoro::Task<void> sending = services->cloudTransfers().sendEnvelope(
        services->cloudApi(), run->files, services->identity(), isCancelled,
        [run](const CloudTransferState&) { run->setAtStart(TransferPhase::transferring); },
        [run](const CloudTransferProgressReport& p) { run->setFromReport(p); }, std::move(recipients),
        services->actorProvider());
    co_await std::move(sending);
    co_return 0.0;
}

}  // namespace

QList<PrekeyMember> prekeyMembersOf(const QList<GroupMember>& members) {
    QList<PrekeyMember> out;
    for (const GroupMember& member : members) {
        out.append({member.deviceId.value_or(QString()), member.identity.value_or(QString())});
    }
    return out;
}

QCoro::Task<void> TransferFlows::sendToGroup(ScreenRef screen, GroupDestination group) {
    xPrint(QStringLiteral("HomeScreen: _sendToGroup: group=") + group.name);
    const std::optional<QList<OutgoingFile>> files = takePendingFiles(screen);
    if (!files || files->isEmpty()) {
        co_return;
    }
    QCoro::Task<void> sending = _sendToGroup(screen, ScreenKind::home, std::move(group), *files);
    co_await std::move(sending);
}

QCoro::Task<void> TransferFlows::chooseGroupAndSend(ScreenRef screen, QList<OutgoingFile> files) {
    xPrint(QStringLiteral("GroupsScreen: _chooseGroupAndSend: count=%1").arg(files.size()));
    QPointer<TransferFlows> self(this);
    if (const std::shared_ptr<ScreenPort> live = liveScreen(screen); !live) {
        co_return;
    } else if (live->groups().isEmpty()) {
        const auto l10n = _catalogue();
        live->showSnackBar(l10n->snackNoGroupsTitle(), l10n->snackNoGroupsBody());
        co_return;
    }
    AppServices* services = _appState.servicesIfBuilt();
    if (!services) {
        try {
            QCoro::Task<AppServices*> loading = _appState.services();
            services = co_await std::move(loading);
        } catch (...) {
            // Told below; the next send tries again.
        }
        if (!self) {
            co_return;
        }
        if (!services) {
            if (const std::shared_ptr<ScreenPort> live = liveScreen(screen)) {
                const auto l10n = _catalogue();
                live->showSnackBar(l10n->appTitle(), l10n->snackCouldNotLoadDevices());
            }
            co_return;
        }
    }
    std::optional<GroupDestination> chosen;
    {
        // Held while its dialog is open: the dialog belongs to the screen.
        const std::shared_ptr<ScreenPort> live = liveScreen(screen);
        GroupDialogs* dialogs = live ? live->groupDialogs() : nullptr;
        if (!dialogs) {
            co_return;
        }
        QCoro::Task<std::optional<GroupDestination>> choosing = dialogs->askChooseGroup(
            live->groups(), services->identity().deviceId(), _appState.prekeyAvailability());
        chosen = co_await std::move(choosing);
    }
    if (!self || !chosen || !liveScreen(screen)) {
        co_return;
    }
    QCoro::Task<void> sending = sendFilesToGroup(screen, std::move(*chosen), std::move(files));
    co_await std::move(sending);
}

QCoro::Task<void> TransferFlows::sendFilesToGroup(ScreenRef screen, GroupDestination group,
                                                  QList<OutgoingFile> files) {
    xPrint(QStringLiteral("GroupsScreen: _sendFilesToGroup: group=%1 count=%2").arg(group.name).arg(files.size()));
    QCoro::Task<void> sending = _sendToGroup(screen, ScreenKind::groups, std::move(group), std::move(files));
    co_await std::move(sending);
}

QCoro::Task<void> TransferFlows::_sendToGroup(ScreenRef screen, ScreenKind kind, GroupDestination group,
                                              QList<OutgoingFile> files) {
    QPointer<TransferFlows> self(this);
    const GroupSendRules& rules = groupSendRules(kind);
    AppServices* services = _appState.servicesIfBuilt();
    if (!services || files.isEmpty()) {
        if (rules.keepsFiles) {
            _giveBack(screen, files);
        }
        co_return;
    }
    const QString ownId = services->identity().deviceId();
    if (rules.needsPrekeyAvailability) {
        xPrint(rules.logPrefix + QStringLiteral("_refreshPrekeyAvailability"));
        QCoro::Task<void> refreshing = _appState.refreshPrekeyAvailability(ownId, prekeyMembersOf(group.members));
        co_await std::move(refreshing);
        if (!self) {
            co_return;
        }
    }
    if (rules.logsRecipients) {
        xPrint(rules.logPrefix + QStringLiteral("_groupRecipients: group=") + group.name);
    }
    QList<EnvelopeRecipientRef> recipients = groupRecipients(
        group, ownId, rules.needsPrekeyAvailability ? &_appState.prekeyAvailability() : nullptr);
    if (recipients.isEmpty()) {
        if (rules.keepsFiles) {
            _giveBack(screen, files);
        }
        if (const std::shared_ptr<ScreenPort> live = liveScreen(screen)) {
            const auto [title, line] = rules.noRecipients(*_catalogue(), group.name);
            live->showSnackBar(title, line);
        }
        co_return;
    }
    if (rules.buildsRecordFirst) {
        QCoro::Task<bool> checking = _recordBuilds(screen, kind, files);
        if (!co_await std::move(checking) || !self) {
            co_return;
        }
    }
    // The job exists whether or not the screen still shows: the tray is the
    // one place that tells how the send ended.
    const auto run = _newSendRun(files, TransferPhase::connecting, QStringLiteral("group-send"), group.name,
                                 TransferTrayTransport::cloud);
    if (rules.marksSending) {
        if (const std::shared_ptr<ScreenPort> live = liveScreen(screen)) {
            live->setSendingToGroup(true);
        }
    }
    QCoro::Task<void> running = _runGroupSend(run, screen, kind, std::move(group), std::move(recipients));
    if (rules.callerWaits) {
        co_await std::move(running);
    } else {
        spawn(std::move(running), QStringLiteral("TransferFlows: group send"));
    }
}

QCoro::Task<void> TransferFlows::_runGroupSend(std::shared_ptr<SendRun> run, ScreenRef screen, ScreenKind kind,
                                               GroupDestination group, QList<EnvelopeRecipientRef> recipients) {
    QPointer<TransferFlows> self(this);
    const GroupSendRules& rules = groupSendRules(kind);
    if (rules.logsRun) {
        xPrint(rules.logPrefix +
               QStringLiteral("_runGroupSend: group=%1 files=%2").arg(group.name).arg(run->fileCount()));
    }
    std::exception_ptr failure;
    if (AppServices* services = _appState.servicesIfBuilt()) {
        WakelockHold hold = Wakelock::acquire();
        QCoro::Task<SendEnding> ending =
            endSend(run, uploadToGroup(services, run, rules, std::move(recipients)), true);
        failure = (co_await std::move(ending)).failure;
    } else {
        failure = std::make_exception_ptr(StateError(QStringLiteral("Services unavailable")));
    }
    if (!self) {
        co_return;
    }
    if (rules.marksSending) {
        if (const std::shared_ptr<ScreenPort> live = liveScreen(screen)) {
            live->setSendingToGroup(false);
        }
    }
    if (!failure) {
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const EnvelopeRecipientException& e) {
        run->setFailed(e.reason());
    } catch (const std::exception& e) {
        xPrint(rules.logPrefix + QStringLiteral("group send failed: ") + errorText(e));
        run->setFailed(_catalogue()->snackCouldNotSend());
    } catch (...) {
        xPrint(rules.logPrefix + QStringLiteral("group send failed: ") + errorText(failure));
        run->setFailed(_catalogue()->snackCouldNotSend());
    }
    if (rules.keepsFiles) {
        _giveBack(screen, run->files);
    }
}

}  // namespace kovra
