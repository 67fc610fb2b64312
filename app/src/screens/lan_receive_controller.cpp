/*
 * Decides what happens to an incoming LAN request and follows an accepted one as a tray job until
 * it ends. onAcceptRequest goes straight to startReceive for trusted or auto-accepted senders and
 * otherwise asks through the presenter, whose dialog starts the same coroutine on a yes.
 * startReceive files a Batch in _running under the sender id before it answers the request, and
 * the report handlers find the batch by that id, update its counts and publish them to the card.
 * An ended batch leaves _running and gives up its keep-awake hold, but the job's callbacks keep it
 * alive for sharing. install or installLink has to run before requests can arrive.
 */
#include "screens/lan_receive_controller.h"

#include <QWidget>
#include <QWindow>

#include "l10n/app_localizations.h"
#include "program/app_services.h"
#include "screens/app_navigator.h"
#include "services/desktop/sound_service.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "services/lan/lan_server.h"
#include "share/share_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/logging.h"
#include "utilities/transfer_rate.h"
#include "widgets/accept_dialogs.h"
#include "widgets/dialog_host.h"
#include "widgets/receive_location_dialogs.h"

namespace kovra {

bool RootViewAcceptPresenter::available() const {
    return UiHost::instance().hasOverlay();
}

// Returns at once when there is no dialog host; onAcceptRequest then declines the request as if
// the dialog had been closed. The dialog is passed by reference, so the caller keeps it alive for
// the whole wait.
QCoro::Task<void> RootViewAcceptPresenter::showLanAcceptDialog(LanAcceptDialog& dialog) {
    QPointer<DialogHost> host = UiHost::instance().dialogs();
    if (!host) {
        co_return;
    }
    QVariantMap properties;
    properties.insert(QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(&dialog)));
    co_await host->open(QStringLiteral("AcceptDialog"), properties);
}

void bringRootWindowToFront() {
    QWidget* view = UiHost::instance().window();
    if (view == nullptr) {
        return;
    }
    // The view may sit inside another widget, and only the top-level window has the minimised
    // state and the native handle used below.
    QWidget* top = view->window();
    // show() leaves a minimised window minimised, so that case needs showNormal(). Any other
    // window goes through show(), which keeps a maximised one maximised.
    if (top->isMinimized()) {
        top->showNormal();
    } else {
        top->show();
    }
    // On the window handle, not the widget: changing a widget's flags would
    // make a new native window.
    QWindow* handle = top->windowHandle();
    if (handle) {
        handle->setFlag(Qt::WindowStaysOnTopHint, true);
    }
    top->raise();
    top->activateWindow();
    // Taken back in the same call, or the window would stay above all other programs' windows.
    if (handle) {
        handle->setFlag(Qt::WindowStaysOnTopHint, false);
    }
}

// The state of one accepted request, shared between _running and the callbacks of its tray job. It
// therefore outlives its entry in _running: a finished card can still share the paths collected
// here.
struct LanReceiveController::Batch {
    QString senderId;
    qint64 fileCount = 0;
    qint64 totalBytes = 0;
    std::shared_ptr<ProgressHolder> progress;
    QStringList paths;
    qint64 filesReceived = 0;
    qint64 bytesReceived = 0;
    std::optional<TransferRateMeter> meter;  // from the accept on
    double rateBps = 0;
    std::optional<WakelockHold> hold;
    // The tray owns the job, and the job's actions own the batch.
    std::weak_ptr<CloudTransferTrayJob> job;

    // Can run more than once for a batch, for example from _end and later from _dismiss. `hold`
    // stays set after the first call, so WakelockHold::release has to accept being repeated.
    // Before startReceive has acquired the hold this does nothing.
    void release() {
        if (hold) {
            hold->release();
        }
    }
};

// Held by a plain static pointer and not deleted, so the destructor does not run while other
// statics are being torn down at exit.
LanReceiveController& LanReceiveController::instance() {
    static auto* controller =
        new LanReceiveController(AppSettings::instance(), TransferTrayController::instance());
    return *controller;
}

// _clock is read from the member _seams, not from the parameter, which has been moved from by
// then. This relies on _seams being declared before _clock in the class; swapping the two would
// read an unbuilt member.
LanReceiveController::LanReceiveController(AppSettings& settings, TransferTrayController& tray, Seams seams,
                                           QObject* parent)
    : QObject(parent),
      _settings(settings),
      _tray(tray),
      _seams(std::move(seams)),
      _clock(_seams.clock ? *_seams.clock : Clock::system()) {
    if (!_seams.dialogs) {
        _seams.dialogs = &_rootDialogs;
    }
    if (!_seams.bringToFront) {
        _seams.bringToFront = &bringRootWindowToFront;
    }
    if (!_seams.playReceivedSound) {
        _seams.playReceivedSound = [] { kovra::playReceivedSound(); };
    }
    if (!_seams.share) {
        _seams.share = &platform::ShareService::system();
    }
}

