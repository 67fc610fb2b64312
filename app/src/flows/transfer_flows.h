#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "flows/file_intake.h"
#include "flows/group_send.h"
#include "flows/screen_port.h"
#include "l10n/app_localizations_base.h"
#include "models/cloud_events.h"
#include "models/cloud_favorite_device.h"
#include "models/cloud_records.h"
#include "models/discovery_message.h"
#include "services/desktop/transfer_tray_controller.h"
#include "utilities/async.h"
#include "utilities/async_semaphore.h"
#include "utilities/clock.h"

namespace kovra {

class AppServices;
class AppSettings;
class AppState;

namespace platform {
class ShareService;
}  // namespace platform

struct TransferFlowsSeams {
    // The catalogue of the current language; empty: the settings' locale.
    std::function<std::shared_ptr<const AppLocalizations>()> catalogue;
    // Where received files go; empty: the receive location.
    std::function<QCoro::Task<QString>()> receiveFolder;
    // Brings the window to the front; empty: nothing to raise.
    std::function<void()> bringWindowToFront;
    // The devices found on the local network; empty: discovery's table.
    std::function<QList<DiscoveredDevice>()> discoveredDevices;
    // The flows' own waits (a code send's reconnects, the favourite offer's
    // rounds); none: real time.
    Sleeper* sleeper = nullptr;
    // Where a receive job's files are shared; none: the system's share.
    platform::ShareService* share = nullptr;
};

// Announced transfers decided at once (a favourite looked up, a dialog
// open); the others wait in the app state's capped queue.
inline constexpr int kMaxCloudTransfersDeciding = 32;
// Of those, the state requests that check a favourite's signed record in
// flight at once.
inline constexpr int kMaxSenderChecksInFlight = 4;

// Where one screen's sends differ; everything else is one flow.
struct SendPolicy {
    QString logPrefix;       // "HomeScreen: " or none
    QString cloudJobPrefix;  // "cloud-send" or "send"
    TransferPhase cloudFirstPhase;
    bool doneWithLastSnapshot;  // the cloud send's done phase takes the last report's rate
    bool localFailureAsks;      // a failed local send offers a retry or the cloud
    bool cloudFailureStays;     // a failed cloud job stays in the tray as failed
    // Sends by code:
    QString failureLogPrefix;      // "HomeScreen: " or "ListScreen: "
    bool takesHandedOverFiles;     // without pending files of its own, those the program was handed
    bool logsFileNames;            // the files named in the log, else only counted
    bool logsEachStaleJob;         // the cleanup logs every job it looks at
    bool logsFailureMessage;       // a failure logs the receiver and error its text is made from
    bool persistentFavoriteOffer;  // the favourite offer stays until acted on
};
const SendPolicy& sendPolicy(ScreenKind kind);

inline constexpr qint64 kFavoriteOfferRoundMs = 5000;
inline constexpr int kFavoriteOfferRounds = 60;

// A finished send by code, which the next one clears from the tray.
bool shouldDismissStaleCodeSendJob(const CloudTransferTrayJob& job);

// Where the receiver of a send by code opens it: the maker's web address,
// "/app/" and the code.
QString trayCodeLink(const QString& code);

// True for a refused local connection: the peer has no server listening.
bool isConnectionRefused(const std::exception& error);

// True for the end of a transfer the user cancelled, on either path.
bool isTransferCancel(const std::exception& error);

// The local path to a favourite, or none for the cloud: only to a device
// found under the favourite's id that also holds its identity key.
std::optional<DiscoveredDevice> chooseLocalPath(const CloudFavoriteDevice& favorite,
                                                const QList<DiscoveredDevice>& discovered,
                                                bool alwaysUseCloud, bool forceCloud);

// The transfers of the whole process, run outside any screen: files picked
// or dropped, sends to a device, incoming cloud transfers and receives by
// code. Each runs as a tray job; a screen is
// only asked what needs one (a dialog, a snack bar) and held weakly, so a
// flow whose screen went away still ends its job in its true phase.
class TransferFlows : public QObject {
    Q_OBJECT
public:
    using Seams = TransferFlowsSeams;
    TransferFlows(AppState& appState, TransferTrayController& tray, AppSettings& settings, Seams seams = {},
                  QObject* parent = nullptr);
    ~TransferFlows() override;

