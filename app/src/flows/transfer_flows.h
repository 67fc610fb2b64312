#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "flows/screen_port.h"
#include "l10n/app_localizations_base.h"
#include "models/cloud_events.h"
#include "services/transfer_tray_controller.h"

namespace kovra {

class AppServices;
class AppSettings;
class AppState;

struct TransferFlowsSeams {
    AppState* appState = nullptr;            // null: the process-wide one
    TransferTrayController* tray = nullptr;  // null: the process-wide one
    AppSettings* settings = nullptr;         // null: the process-wide one
    // The catalogue of the current language; empty: the settings' locale.
    std::function<std::shared_ptr<const AppLocalizations>()> catalogue;
    // Where received files go; empty: the receive location.
    std::function<QCoro::Task<QString>()> receiveFolder;
    // Brings the window to the front; empty: nothing to raise.
    std::function<void()> bringWindowToFront;
};

// Where a receive by code came from: a code typed into the dialog, or one
// taken from a link that anything outside may have opened.
enum class CodeOrigin { dialog, link };

// The transfers of the whole process, run outside any screen: incoming
// cloud transfers and receives by code. Each runs as a tray job; a screen is
// only asked what needs one (a dialog, a snack bar) and held weakly, so a
// flow whose screen went away still ends its job in its true phase.
class TransferFlows : public QObject {
    Q_OBJECT
public:
    using Seams = TransferFlowsSeams;
    explicit TransferFlows(Seams seams = {}, QObject* parent = nullptr);
    ~TransferFlows() override;

    // The screen showing now (or none). Queued incoming transfers are taken
    // as soon as one is mounted.
    void setScreen(ScreenRef screen);

    // Takes every queued incoming transfer and handles each without waiting
    // for the others; only while a screen is mounted and the services exist.
    void consumePendingCloudTransferEvents();

    // The receive-by-code dialog, then the receive of a non-blank code.
    QCoro::Task<void> receiveCloudTransferByCode();
    void startCodeReceive(QString code, CodeOrigin origin = CodeOrigin::dialog);

    QCoro::Task<void> cancelCloudTransfer(QString transferId);

    struct ReceiveRun;

private:
    QCoro::Task<void> _onCloudTransferCreated(CloudTransferCreatedEvent event);
    QCoro::Task<bool> _isTrustedSender(AppServices* services, QString senderId);
    void _requeue(const CloudTransferCreatedEvent& event);
    void _receiveCloudTransfer(const CloudTransferCreatedEvent& event);
    QCoro::Task<void> _runCloudReceive(std::shared_ptr<ReceiveRun> run);
    void _retryCloudReceive(std::shared_ptr<ReceiveRun> run);
    QCoro::Task<void> _runCloudCodeReceive(std::shared_ptr<ReceiveRun> run, QString code, CodeOrigin origin);
    void _failCodeReceive(const std::shared_ptr<ReceiveRun>& run, const std::exception& error);
    std::shared_ptr<CloudTransferTrayJob> _addReceiveJob(const std::shared_ptr<ReceiveRun>& run,
                                                         const QString& prefix, const QString& title,
                                                         bool retry);
    std::shared_ptr<const AppLocalizations> _catalogue() const;
    QCoro::Task<QString> _receiveFolder() const;
    void _bringWindowToFront() const;

    Seams _seams;
    AppState& _appState;
    TransferTrayController& _tray;
    AppSettings& _settings;
    ScreenRef _screen;
};

// A code as log lines show it: its first four characters, the rest hidden.
QString maskedTransferCode(const QString& code);

}  // namespace kovra