// The tray's jobs can outlive the controller and still own their batches, so the holds are given
// up here and not left to the batches' destruction.
LanReceiveController::~LanReceiveController() {
    for (const auto& batch : std::as_const(_running)) {
        batch->release();
    }
}

void LanReceiveController::install(AppServices& services) {
    // _services is a QPointer, so it reads null once its container is destroyed. A new container
    // at the same address is therefore still installed.
    if (_services == &services) {
        return;
    }
    // Without this the former container's reports would go on reaching the handlers, and bytes
    // from both would be added to batches with the same sender id.
    for (const auto& connection : std::as_const(_connections)) {
        disconnect(connection);
    }
    _connections.clear();
    _services = &services;
    // The link's functions stay stored in _link and may be called after the container has gone.
    // Through this pointer they then do nothing, and isTrustedFavourite answers false, which leads
    // to the dialog instead of an automatic yes.
    QPointer<AppServices> container(&services);
    installLink(LanReceiveLink{
        .setAcceptHandler =
            [container](auto handler) {
                if (container) {
                    container->setAcceptRequestHandler(std::move(handler));
                }
            },
        .isTrustedFavourite =
            [container](const QString& id, const QString& key) {
                return container && container->favorites().isTrustedFavourite(id, key);
            },
        .cancelReceive =
            [container](const QString& senderId) {
                if (container) {
                    container->lanServer().cancelReceive(senderId);
                }
            },
    });
    _connections = {
        connect(&services, &AppServices::bytesReceived, this, &LanReceiveController::onBytesReceived),
        connect(&services, &AppServices::fileReceived, this, &LanReceiveController::onFileReceived),
        connect(&services, &AppServices::batchDone, this, &LanReceiveController::onBatchDone),
        connect(&services, &AppServices::uploadFailed, this, &LanReceiveController::onUploadFailed),
    };
}

// Replaces the whole link at once. The functions may be empty: without setAcceptHandler no
// requests come in through the link, without isTrustedFavourite nobody counts as trusted, and
// without cancelReceive a cancel only ends the batch on this side.
void LanReceiveController::installLink(LanReceiveLink link) {
    _link = std::move(link);
    _installed = true;
    if (_link.setAcceptHandler) {
        QPointer<LanReceiveController> self(this);
        _link.setAcceptHandler([self](std::shared_ptr<LanAcceptRequest> request) -> QCoro::Task<void> {
            // The handler is kept by the link's owner and can outlive this controller. Declining
            // gives the request an answer instead of leaving it open.
            if (!self) {
                request->decline();
                co_return;
            }
            co_await self->onAcceptRequest(std::move(request));
        });
    }
}

bool LanReceiveController::_isTrusted(const LanAcceptRequest& request) const {
    // The identity key is what the request was signed with; a device id
    // alone is announced in the clear and can be claimed by anyone.
    return _link.isTrustedFavourite && _link.isTrustedFavourite(request.id, request.identity);
}

void LanReceiveController::_bringToFront() {
    if (_seams.bringToFront) {
        _seams.bringToFront();
    }
}

// Ends in startReceive or in a decline. The automatic path waits for startReceive here, while the
// asking path waits for the dialog and lets the yes start the receive as a task of its own.
QCoro::Task<void> LanReceiveController::onAcceptRequest(std::shared_ptr<LanAcceptRequest> request) {
    xPrint(QStringLiteral("LanReceiveController: LAN accept request from ") + request->name +
           QStringLiteral(" (") + request->id + QLatin1Char(')'));
    AppSettings& settings = _settings;
    if (settings.autoAcceptAllTransfers() || _isTrusted(*request)) {
        co_await startReceive(std::move(request));
        co_return;
    }
    // The automatic path needs no call here because startReceive makes it. After a yes in the
    // dialog startReceive brings the window forward once more, in case it was covered meanwhile.
    _bringToFront();
    if (!_seams.dialogs->available()) {
        xPrint(QStringLiteral("LanReceiveController: no overlay context; declining request"));
        request->decline();
        co_return;
    }
    QPointer<LanReceiveController> self(this);
    // `request` is copied, not moved, into the dialog: it is needed below for the expiry check and
    // the final decline.
    auto dialog =
        std::make_unique<LanAcceptDialog>(request, [self](std::shared_ptr<LanAcceptRequest> accepted) {
            if (self) {
                // Spawned, since this coroutine is itself suspended on the dialog, and the plain
                // callback that delivers the yes cannot co_await.
                spawn(self->startReceive(std::move(accepted)),
                      QStringLiteral("LanReceiveController: receive"));
            } else {
                accepted->decline();
            }
        });
    // A request that has already expired gets no dialog and falls through to the decline. After
    // the wait only `request` and `dialog` are touched, both held by this coroutine, so the
    // controller may be destroyed in the meantime.
    if (!request->isExpired()) {
        co_await _seams.dialogs->showLanAcceptDialog(*dialog);
    }
    // Closed, withdrawn or gone with the window: nobody said yes.
    request->decline();
    // The view may still hold it until its deferred deletion.
    dialog.release()->deleteLater();
}

