#include "node_cloud.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "build_constants.h"
#include "flows/transfer_flows.h"
#include "models/cloud_favorite_device.h"
#include "program/app_services.h"
#include "screens/settings_screen.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"

namespace kovra::node {

namespace {

// A record is reused for at most this long, as the application does.
constexpr qint64 kRecordReuseMs = 55 * 60 * 1000;

QString quoted(const QString& value) {
    QString out = value;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    out.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Milliseconds on the system's monotonic clock, comparable between the
// processes of one machine (the benchmark subtracts one node's from another's).
qint64 monotonicNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString optionValue(const QStringList& args, const QString& name) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

int optionMs(const QStringList& args, const QString& name, int fallback) {
    bool ok = false;
    const int value = optionValue(args, name).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

// The other side ended the transfer: the stand-in answers a cancelled
// transfer with 404 to the receiver and 410 to the sender.
bool isCancelledByPeer(const std::exception& error) {
    const auto* api = dynamic_cast<const CloudApiException*>(&error);
    return api && (api->statusCode() == 404 || api->statusCode() == 410) &&
           api->body().contains(QLatin1String("transfer cancelled"));
}

QString progressLine(const QString& head, const CloudTransferProgressReport& p) {
    return QStringLiteral("%1 files=%2/%3 bytes=%4/%5 at=%6 file=%7")
        .arg(head)
        .arg(p.filesDone)
        .arg(p.filesTotal)
        .arg(p.bytesDone)
        .arg(p.bytesTotal)
        .arg(monotonicNowMs())
        .arg(quoted(p.currentFileName));
}

QString receivedLine(const QString& transferId, const QString& path, const QString& name) {
    return QStringLiteral("cloud-received transfer=%1 size=%2 name=%3 path=%4")
        .arg(transferId)
        .arg(QFileInfo(path).size())
        .arg(quoted(name), quoted(path));
}

// How a receive that did not succeed ended.
QString receiveEndLine(const QString& transferId, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CloudTransferCancelled&) {
        return QStringLiteral("cloud-receive-cancelled transfer=%1 by=self").arg(transferId);
    } catch (const std::exception& e) {
        if (isCancelledByPeer(e)) {
            return QStringLiteral("cloud-receive-cancelled transfer=%1 by=peer").arg(transferId);
        }
        return QStringLiteral("cloud-receive-failed transfer=%1 error=%2 text=%3")
            .arg(transferId, quoted(errorText(e)), quoted(cloudReceiveFailureText(e)));
    } catch (...) {
    }
    return QStringLiteral("cloud-receive-failed transfer=%1 error=\"unknown\"").arg(transferId);
}

}  // namespace

NodeCloudOptions nodeCloudOptions(const QStringList& args) {
    NodeCloudOptions options;
    const QString given = optionValue(args, QStringLiteral("--cloud-endpoint"));
    if (!given.isEmpty()) {
        options.endpoint = QUrl(given, QUrl::StrictMode);
    } else {
        const CloudEndpointChoice choice =
            chooseCloudEndpoint(QString::fromUtf8(build::kCloudEndpoint),
                                qEnvironmentVariable(kCloudEndpointEnvironmentVariable));
        options.endpoint = choice.address;
        options.endpointIgnored = choice.ignored;
    }
    options.limits.inactivityTimeoutMs =
        optionMs(args, QStringLiteral("--cloud-idle-ms"), options.limits.inactivityTimeoutMs);
    options.limits.responseHeadTimeoutMs =
        optionMs(args, QStringLiteral("--cloud-head-ms"), options.limits.responseHeadTimeoutMs);
    options.events.pingIntervalMs =
        optionMs(args, QStringLiteral("--events-ping-ms"), options.events.pingIntervalMs);
    options.reconnectMs = optionMs(args, QStringLiteral("--events-reconnect-ms"), options.reconnectMs);
    return options;
}

NodeCloud::NodeCloud(NodeCloudServices services, QString deviceName, QString receiveDir, LineSink sink,
                     int reconnectMs)
    : _services(services),
      _deviceName(std::move(deviceName)),
      _receiveDir(std::move(receiveDir)),
      _emit(std::move(sink)),
      _reconnectMs(reconnectMs),
      _senderChecks(std::make_shared<AsyncSemaphore>(kMaxSenderChecksInFlight)) {
    _reconnect.setSingleShot(true);
    _lookAgainTimer.setSingleShot(true);
    connect(&_lookAgainTimer, &QTimer::timeout, this,
            [this] { spawn(_lookAgain(), QStringLiteral("kovra_node: look again")); });
    connect(&_reconnect, &QTimer::timeout, this,
            [this] { spawn(_goOnline(), QStringLiteral("kovra_node: cloud online")); });
    connect(&_services.events, &CloudEventsService::transferCreated, this,
            [this](const CloudTransferCreatedEvent& event) { _onTransferCreated(event); });
    connect(&_services.events, &CloudEventsService::disconnected, this, [this] {
        _emit(QStringLiteral("cloud-events-disconnected"));
        _scheduleOnline();
    });
}

NodeCloud::~NodeCloud() = default;

ActorProvider NodeCloud::actor() {
    return [this](bool forceRefresh) { return _record(forceRefresh); };
}

QCoro::Task<SignedDeviceEnvelope> NodeCloud::_record(bool forceRefresh) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!forceRefresh && _cachedRecord && now - _cachedAtMs < kRecordReuseMs) {
        // A copy: QCoro's task moves from a non-const lvalue given to co_return.
        const SignedDeviceEnvelope cached = *_cachedRecord;
        co_return cached;
    }
    QCoro::Task<SignedDeviceEnvelope> signing = _signRecord();
    const SignedDeviceEnvelope record = co_await std::move(signing);
    _cachedRecord = record;
    _cachedAtMs = now;
    co_return record;
}

