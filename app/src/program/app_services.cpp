#include "program/app_services.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include "build_constants.h"
#include "engine/binary_messenger.h"
#include "models/signed_prekey.h"
#include "os/file_lock.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_endpoint.h"
#include "services/cloud/cloud_events_service.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/desktop/receive_location_service.h"
#include "services/desktop/shared_files_service.h"
#include "services/device/app_settings.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/device/secure_key_store.h"
#include "services/groups/group_governance_service.h"
#include "services/lan/discovery_network.h"
#include "services/lan/discovery_service.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"
#include "utilities/file_names.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// The name the desktop shows for this machine (systemd's pretty host name).
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) {
            QString value = line.mid(16);
            if (value.size() >= 2 &&
                (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))) {
                value = value.mid(1, value.size() - 2);
            }
            return value.trimmed();
        }
    }
    return {};
}

QString packageVersion() {
    const QString version = QString::fromUtf8(build::kAppVersion);
    const QString number = QString::fromUtf8(build::kBuildNumber);
    return number.isEmpty() ? version : version + QLatin1Char('+') + number;
}

}  // namespace

AppServices::AppServices(Seams seams)
    : _seams(std::move(seams)),
      _clock(_seams.clock ? *_seams.clock : Clock::system()),
      _sleeper(_seams.sleeper ? *_seams.sleeper : Sleeper::system()),
      _store(_seams.secureStore ? _seams.secureStore : std::make_shared<PlatformSecureKeyStore>()) {}

AppServices::~AppServices() = default;

QString AppServices::platform() const {
    return QString::fromUtf8(build::kPlatform);
}

QCoro::Task<std::unique_ptr<AppServices>> AppServices::init(Seams seams) {
    xPrint(QStringLiteral("AppServices: init"));
    // Held from the first step: whatever fails later drops what was started.
    std::unique_ptr<AppServices> self(new AppServices(std::move(seams)));
    const qint64 started = self->_clock.monotonicMs();
    co_await self->_sleeper.sleep(kStartupSettleMs);
    if (self->_clock.monotonicMs() - started > 2 * kStartupSettleMs) {
        xPrint(QStringLiteral("AppServices: slow startup detected, waiting to settle ..."));
        co_await self->_sleeper.sleep(kStartupSlowSettleMs);
    }

    self->_identity = co_await IdentityService::load(self->_store, self->_clock);
    if (self->_seams.messenger) {
        self->_sharedFiles = std::make_unique<SharedFilesService>(*self->_seams.messenger);
    }

    auto gathering =
        whenAllOf(self->_resolveDeviceName(), self->_resolveLocalAddress(), self->_resolveAppVersionTask(),
                  CloudFavoritesService::load(*self->_store, self->_clock));
    auto [name, address, version, favorites] = co_await std::move(gathering);
    self->_deviceName = name;
    self->_localAddress = address;
    self->_fullAppVersion = version;
    self->_appVersion = version.section(QLatin1Char('+'), 0, 0);
    self->_favorites = std::move(favorites);

    // Before the server takes uploads, so no receive of this run is under way.
    co_await self->_removeStalePartFiles();

    LanServerOptions serverOptions;
    serverOptions.receiveDirectory = self->_seams.receiveDirectory;
    serverOptions.sleeper = &self->_sleeper;
    serverOptions.clock = &self->_clock;
    serverOptions.basePort = self->_seams.lanBasePort;
    self->_lanServer = std::make_unique<LanServer>(self->_deviceName, *self->_identity, serverOptions);
    self->_lanServer->start();
    self->_wireLanServer();

    self->_localDevice = self->_buildLocalPeer();
    const std::optional<QString> preferred = self->_localAddress == QLatin1String(kUnknownLocalAddress)
                                                 ? std::nullopt
                                                 : std::optional<QString>(self->_localAddress);
    AppServices* raw = self.get();
    self->_discovery = std::make_unique<DiscoveryService>(
        preferred,
        [raw](LocalDevice device, bool ask) { return raw->_buildAdvertisement(std::move(device), ask); },
        self->_clock, self->_sleeper,
        self->_seams.network ? *self->_seams.network : DiscoveryNetwork::system());
    self->_discovery->setTrustedPeerTest([raw](const QString& id, const QString& identity) {
        return raw->_favorites->isTrustedFavourite(id, identity);
    });
    // A peer's announcement nonce must never open a transfer here.
    connect(self->_discovery.get(), &DiscoveryService::announcementAccepted, self.get(),
            [raw](const QString&, const QString& nonce) { raw->_lanServer->noteDiscoveryNonce(nonce); });
    spawn(self->_discovery->start(self->_localDevice),
          QStringLiteral("DiscoveryService: background start failed"));

    self->_lanTransfer = std::make_unique<LanTransferService>(self->_clock);
    self->_cloudApi = std::make_unique<CloudApiService>(
        self->_seams.cloudEndpoint.value_or(cloudEndpoint()), [raw] { return raw->_currentLocaleTag(); },
        cloudUserAgent(self->_fullAppVersion), self->_seams.cloudLimits);
    self->_cloudEvents =
        std::make_unique<CloudEventsService>(*self->_cloudApi, self->_seams.cloudEventsTimings);
    self->_cloudTransfers = std::make_unique<CloudTransferService>(self->_clock, self->_sleeper);
    self->_groupGovernance = std::make_unique<GroupGovernanceService>(*self->_identity, self->_clock);
    co_return std::move(self);
}