// Turns a yes into a running batch. The order matters: settle the location, check that the request
// still waits, register batch, job and hold, and only then accept.
QCoro::Task<void> LanReceiveController::startReceive(std::shared_ptr<LanAcceptRequest> request) {
    QPointer<LanReceiveController> self(this);
    _bringToFront();
    // This can wait on the user, so everything known before it may be stale: the controller may be
    // gone and the request may have expired. Both are checked again before a job is made.
    const bool located = co_await ensureReceiveLocation();
    if (!self) {
        request->decline();
        co_return;
    }
    if (!located) {
        request->decline();
        co_return;
    }
    if (request->isExpired()) {
        // The server stopped waiting: a job now would never move.
        xPrint(QStringLiteral("LanReceiveController: request from %1 expired before it was accepted")
                   .arg(request->id));
        co_return;
    }

    auto batch = std::make_shared<Batch>();
    batch->senderId = request->id;
    batch->fileCount = request->fileCount;
    batch->totalBytes = request->totalBytes;
    // Made only now, so the time spent on the question and the location does not lower the
    // measured rate.
    batch->meter.emplace(_clock);
    batch->progress = std::make_shared<ProgressHolder>(TransferProgress({
        .phase = TransferPhase::transferring,
        .filesTotal = request->fileCount,
        .bytesTotal = request->totalBytes,
    }));
    TransferTrayController& tray = _tray;
    CloudTransferTrayJob::Options options;
    options.transport = TransferTrayTransport::lan;
    // The job's callbacks own the batch but only watch the controller, as the tray may keep a card
    // longer than the controller lives.
    options.onShare = [self, batch] {
        if (self) {
            self->_share(batch);
        }
    };
    // With the controller gone, cancel and share do nothing, but dismiss still releases the
    // batch's hold directly.
    auto job = std::make_shared<CloudTransferTrayJob>(
        CloudTransferDirection::receive, tray.newJobId(QString::fromLatin1(kLanReceiveJobPrefix)),
        [self, batch] {
            if (self) {
                self->_cancel(batch);
            }
        },
        [self, batch] {
            if (self) {
                self->_dismiss(batch);
            } else {
                batch->release();
            }
        },
        batch->progress, request->name, std::move(options), &_clock);
    // Weak on purpose: a strong pointer would close the ring job, callback, batch, job, and none
    // of them would ever be freed.
    batch->job = job;

    // The same sender starting over: its earlier batch will hear nothing more.
    if (auto earlier = _running.value(batch->senderId)) {
        // The earlier card stays in the tray as failed, without a specific reason. The insert
        // below then replaces its entry, so further reports for this sender count towards the new
        // batch only.
        earlier->release();
        _fail(*earlier, std::nullopt);
    }
    // Registered before accept(), because reports for a sender without an entry are dropped.
    // Accepting first could lose the first bytes from the counts.
    _running.insert(batch->senderId, batch);
    tray.addJob(job);
    batch->hold = Wakelock::acquire();
    request->accept();
    // accept() does not help a request that ended in the meantime, so the decision is read back.
    // Anything but true undoes the entry, the hold and the card made just above.
    if (request->decision() != true) {
        xPrint(QStringLiteral("LanReceiveController: request from %1 ended before it was accepted")
                   .arg(request->id));
        _running.remove(batch->senderId);
        batch->release();
        tray.removeJob(job.get());
    }
}

// Gives null for an unknown sender, for instance after a cancel; callers take that as a report to
// ignore.
std::shared_ptr<LanReceiveController::Batch> LanReceiveController::_batchOf(const QString& senderId) const {
    return _running.value(senderId);
}

// Builds a complete new progress value each time, so what is not passed is cleared: without
// `currentFile` the card loses its file name. Done shows the announced total even if fewer bytes
// were counted: with 990 of 1000 reported it still ends at 1000. The rate is kept for moving and
// done, and is zero otherwise.
void LanReceiveController::_publish(Batch& batch, TransferPhase phase, std::optional<QString> currentFile) {
    const bool done = phase == TransferPhase::done;
    const bool moving = phase == TransferPhase::transferring;
    batch.progress->set(TransferProgress({
        .phase = phase,
        .currentFileName = std::move(currentFile),
        .filesDone = batch.filesReceived,
        .filesTotal = batch.fileCount,
        .bytesDone = done ? batch.totalBytes : batch.bytesReceived,
        .bytesTotal = batch.totalBytes,
        .throughputBps = moving || done ? batch.rateBps : 0.0,
    }));
}