QCoro::Task<SignedDeviceEnvelope> NodeCloud::_signRecord() {
    IdentityService& identity = _services.identity;
    SignedDeviceEnvelope record;
    record.nonce = newNonce();
    record.id = identity.deviceId();
    record.name = _deviceName;
    record.platform = QString::fromUtf8(build::kPlatform);
    record.identity = identity.identityPublicKey();
    record.ephemeral = identity.ephemeralPublicKey();
    record.ttl = 3600;
    QCoro::Task<QString> signing = identity.signPayload(record.signaturePayload());
    record.sig = co_await std::move(signing);
    co_return record;
}

// ---- Registration and the events connection ------------------------------

void NodeCloud::_scheduleOnline() {
    if (_wantOnline && !_reconnect.isActive()) {
        _reconnect.start(_reconnectMs);
    }
}

// Register, publish the prekey, then open the events socket, as the
// application does before every connect.
QCoro::Task<void> NodeCloud::_goOnline() {
    if (_goingOnline || !_wantOnline) {
        co_return;
    }
    _goingOnline = true;
    QString step = QStringLiteral("register");
    try {
        QCoro::Task<CloudDeviceRecord> registering = _services.api.registerDevice(actor());
        const CloudDeviceRecord registered = co_await std::move(registering);
        _emit(QStringLiteral("cloud-registered id=%1 expires=%2")
                  .arg(registered.device.id)
                  .arg(registered.expiresAt));
        step = QStringLiteral("prekey");
        QCoro::Task<SignedPrekey> prekeying = _services.identity.currentSignedPrekey();
        SignedPrekey prekey = co_await std::move(prekeying);
        const QString prekeyId = prekey.id;
        QCoro::Task<void> publishing = _services.api.publishPrekey(actor(), std::move(prekey));
        co_await std::move(publishing);
        _emit(QStringLiteral("cloud-prekey-published id=") + prekeyId);
        step = QStringLiteral("events");
        QCoro::Task<SignedDeviceEnvelope> recording = _record(false);
        SignedDeviceEnvelope record = co_await std::move(recording);
        QCoro::Task<void> connecting = _services.events.connect(std::move(record));
        co_await std::move(connecting);
        if (_services.events.isConnected()) {
            _emit(QStringLiteral("cloud-events-connected"));
        }
    } catch (const std::exception& e) {
        _emit(QStringLiteral("cloud-error op=%1 error=%2").arg(step, quoted(errorText(e))));
        _goingOnline = false;
        _scheduleOnline();
        co_return;
    }
    _goingOnline = false;
}