QCoro::Task<void> AppServices::_removeStalePartFiles() {
    QString folder;
    try {
        QCoro::Task<QString> locating =
            _seams.receiveDirectory ? _seams.receiveDirectory() : ReceiveLocationService::defaultDirectory();
        folder = co_await std::move(locating);
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("AppServices: removeStalePartFiles: no receive folder: ") + errorText(e));
        co_return;
    }
    // Another instance of the program may be receiving into the same folder
    // (a later launch that could not hand over starts one): only a start that
    // finds none running sweeps.
    _receiveFolderLock =
        std::make_unique<os::FileLock>(QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
                                           .filePath(QLatin1String(kReceiveFolderLockName)));
    const bool alone = !_receiveFolderLock->isOpen() || _receiveFolderLock->tryExclusive();
    if (alone) {
        // Left by a run that ended midway (killed, or the machine went
        // down); no run comes back to them.
        for (const QString& name : removeStalePartFiles(folder)) {
            xPrint(QStringLiteral("AppServices: removeStalePartFiles: removed %1 from %2").arg(name, folder));
        }
    } else {
        xPrint(
            QStringLiteral("AppServices: removeStalePartFiles: another instance is running; none removed"));
    }
    _receiveFolderLock->shared();
}

void AppServices::_wireLanServer() {
    LanServer& server = *_lanServer;
    server.onFileReceived = [this](const QString& sender, const QString& path, const QString& name,
                                   bool exported) { Q_EMIT fileReceived(sender, path, name, exported); };
    server.onBytesReceived = [this](const QString& sender, qint64 bytes) {
        Q_EMIT bytesReceived(sender, bytes);
    };
    server.onBatchDone = [this](const QString& sender) { Q_EMIT batchDone(sender); };
    server.onUploadFailed = [this](const QString& sender, const QString& name, const QString& error) {
        Q_EMIT uploadFailed(sender, name, error);
    };
}

void AppServices::setAcceptRequestHandler(AcceptHandler handler) {
    _lanServer->acceptRequestHandler = std::move(handler);
}

QCoro::Task<double> AppServices::sendToDevice(DiscoveredDevice device, std::vector<OutgoingFile> files,
                                              LanTransferService::CancelTest isCancelled,
                                              std::function<void()> onAccepted,
                                              LanTransferService::ProgressCallback onProgress) {
    co_return co_await _lanTransfer->send(std::move(device), std::move(files), std::move(isCancelled),
                                          std::move(onAccepted), std::move(onProgress), *_identity,
                                          _deviceName);
}

QCoro::Task<QString> AppServices::_resolveDeviceName() {
    xPrint(QStringLiteral("AppServices: _resolveDeviceName"));
    auto reading = _store->read(QString::fromLatin1(kDeviceNameKey));
    const std::optional<QString> stored = co_await std::move(reading);
    if (stored && !stored->trimmed().isEmpty()) {
        co_return stored->trimmed();
    }
    const QString computer = _seams.computerName ? _seams.computerName() : prettyHostName();
    if (!computer.trimmed().isEmpty()) {
        co_return computer.trimmed();
    }
    QString host = _seams.hostName ? _seams.hostName() : QSysInfo::machineHostName();
    if (host.isEmpty() && !_seams.hostName) {
        host = QHostInfo::localHostName();
    }
    co_return host;
}

QCoro::Task<QString> AppServices::_resolveLocalAddress() {
    std::optional<QString> hostAnswer;
    if (_sharedFiles) {
        hostAnswer = co_await _sharedFiles->getLocalIp();
    }
    try {
        co_return chooseLocalAddress(hostAnswer,
                                     _seams.interfaces ? _seams.interfaces() : systemAddressInterfaces());
    } catch (const std::exception&) {
        co_return QString::fromLatin1(kUnknownLocalAddress);
    }
}

QString AppServices::_resolveAppVersion(const std::optional<QString>& version) {
    if (!version || version->isEmpty()) {
        return QStringLiteral("dev");
    }
    return *version;
}