    // The screen showing now, told by the navigator on every change of its
    // stack; none while another page is on top. Queued incoming transfers
    // wait for one and are taken as soon as it is mounted.
    void setScreen(ScreenRef screen);

    // Takes every queued incoming transfer and handles each without waiting
    // for the others; only while a screen is mounted and the services exist.
    void consumePendingCloudTransferEvents();

    // The receive-by-code dialog, then the receive of a non-blank code.
    QCoro::Task<void> receiveCloudTransferByCode();
    // A code from the dialog or from a link the user confirmed in it.
    void startCodeReceive(QString code);

    QCoro::Task<void> cancelCloudTransfer(QString transferId);

    // Sends a checked batch to a device found on the local network. With a
    // fallback (a favourite), a failure may go on through the cloud.
    QCoro::Task<void> sendToLanDevice(ScreenRef screen, ScreenKind kind, DiscoveredDevice device,
                                      QList<OutgoingFile> files,
                                      std::optional<CloudFavoriteDevice> cloudFallback = std::nullopt);
    // Sends to a favourite: locally when it is found on the local network
    // (see chooseLocalPath), else through the cloud.
    QCoro::Task<void> sendToFavorite(ScreenRef screen, ScreenKind kind, CloudFavoriteDevice favorite,
                                     QList<OutgoingFile> files, bool forceCloud = false);
    // One picking operation of a screen (see PickOperation): files for Home
    // and Devices become the screen's pending files; for Groups they go to
    // `then`, which runs while the operation still counts as busy.
    QCoro::Task<void> pickFiles(ScreenRef screen, PickOperation operation,
                                std::function<QCoro::Task<void>(QList<OutgoingFile>)> then = {});
    // Items dropped on a device tile, checked, then sent: on Home through the
    // pending files, on Devices directly (a signed device shown in cloud
    // mode as a favourite record, so the choice rule applies).
    QCoro::Task<void> dropOnDevice(ScreenRef screen, ScreenKind kind, DiscoveredDevice device,
                                   QList<DropItem> items, bool shownInCloudMode = false);
    QCoro::Task<void> dropOnFavorite(ScreenRef screen, ScreenKind kind, CloudFavoriteDevice favorite,
                                     QList<DropItem> items);
    // Home: items dropped on a group tile, checked, become the pending files
    // that the send to the group takes.
    QCoro::Task<void> dropOnGroup(ScreenRef screen, GroupDestination group, QList<DropItem> items);
    // Devices: the files handed over by the program, checked, become the
    // screen's pending files when it holds none of its own.
    void consumeAppPendingFiles(const ScreenRef& screen);
    // The screen's own pending files (cleared), else those handed over.
    std::optional<QList<OutgoingFile>> takePendingFiles(const ScreenRef& screen);

    // "Send by code" with the screen's pending files (see SendPolicy for
    // which), once the finished code sends are cleared away.
    QCoro::Task<void> sendPendingFilesByCode(ScreenRef screen, ScreenKind kind);
    // Announces the files for a transfer code and sends them to whoever
    // claims it; returns once the job is in the tray.
    QCoro::Task<void> sendFilesByCode(ScreenRef screen, ScreenKind kind, QList<OutgoingFile> files);
    // After a send by code: waits while the screen shows until the cloud
    // names the device that claimed it, then offers it as a favourite.
    QCoro::Task<void> offerCodeReceiverAsFavorite(ScreenRef screen, ScreenKind kind, QString transferId);

    // Home: the pending files to the other devices of `group` as one
    // envelope transfer through the cloud; returns once the job is in the
    // tray (see groupSendRules for how the screens differ).
    QCoro::Task<void> sendToGroup(ScreenRef screen, GroupDestination group);
    // Groups: picked files to a group the user chooses among the screen's.
    QCoro::Task<void> chooseGroupAndSend(ScreenRef screen, QList<OutgoingFile> files);
    // Groups: the files to `group`; returns once the send has ended.
    QCoro::Task<void> sendFilesToGroup(ScreenRef screen, GroupDestination group, QList<OutgoingFile> files);