// ---- Incoming transfers ---------------------------------------------------

void NodeCloud::_onTransferCreated(const CloudTransferCreatedEvent& event) {
    if (_incoming.count(event.transferId)) {
        _emit(QStringLiteral("cloud-incoming-again transfer=") + event.transferId);
        return;
    }
    const bool droppedBefore = _announcements.hasDropped();
    if (_announcements.offer(event, monotonicNowMs()) != CloudTransferAnnouncements::Offer::queued) {
        if (!droppedBefore) {
            _emit(QStringLiteral("cloud-announcements-dropped from=") + event.transferId);
        }
        _armLookAgain();
        return;
    }
    _announcements.take(1);
    _incoming[event.transferId].event = event;
    _emit(QStringLiteral("cloud-incoming transfer=%1 from=%2 name=%3 files=%4 bytes=%5")
              .arg(event.transferId, event.senderId, quoted(event.senderName))
              .arg(event.fileCount)
              .arg(event.totalBytes));
    spawn(_decide(event.transferId), QStringLiteral("kovra_node: cloud decide"));
}

void NodeCloud::_armLookAgain() {
    if (_lookAgainTimer.isActive()) {
        return;
    }
    if (const std::optional<qint64> inMs = _announcements.lookAgainInMs(monotonicNowMs())) {
        _lookAgainTimer.start(int(std::clamp<qint64>(*inMs, 100, std::numeric_limits<int>::max())));
    }
}

// As the application: the service announces what is pending on a new
// events connection, so the transfers behind dropped announcements are heard.
QCoro::Task<void> NodeCloud::_lookAgain() {
    const qint64 now = monotonicNowMs();
    if (_goingOnline || !_announcements.lookAgainDue(now)) {
        _armLookAgain();
        co_return;
    }
    _announcements.lookedAgain(now);
    _emit(QStringLiteral("cloud-look-again"));
    QCoro::Task<void> closing = _services.events.disconnect();
    co_await std::move(closing);
    QCoro::Task<void> going = _goOnline();
    co_await std::move(going);
}

QCoro::Task<void> NodeCloud::_decide(QString transferId) {
    const QString senderId = _incoming[transferId].event.senderId;
    if (_auto == CloudAutoAccept::all) {
        _startReceive(transferId, QStringLiteral("all"));
        co_return;
    }
    QString reason = QStringLiteral("asking");
    if (_auto == CloudAutoAccept::favourites && _services.favorites.contains(senderId)) {
        // As the application's incoming flow: only the sender's own signed
        // record, holding the favourite's identity, vouches for it.
        const std::shared_ptr<AsyncSemaphore> checks = _senderChecks;
        const AsyncSemaphore::Guard turn = co_await checks->acquire();
        QCoro::Task<std::optional<SignedDeviceEnvelope>> checking =
            fetchVerifiedSender(_services.api, actor(), transferId);
        const std::optional<SignedDeviceEnvelope> sender = co_await std::move(checking);
        if (sender && sender->id == senderId &&
            _services.favorites.isTrustedFavourite(senderId, sender->identity)) {
            _incoming[transferId].senderIdentity = sender->identity;
            _startReceive(transferId, QStringLiteral("favourite"));
            co_return;
        }
        reason = sender ? QStringLiteral("identity-mismatch") : QStringLiteral("identity-unknown");
    } else if (_auto == CloudAutoAccept::favourites) {
        reason = QStringLiteral("not-favourite");
    }
    _incoming[transferId].asked = true;
    _emit(QStringLiteral("cloud-ask transfer=%1 from=%2 reason=%3").arg(transferId, senderId, reason));
}