QCoro::Task<QString> AppServices::_resolveAppVersionTask() {
    co_return _resolveAppVersion(_seams.packageVersion ? _seams.packageVersion : packageVersion());
}

LocalDevice AppServices::_buildLocalPeer() const {
    return LocalDevice::make(_deviceName, _identity->deviceId(), _identity->identityPublicKey(),
                             _lanServer->port(), _clock);
}

QCoro::Task<DiscoveryMessage> AppServices::_buildAdvertisement(LocalDevice device, bool ask) {
    const QString nonce = newNonce();
    const QString ephemeral = _identity->ephemeralPublicKey();
    const QString payload = signedLanDiscoveryPayload(device.deviceId, device.name, device.platform,
                                                      device.identityPublicKey, ephemeral, nonce);
    const QString signature = co_await _identity->signPayload(payload);
    co_return DiscoveryMessage::signedLan(ask, device.deviceId, device.identityPublicKey, ephemeral,
                                          _lanServer->port(), device.name, nonce, signature,
                                          device.timestamp);
}

QString AppServices::_currentLocaleTag() const {
    return _seams.localeTag ? _seams.localeTag() : AppSettings::instance().localeTag();
}

QCoro::Task<SignedDeviceEnvelope> AppServices::buildSignedWanDeviceEnvelope(bool forceRefresh) {
    xPrint(QStringLiteral("AppServices: buildSignedWanDeviceEnvelope: ttl=%1 forceRefresh=%2")
               .arg(kSignedRecordTtlSeconds)
               .arg(boolText(forceRefresh)));
    if (!forceRefresh) {
        if (_record && _recordExpiryMs && _record->ttl == kSignedRecordTtlSeconds &&
            _record->locale == _currentLocaleTag() &&
            _clock.nowMs() < *_recordExpiryMs - kSignedRecordReuseMarginMs) {
            // A copy: a co_returned lvalue may be moved from.
            SignedDeviceEnvelope cached = *_record;
            co_return cached;
        }
        if (_recordBuild && !_recordBuild->isDone()) {
            auto pending = _recordBuild;
            co_return co_await pending->get();
        }
    }
    const quint64 generation = ++_recordGeneration;
    auto build =
        std::make_shared<SharedTask<SignedDeviceEnvelope>>(_buildSignedWanDeviceEnvelope(generation));
    if (!build->isDone()) {
        _recordBuild = build;
    }
    co_return co_await build->get();
}

QCoro::Task<SignedDeviceEnvelope> AppServices::_signNewRecord() {
    SignedDeviceEnvelope record;
    record.nonce = newNonce();
    record.id = _identity->deviceId();
    record.name = _deviceName;
    record.platform = platform();
    record.identity = _identity->identityPublicKey();
    record.ephemeral = _identity->ephemeralPublicKey();
    record.ttl = kSignedRecordTtlSeconds;
    record.locale = _currentLocaleTag();
    auto signing = _identity->signPayload(signedWanDevicePayload(
        record.id, record.identity, record.name, record.nonce, record.platform, record.ephemeral));
    record.sig = co_await std::move(signing);
    co_return record;
}

QCoro::Task<SignedDeviceEnvelope> AppServices::buildFavoriteLinkRecord() {
    xPrint(QStringLiteral("AppServices: buildFavoriteLinkRecord"));
    QCoro::Task<SignedDeviceEnvelope> signing = _signNewRecord();
    co_return co_await std::move(signing);
}

QCoro::Task<SignedDeviceEnvelope> AppServices::_buildSignedWanDeviceEnvelope(quint64 generation) {
    xPrint(QStringLiteral("AppServices: _buildSignedWanDeviceEnvelope: ttl=%1").arg(kSignedRecordTtlSeconds));
    QPointer<AppServices> alive(this);
    try {
        QCoro::Task<SignedDeviceEnvelope> signing = _signNewRecord();
        SignedDeviceEnvelope record = co_await std::move(signing);
        if (!alive) {
            co_return record;
        }
        _record = record;
        _recordExpiryMs = _clock.nowMs() + kSignedRecordTtlSeconds * 1000;
        if (_recordGeneration == generation) {
            _recordBuild.reset();
        }
        co_return record;
    } catch (...) {
        if (alive && _recordGeneration == generation) {
            _recordBuild.reset();
        }
        throw;
    }
}

void AppServices::warmSignedWanDeviceEnvelope() {
    spawn(
        [](QPointer<AppServices> self) -> QCoro::Task<void> {
            if (self) {
                co_await self->buildSignedWanDeviceEnvelope(false);
            }
        }(this),
        QStringLiteral("AppServices: warmSignedWanDeviceEnvelope"));
}