    struct ReceiveRun;
    struct SendRun;

private:
    QCoro::Task<void> _decideCloudTransfer(CloudTransferCreatedEvent event);
    QCoro::Task<void> _onCloudTransferCreated(CloudTransferCreatedEvent event);
    // The identity of the favourite that sent it, when the transfer's signed
    // sender record shows that; none means ask.
    QCoro::Task<std::optional<QString>> _trustedSenderIdentity(AppServices* services,
                                                               CloudTransferCreatedEvent event);
    void _requeue(const CloudTransferCreatedEvent& event);
    void _receiveCloudTransfer(const CloudTransferCreatedEvent& event, std::optional<QString> senderIdentity);
    QCoro::Task<void> _runCloudReceive(std::shared_ptr<ReceiveRun> run);
    void _retryCloudReceive(std::shared_ptr<ReceiveRun> run);
    QCoro::Task<void> _runCloudCodeReceive(std::shared_ptr<ReceiveRun> run, QString code);
    void _failCodeReceive(const std::shared_ptr<ReceiveRun>& run, const std::exception& error);
    std::shared_ptr<CloudTransferTrayJob> _addReceiveJob(const std::shared_ptr<ReceiveRun>& run,
                                                         const QString& prefix, const QString& title,
                                                         bool retry);
    // Whether a send may go on: the services exist and this device's record
    // builds; otherwise the files go back (with "Could not send" when the
    // record failed).
    QCoro::Task<bool> _recordBuilds(ScreenRef screen, ScreenKind kind, QList<OutgoingFile> files);
    QCoro::Task<void> _sendToCloud(ScreenRef screen, ScreenKind kind, CloudFavoriteDevice favorite,
                                   QList<OutgoingFile> files);
    QCoro::Task<void> _runCloudSend(std::shared_ptr<SendRun> run, ScreenRef screen, ScreenKind kind,
                                    CloudFavoriteDevice favorite);
    std::shared_ptr<SendRun> _newSendRun(const QList<OutgoingFile>& files, TransferPhase phase,
                                         const QString& prefix, const QString& title,
                                         TransferTrayTransport transport,
                                         CloudTransferTrayJob::Options options = {});
    QCoro::Task<void> _sendToGroup(ScreenRef screen, ScreenKind kind, GroupDestination group,
                                   QList<OutgoingFile> files);
    QCoro::Task<void> _runGroupSend(std::shared_ptr<SendRun> run, ScreenRef screen, ScreenKind kind,
                                    GroupDestination group, QList<EnvelopeRecipientRef> recipients);
    void _cleanupStaleCodeSendUi(ScreenKind kind);
    void _dismissActiveStrangerCodeDialog(ScreenKind kind);
    QCoro::Task<void> _runCloudCodeSend(std::shared_ptr<SendRun> run, ScreenRef screen, ScreenKind kind,
                                        std::shared_ptr<ShareCodeHolder> shareCode);
    void _showStrangerCodeDialog(const std::shared_ptr<SendRun>& run, const ScreenRef& screen,
                                 ScreenKind kind, const QString& code);
    void _offerCloudFavorite(const ScreenRef& screen, ScreenKind kind, const CloudFavoriteDevice& favorite);
    Sleeper& _sleeper() const;
    QCoro::Task<std::optional<QList<OutgoingFile>>> _checkDrop(ScreenRef screen, ScreenKind kind,
                                                               QList<DropItem> items);
    QList<OutgoingFile> _takeDropped(const ScreenRef& screen, const QList<OutgoingFile>& files);
    void _giveBack(const ScreenRef& screen, const QList<OutgoingFile>& files);
    std::shared_ptr<const AppLocalizations> _catalogue() const;
    QCoro::Task<QString> _receiveFolder() const;
    void _bringWindowToFront() const;

    Seams _seams;
    AppState& _appState;
    TransferTrayController& _tray;
    AppSettings& _settings;
    ScreenRef _screen;
    int _deciding = 0;
    bool _consuming = false;
    // Shared with the checks it lets through, which may outlive this.
    std::shared_ptr<AsyncSemaphore> _senderChecks =
        std::make_shared<AsyncSemaphore>(kMaxSenderChecksInFlight);
    // The newest code dialog of each kind of screen.
    std::map<ScreenKind, std::shared_ptr<ShownDialog>> _codeDialogs;
    // One look-up of a sender at a time, whatever it announces meanwhile.
};

// A code as log lines show it: its first four characters, the rest hidden.
QString maskedTransferCode(const QString& code);

}  // namespace kovra