void NodeCloud::_startReceive(const QString& transferId, const QString& how) {
    Incoming& incoming = _incoming[transferId];
    if (incoming.running) {
        return;
    }
    incoming.running = true;
    incoming.asked = false;
    _emit(QStringLiteral("cloud-receive-started transfer=%1 accepted=%2 at=%3")
              .arg(transferId, how)
              .arg(monotonicNowMs()));
    spawn(_runReceive(transferId, incoming.cancelled, incoming.senderIdentity),
          QStringLiteral("kovra_node: cloud receive"));
}

QCoro::Task<void> NodeCloud::_runReceive(QString transferId, std::shared_ptr<bool> cancelled,
                                         std::optional<QString> senderIdentity) {
    const QString head = QStringLiteral("cloud-receive-progress transfer=") + transferId;
    bool envelope = false;
    CloudReceiveHooks hooks;
    hooks.onSaved = [this, transferId](const QString& path, const QString& name, bool) {
        _emit(receivedLine(transferId, path, name));
    };
    hooks.onProgress = [this, head](const CloudTransferProgressReport& p) { _emit(progressLine(head, p)); };
    hooks.onEnvelope = [this, transferId, &envelope] {
        envelope = true;
        _emit(QStringLiteral("cloud-receive-envelope transfer=") + transferId);
    };
    std::exception_ptr failure;
    try {
        // As the application's incoming flow: the envelope routes after a
        // 403, and the transfer settled on the server on every way out (a
        // cancel by this side is an envelope recipient's decline alone).
        QCoro::Task<CloudReceiveResult> receiving = receiveCloudTransfer(
            _services.transfers, _services.api, _services.identity, [cancelled] { return *cancelled; },
            std::move(hooks), actor(), transferId, _receiveDir, senderIdentity);
        const CloudReceiveResult result = co_await std::move(receiving);
        if (envelope) {
            // The envelope receive reports no file by file.
            for (const QString& path : result.savedPaths) {
                _emit(receivedLine(transferId, path, QFileInfo(path).fileName()));
            }
        }
        _emit(QStringLiteral("cloud-receive-done transfer=%1 files=%2 bps=%3 at=%4")
                  .arg(transferId)
                  .arg(result.savedPaths.size())
                  .arg(qint64(result.throughputBps))
                  .arg(monotonicNowMs()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _emit(receiveEndLine(transferId, failure));
    }
    _incoming[transferId].running = false;
}

QCoro::Task<void> NodeCloud::_decline(QString transferId) {
    _incoming[transferId].asked = false;
    QCoro::Task<void> cancelling =
        CloudTransferService::cancelTransferBestEffort(_services.api, actor(), transferId);
    co_await std::move(cancelling);
    _emit(QStringLiteral("cloud-declined transfer=") + transferId);
}

// ---- Sending --------------------------------------------------------------

void NodeCloud::_startSend(SendKind kind, const QString& receiver, const QStringList& paths) {
    const int sendId = ++_sendCount;
    auto cancelled = std::make_shared<bool>(false);
    _sends[sendId] = cancelled;
    _emit(QStringLiteral("cloud-send-started send=%1 files=%2 at=%3")
              .arg(sendId)
              .arg(paths.size())
              .arg(monotonicNowMs()));
    spawn(_runSend(sendId, kind, receiver, paths, cancelled), QStringLiteral("kovra_node: cloud send"));
}

QCoro::Task<void> NodeCloud::_runSend(int sendId, SendKind kind, QString receiver, QStringList paths,
                                      std::shared_ptr<bool> cancelled) {
    QList<OutgoingFile> files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        files.append(OutgoingFile{info.absoluteFilePath(), info.fileName(), info.size(), std::nullopt});
    }
    const qint64 startMs = monotonicNowMs();
    const QString head = QStringLiteral("cloud-send-progress send=%1").arg(sendId);
    const CloudProgressCallback onProgress = [this, head](const CloudTransferProgressReport& p) {
        _emit(progressLine(head, p));
    };
    const CloudCancelTest isCancelled = [cancelled] { return *cancelled; };
    try {
        double bps = 0;
        if (kind == SendKind::device) {
            // As the application's send to a favourite: the key it was saved
            // with is what the receiver's signed record must hold.
            std::optional<QString> receiverIdentity;
            for (const CloudFavoriteDevice& favourite : _services.favorites.devices()) {
                if (favourite.id == receiver) {
                    receiverIdentity = favourite.identity;
                }
            }
            QCoro::Task<double> sending = _services.transfers.send(
                _services.api, std::move(files), _services.identity, isCancelled,
                [this, sendId] { _emit(QStringLiteral("cloud-send-created send=%1").arg(sendId)); },
                onProgress, receiver, actor(), receiverIdentity);
            bps = co_await std::move(sending);
        } else if (kind == SendKind::code) {
            CodeSendHooks hooks;
            // The full code on this channel only: it is what the other node claims.
            hooks.onCreated = [this, sendId](const CloudStrangerTransferSession& session) {
                _emit(QStringLiteral("cloud-code-created send=%1 transfer=%2 code=%3")
                          .arg(sendId)
                          .arg(session.transfer.id, session.code));
            };
            hooks.onReceiverConnected = [this, sendId](const CloudTransferState&) {
                _emit(QStringLiteral("cloud-code-claimed send=%1").arg(sendId));
            };
            hooks.onReconnecting = [this, sendId] {
                _emit(QStringLiteral("cloud-send-reconnecting send=%1").arg(sendId));
            };
            hooks.onProgress = onProgress;
            QCoro::Task<double> sending =
                runCodeSend(_services.transfers, _services.api, std::move(files), _services.identity,
                            isCancelled, std::move(hooks), actor());
            bps = co_await std::move(sending);
        } else {
            QCoro::Task<double> sending = _sendEnvelope(
                sendId, receiver.split(QLatin1Char(','), Qt::SkipEmptyParts), std::move(files), cancelled);
            bps = co_await std::move(sending);
        }
        const qint64 now = monotonicNowMs();
        _emit(QStringLiteral("cloud-send-done send=%1 bps=%2 ms=%3 at=%4")
                  .arg(sendId)
                  .arg(qint64(bps))
                  .arg(now - startMs)
                  .arg(now));
    } catch (const CloudTransferCancelled&) {
        _emit(QStringLiteral("cloud-send-cancelled send=%1 by=self ms=%2")
                  .arg(sendId)
                  .arg(monotonicNowMs() - startMs));
    } catch (const std::exception& e) {
        if (isCancelledByPeer(e)) {
            _emit(QStringLiteral("cloud-send-cancelled send=%1 by=peer ms=%2")
                      .arg(sendId)
                      .arg(monotonicNowMs() - startMs));
        } else {
            _emit(QStringLiteral("cloud-send-failed send=%1 ms=%2 error=%3")
                      .arg(sendId)
                      .arg(monotonicNowMs() - startMs)
                      .arg(quoted(cloudSendFailureText(e, receiver))));
        }
    }
    _sends.erase(sendId);
}

// Each recipient's identity key is the one the cloud binds its id to, as the
// Groups screen takes it from the member list.
QCoro::Task<double> NodeCloud::_sendEnvelope(int sendId, QStringList recipientIds, QList<OutgoingFile> files,
                                             std::shared_ptr<bool> cancelled) {
    QList<EnvelopeRecipientRef> recipients;
    for (const QString& id : recipientIds) {
        QCoro::Task<CloudDeviceRecord> looking = _services.api.getDevice(id);
        const CloudDeviceRecord record = co_await std::move(looking);
        recipients.append(EnvelopeRecipientRef{id, record.device.identity});
    }
    qint64 totalBytes = 0;
    for (const OutgoingFile& f : files) {
        totalBytes += f.size;
    }
    const qint64 startMs = monotonicNowMs();
    const QString head = QStringLiteral("cloud-send-progress send=%1").arg(sendId);
    QCoro::Task<void> sending = _services.transfers.sendEnvelope(
        _services.api, std::move(files), _services.identity, [cancelled] { return *cancelled; },
        [this, sendId](const CloudTransferState& created) {
            _emit(QStringLiteral("cloud-send-created send=%1 transfer=%2").arg(sendId).arg(created.id));
        },
        [this, head](const CloudTransferProgressReport& p) { _emit(progressLine(head, p)); },
        std::move(recipients), actor());
    co_await std::move(sending);
    const qint64 ms = monotonicNowMs() - startMs;
    co_return ms > 0 ? double(totalBytes) * 8.0 * 1000.0 / double(ms) : 0.0;
}

// ---- Receiving by code ----------------------------------------------------

void NodeCloud::_startClaim(const QString& code) {
    const int claimId = ++_claimCount;
    _emit(QStringLiteral("cloud-claim-started claim=%1 at=%2").arg(claimId).arg(monotonicNowMs()));
    spawn(_runClaim(claimId, code), QStringLiteral("kovra_node: cloud claim"));
}

QCoro::Task<void> NodeCloud::_runClaim(int claimId, QString code) {
    auto cancelled = std::make_shared<bool>(false);
    std::optional<QString> transferId;
    CloudReceiveHooks hooks;
    hooks.onSaved = [this, &transferId](const QString& path, const QString& name, bool) {
        _emit(receivedLine(transferId.value_or(QString()), path, name));
    };
    hooks.onProgress = [this, &transferId](const CloudTransferProgressReport& p) {
        _emit(progressLine(
            QStringLiteral("cloud-receive-progress transfer=") + transferId.value_or(QString()), p));
    };
    // Once claimed, the transfer is one of this node's receives: the cancel
    // command reaches it, and a replayed announcement starts nothing.
    const auto onClaimed = [this, claimId, cancelled, &transferId](const CloudStrangerTransferSession& s) {
        transferId = s.transfer.id;
        Incoming& incoming = _incoming[s.transfer.id];
        incoming.cancelled = cancelled;
        incoming.running = true;
        _emit(QStringLiteral("cloud-claimed claim=%1 transfer=%2 files=%3 at=%4")
                  .arg(claimId)
                  .arg(s.transfer.id)
                  .arg(s.transfer.files.size())
                  .arg(monotonicNowMs()));
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<CloudReceiveResult> receiving = runCodeReceive(
            _services.transfers, _services.api, _services.identity, [cancelled] { return *cancelled; },
            onClaimed, std::move(hooks), actor(), code, _receiveDir);
        const CloudReceiveResult result = co_await std::move(receiving);
        _emit(QStringLiteral("cloud-receive-done transfer=%1 files=%2 bps=%3 at=%4")
                  .arg(*transferId)
                  .arg(result.savedPaths.size())
                  .arg(qint64(result.throughputBps))
                  .arg(monotonicNowMs()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && transferId) {
        _emit(receiveEndLine(*transferId, failure));
    } else if (failure) {
        QString text = QStringLiteral("unknown");
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = cloudReceiveFailureText(e);
        } catch (...) {
        }
        _emit(QStringLiteral("cloud-claim-failed claim=%1 error=%2").arg(claimId).arg(quoted(text)));
    }
    if (transferId) {
        _incoming[*transferId].running = false;
    }
}

// ---- Favourites -----------------------------------------------------------

QCoro::Task<void> NodeCloud::_addFavourite(QString id, QString identityKey, QString name) {
    CloudFavoriteDevice favourite;
    favourite.id = id;
    favourite.name = name.isEmpty() ? id : name;
    favourite.platform = QString::fromUtf8(build::kPlatform);
    favourite.identity = identityKey;
    favourite.favoritedAt = QDateTime::currentMSecsSinceEpoch();
    try {
        QCoro::Task<void> adding = _services.favorites.add(std::move(favourite));
        co_await std::move(adding);
        _emit(QStringLiteral("cloud-favourite-added id=") + id);
    } catch (const std::exception& e) {
        _emit(QStringLiteral("cloud-error op=favourite error=") + quoted(errorText(e)));
    }
}

QCoro::Task<void> NodeCloud::_removeFavourite(QString id) {
    try {
        QCoro::Task<void> removing = _services.favorites.remove(id);
        co_await std::move(removing);
        _emit(QStringLiteral("cloud-favourite-removed id=") + id);
    } catch (const std::exception& e) {
        _emit(QStringLiteral("cloud-error op=favourite error=") + quoted(errorText(e)));
    }
}

// ---- Commands -------------------------------------------------------------

// The link the program's Settings screen hands out, over a record of its
// own that never acts for this node.
QCoro::Task<void> NodeCloud::_favouriteLink() {
    QCoro::Task<SignedDeviceEnvelope> recording = _signRecord();
    const SignedDeviceEnvelope record = co_await std::move(recording);
    _emit(QStringLiteral("favourite-link link=") +
          buildFavoriteLink(QString::fromLatin1(build::kWebOrigin), record.actorHeader()));
}

bool NodeCloud::command(const QString& verb, const QStringList& args) {
    if (verb == QLatin1String("cloud-register")) {
        _wantOnline = true;
        spawn(_goOnline(), QStringLiteral("kovra_node: cloud online"));
    } else if (verb == QLatin1String("cloud-identity")) {
        _emit(QStringLiteral("cloud-identity id=%1 identity=%2")
                  .arg(_services.identity.deviceId(), _services.identity.identityPublicKey()));
    } else if (verb == QLatin1String("cloud-send") && args.size() >= 2) {
        _startSend(SendKind::device, args.first(), args.mid(1));
    } else if (verb == QLatin1String("cloud-code-send") && !args.isEmpty()) {
        _startSend(SendKind::code, QString(), args);
    } else if (verb == QLatin1String("cloud-envelope-send") && args.size() >= 2) {
        _startSend(SendKind::envelope, args.first(), args.mid(1));
    } else if (verb == QLatin1String("cloud-claim") && args.size() == 1) {
        _startClaim(args.first());
    } else if (verb == QLatin1String("cloud-cancel-send")) {
        for (auto& [id, flag] : _sends) {
            if (args.isEmpty() || QString::number(id) == args.first()) {
                *flag = true;
            }
        }
    } else if (verb == QLatin1String("cloud-cancel-receive")) {
        for (auto& [id, incoming] : _incoming) {
            if (incoming.running && (args.isEmpty() || id == args.first())) {
                *incoming.cancelled = true;
            }
        }
    } else if (verb == QLatin1String("cloud-auto") && args.size() == 1) {
        if (args.first() == QLatin1String("all")) {
            _auto = CloudAutoAccept::all;
        } else if (args.first() == QLatin1String("favourites")) {
            _auto = CloudAutoAccept::favourites;
        } else if (args.first() == QLatin1String("ask")) {
            _auto = CloudAutoAccept::ask;
        } else {
            return false;
        }
    } else if ((verb == QLatin1String("cloud-accept") || verb == QLatin1String("cloud-decline")) &&
               args.size() == 1) {
        auto found = _incoming.find(args.first());
        if (found == _incoming.end() || !found->second.asked) {
            _emit(
                QStringLiteral("cloud-error op=%1 error=%2").arg(verb, quoted(QStringLiteral("not asked"))));
        } else if (verb == QLatin1String("cloud-accept")) {
            _startReceive(args.first(), QStringLiteral("user"));
        } else {
            spawn(_decline(args.first()), QStringLiteral("kovra_node: cloud decline"));
        }
    } else if (verb == QLatin1String("cloud-favourite-add") && args.size() >= 2) {
        spawn(_addFavourite(args[0], args[1], args.mid(2).join(QLatin1Char(' '))),
              QStringLiteral("kovra_node: favourite"));
    } else if (verb == QLatin1String("favourite-link")) {
        spawn(_favouriteLink(), QStringLiteral("kovra_node: favourite link"));
    } else if (verb == QLatin1String("cloud-favourite-remove") && args.size() == 1) {
        spawn(_removeFavourite(args[0]), QStringLiteral("kovra_node: favourite"));
    } else {
        return false;
    }
    return true;
}

}  // namespace kovra::node