// Separate from _publish because it carries a message. The counts stay where they stopped, so the
// card shows how far the batch got; an empty `error` is treated like none and adds no second line.
void LanReceiveController::_fail(Batch& batch, const std::optional<QString>& error) {
    // The card's words, with what went wrong below them as the sender's
    // card gives it.
    QString text = lookupAppLocalizations(_settings.locale())->snackTransferFailed();
    if (error && !error->isEmpty()) {
        text += QLatin1Char('\n') + *error;
    }
    batch.progress->set(TransferProgress({
        .phase = TransferPhase::failed,
        .filesDone = batch.filesReceived,
        .filesTotal = batch.fileCount,
        .bytesDone = batch.bytesReceived,
        .bytesTotal = batch.totalBytes,
        .failureMessage = text,
    }));
}

void LanReceiveController::onBytesReceived(const QString& senderId, qint64 bytes) {
    const auto batch = _batchOf(senderId);
    if (!batch) {
        return;
    }
    // `bytes` is an increment, while the meter is given the running total. The count is kept even
    // when the meter declines the sample: after three reports of 100 with only the third sampled,
    // one update goes out, showing 300.
    batch->bytesReceived += bytes;
    if (!batch->meter->sample(batch->bytesReceived)) {
        return;
    }
    batch->rateBps = batch->meter->rateBps();
    // Passes the current name back in, since _publish would otherwise clear it between two files.
    _publish(*batch, TransferPhase::transferring, batch->progress->value().currentFileName());
}

// Publishes at once without asking the meter, so the file count is never held back. A file from a
// sender without a batch is still logged.
void LanReceiveController::onFileReceived(const QString& senderId, const QString& path, const QString& name,
                                          bool exported) {
    if (const auto batch = _batchOf(senderId)) {
        ++batch->filesReceived;
        batch->paths.append(path);
        _publish(*batch, TransferPhase::transferring, name);
    }
    logFileReceived(path, name, exported);
}

void LanReceiveController::logFileReceived(const QString& path, const QString& name, bool exported) {
    xPrint(QStringLiteral("LanReceiveController: LAN received ") + name + QStringLiteral(" at ") + path +
           QStringLiteral(" exported=") + boolText(exported));
}

void LanReceiveController::onBatchDone(const QString& senderId) {
    const auto batch = _batchOf(senderId);
    if (!batch) {
        return;
    }
    // Replaces the last sampled rate with the average over the whole batch, which is what the
    // finished card shows.
    batch->rateBps = batch->meter->averageBps(batch->totalBytes);
    _publish(*batch, TransferPhase::done);
    _seams.playReceivedSound();
    _end(batch);
}

void LanReceiveController::onUploadFailed(const QString& senderId, const QString& name,
                                          const QString& error) {
    const auto batch = _batchOf(senderId);
    if (!batch) {
        return;
    }
    // The sender stops at its first failed file and never ends the batch,
    // so waiting on would hold the keep-awake for good.
    xPrint(QStringLiteral("LanReceiveController: LAN receive of %1 failed: %2").arg(name, error));
    _fail(*batch, error);
    _end(batch);
}

// Compares the batch and not just the sender id. If a sender started over, the entry belongs to
// the newer batch and must stay when the older card ends.
void LanReceiveController::_end(const std::shared_ptr<Batch>& batch) {
    batch->release();
    if (auto it = _running.find(batch->senderId); it != _running.end() && *it == batch) {
        _running.erase(it);
    }
}

void LanReceiveController::_cancel(std::shared_ptr<Batch> batch) {
    // A card replaced by a newer batch of the same sender must not stop that one: the entry is
    // then a different batch, so the server is not told to cancel.
    const bool running = _running.value(batch->senderId) == batch;
    if (running && _link.cancelReceive) {
        _link.cancelReceive(batch->senderId);
    }
    _end(batch);
    batch->rateBps = 0;
    // Published last, so that cancelled replaces whatever a report during cancelReceive may have
    // put on the card.
    _publish(*batch, TransferPhase::cancelled);
}

void LanReceiveController::_dismiss(std::shared_ptr<Batch> batch) {
    batch->release();
    // The locked pointer keeps the job alive until removeJob has returned, even if the tray drops
    // the last other reference to it.
    if (const auto job = batch->job.lock()) {
        TransferTrayController& tray = _tray;
        tray.removeJob(job.get());
    }
}

// Works after the batch has ended, as the job's callback holds it. A failed or cancelled batch
// shares the files that did arrive; with none, nothing is opened.
void LanReceiveController::_share(const std::shared_ptr<Batch>& batch) {
    if (!batch->paths.isEmpty()) {
        _seams.share->shareFiles(batch->paths);
    }
}

}  // namespace kovra