void AppServices::invalidateSignedWanDeviceEnvelope() {
    xPrint(QStringLiteral("AppServices: invalidateSignedWanDeviceEnvelope"));
    _record.reset();
    _recordExpiryMs.reset();
}

std::function<QCoro::Task<SignedDeviceEnvelope>(bool)> AppServices::actorProvider() {
    QPointer<AppServices> self(this);
    return [self](bool force) -> QCoro::Task<SignedDeviceEnvelope> {
        if (!self) {
            throw StateError(QStringLiteral("AppServices is gone"));
        }
        return self->buildSignedWanDeviceEnvelope(force);
    };
}

QCoro::Task<void> AppServices::publishCurrentPrekey(std::optional<SignedDeviceEnvelope> actor) {
    xPrint(QStringLiteral("AppServices: publishCurrentPrekey"));
    QPointer<AppServices> alive(this);
    const SignedPrekey prekey = co_await _identity->currentSignedPrekey();
    if (!alive || (_publishedPrekeyId && *_publishedPrekeyId == prekey.id)) {
        co_return;
    }
    // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
    SignedDeviceEnvelope record;
    if (actor) {
        record = *actor;
    } else {
        record = co_await buildSignedWanDeviceEnvelope(false);
    }
    if (!alive) {
        co_return;
    }
    const bool matches = co_await prekey.verify(record.identity);
    if (!matches) {
        throw StateError(QString::fromLatin1(kPrekeyMismatchText));
    }
    auto publishing = _cloudApi->publishPrekey(fixedActor(record), prekey);
    co_await std::move(publishing);
    if (alive) {
        _publishedPrekeyId = prekey.id;
    }
}

QCoro::Task<void> AppServices::publishCurrentPrekeyInBackground(QString reason) {
    xPrint(QStringLiteral("AppServices: publishCurrentPrekeyInBackground: reason=%1 delay=0:00:02.000000")
               .arg(reason));
    if (!_backgroundPublish || _backgroundPublish->isDone()) {
        const quint64 generation = ++_publishGeneration;
        auto publish = std::make_shared<SharedTask<void>>(_publishInBackground(reason, generation));
        if (!publish->isDone()) {
            _backgroundPublish = publish;
        }
        co_await publish->get();
        co_return;
    }
    auto pending = _backgroundPublish;
    co_await pending->get();
}

QCoro::Task<void> AppServices::_publishInBackground(QString reason, quint64 generation) {
    QPointer<AppServices> alive(this);
    co_await _sleeper.sleepWhileAlive(kBackgroundPrekeyDelayMs, this);
    if (!alive) {
        co_return;
    }
    try {
        co_await publishCurrentPrekey();
        xPrint(QStringLiteral("AppServices: published signed prekey after %1").arg(reason));
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("AppServices: signed prekey publish failed after %1: %2")
                   .arg(reason, errorText(e)));
    }
    if (alive && _publishGeneration == generation) {
        _backgroundPublish.reset();
    }
}

QCoro::Task<void> AppServices::resumeFromBackground() {
    xPrint(QStringLiteral("AppServices: resumeFromBackground"));
    QPointer<AppServices> alive(this);
    co_await _lanServer->ensureHealthy();
    if (!alive) {
        co_return;
    }
    const QString address = co_await _resolveLocalAddress();
    if (!alive) {
        co_return;
    }
    if (address != _localAddress) {
        _localAddress = address;
        Q_EMIT deviceFactsChanged();
    }
    co_await _discovery->rebindListeners();
    if (!alive) {
        co_return;
    }
    _discovery->resumeAdvertisingIfExpired();
    _discovery->sendAdvertisementNow();
}

QCoro::Task<void> AppServices::updateDeviceName(QString name) {
    xPrint(QStringLiteral("AppServices: updateDeviceName: name=%1").arg(name));
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == _deviceName) {
        co_return;
    }
    QPointer<AppServices> alive(this);
    auto writing = _store->write(QString::fromLatin1(kDeviceNameKey), trimmed);
    co_await std::move(writing);
    if (!alive) {
        co_return;
    }
    _deviceName = trimmed;
    Q_EMIT deviceFactsChanged();
    invalidateSignedWanDeviceEnvelope();
    _lanServer->setDeviceName(trimmed);
    _localDevice = _buildLocalPeer();
    _discovery->updateLocalDevice(_localDevice);
    _discovery->sendAdvertisementNow();
}

QCoro::Task<void> AppServices::saveCloudHelpSeen() {
    auto writing = _store->write(QString::fromLatin1(kCloudHelpSeenKey), QStringLiteral("true"));
    co_await std::move(writing);
}

}  // namespace kovra
