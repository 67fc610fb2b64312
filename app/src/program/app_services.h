#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/discovery_message.h"
#include "models/outgoing_file.h"
#include "models/signed_device.h"
#include "program/local_address.h"
#include "services/cloud/cloud_events_service.h"
#include "services/cloud/cloud_http_client.h"
#include "services/lan/lan_server.h"
#include "services/lan/lan_transfer_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"

namespace kovra {

namespace os {
class FileLock;
}  // namespace os

namespace engine {
class BinaryMessenger;
}
class CloudApiService;
class CloudEventsService;
class CloudFavoritesService;
class CloudTransferService;
class DiscoveryNetwork;
class DiscoveryService;
class GroupGovernanceService;
class IdentityService;
class SecureKeyStore;
class SharedFilesService;

inline constexpr char kDeviceNameKey[] = "kovra_device_name";
inline constexpr char kCloudHelpSeenKey[] = "kovra_cloud_help_seen";
inline constexpr qint64 kStartupSettleMs = 100;
inline constexpr qint64 kStartupSlowSettleMs = 200;
inline constexpr qint64 kSignedRecordTtlSeconds = 3600;
inline constexpr qint64 kSignedRecordReuseMarginMs = 5 * 60 * 1000;
inline constexpr qint64 kBackgroundPrekeyDelayMs = 2000;
inline constexpr char kPrekeyMismatchText[] = "Current prekey signature does not match actor identity";
// In the user's runtime folder: held shared by every running container, so
// the start of one never sweeps the receive folder under another's receives.
inline constexpr char kReceiveFolderLockName[] = "kovra-receive.lock";

// What the container takes from its surroundings. Every field left empty
// means this system's own (the platform store, the real clock, the host
// program's answer, the interfaces, the build's version and endpoint).
struct AppServicesSeams {
    std::shared_ptr<SecureKeyStore> secureStore;
    Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    DiscoveryNetwork* network = nullptr;
    // The host program's channels; none: no host, the interfaces decide.
    engine::BinaryMessenger* messenger = nullptr;
    std::function<QList<AddressInterface>()> interfaces;
    // The computer's name, then the host name: each empty when unavailable.
    std::function<QString()> computerName;
    std::function<QString()> hostName;
    // The version with its build number ("1.2.3+45"); empty when unreadable.
    std::optional<QString> packageVersion;
    std::optional<QUrl> cloudEndpoint;
    // Shorter cloud limits for tests that drive faults to their end.
    CloudHttpLimits cloudLimits;
    CloudEventsTimings cloudEventsTimings;
    // The interface language tag the signed record carries.
    std::function<QString()> localeTag;
    std::function<QCoro::Task<QString>()> receiveDirectory;
    quint16 lanBasePort = kLanServerBasePort;
};

// The long-lived services of one running program, built once in a fixed
// order, and the duties that cut across them: the signed device record, the
// prekey publishing and the return to the foreground. It owns everything it
// starts, so dropping it (or a build that fails half-way) releases the local
// server's port and the discovery sockets.
class AppServices : public QObject {
    Q_OBJECT
    // What the views show of this device.
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceFactsChanged)
    Q_PROPERTY(QString localAddress READ localAddress NOTIFY deviceFactsChanged)

public:
    using Seams = AppServicesSeams;
    using AcceptHandler = std::function<QCoro::Task<void>(std::shared_ptr<LanAcceptRequest>)>;

    static QCoro::Task<std::unique_ptr<AppServices>> init(Seams seams = {});
    ~AppServices() override;

    IdentityService& identity() const { return *_identity; }
    DiscoveryService& discovery() const { return *_discovery; }
    LanServer& lanServer() const { return *_lanServer; }
    LanTransferService& lanTransfer() const { return *_lanTransfer; }
    CloudApiService& cloudApi() const { return *_cloudApi; }
    CloudEventsService& cloudEvents() const { return *_cloudEvents; }
    CloudFavoritesService& favorites() const { return *_favorites; }
    CloudTransferService& cloudTransfers() const { return *_cloudTransfers; }
    GroupGovernanceService& groupGovernance() const { return *_groupGovernance; }
    // None without a host program.
    SharedFilesService* sharedFiles() const { return _sharedFiles.get(); }
    SecureKeyStore& secureStore() const { return *_store; }

    QString platform() const;
    const QString& appVersion() const { return _appVersion; }
    const QString& fullAppVersion() const { return _fullAppVersion; }
    const QString& deviceName() const { return _deviceName; }
    const QString& localAddress() const { return _localAddress; }
    const LocalDevice& localDevice() const { return _localDevice; }

    // The incoming-request decision (the receive controller's, or a test
    // driver's); none answers 503, as a device that takes no transfers.
    void setAcceptRequestHandler(AcceptHandler handler);

    // Sends a batch to a discovered device as this device, under its current name.
    QCoro::Task<double> sendToDevice(DiscoveredDevice device, std::vector<OutgoingFile> files,
                                     LanTransferService::CancelTest isCancelled,
                                     std::function<void()> onAccepted,
                                     LanTransferService::ProgressCallback onProgress);

    // The cached record while it is more than 5 minutes from expiry and was
    // made for the current language; unforced requests share one build.
    QCoro::Task<SignedDeviceEnvelope> buildSignedWanDeviceEnvelope(bool forceRefresh = false);
    // A record of its own for a favourite link: it leaves this device, so
    // it is never the actor of a cloud call, never cached and never
    // registered, and a service accepts no request made with it.
    QCoro::Task<SignedDeviceEnvelope> buildFavoriteLinkRecord();
    void warmSignedWanDeviceEnvelope();
    void invalidateSignedWanDeviceEnvelope();
    // The actor of cloud calls: this container's record under the reuse rule.
    std::function<QCoro::Task<SignedDeviceEnvelope>(bool)> actorProvider();

    QCoro::Task<void> publishCurrentPrekey(std::optional<SignedDeviceEnvelope> actor = std::nullopt);
    // After 2 s, once at a time; failures are logged, never raised.
    QCoro::Task<void> publishCurrentPrekeyInBackground(QString reason);

    QCoro::Task<void> resumeFromBackground();
    QCoro::Task<void> updateDeviceName(QString name);
    QCoro::Task<void> saveCloudHelpSeen();

    static QString _resolveAppVersion(const std::optional<QString>& packageVersion);

Q_SIGNALS:
    // The device name or the local address changed.
    void deviceFactsChanged();
    void fileReceived(const QString& senderId, const QString& path, const QString& name, bool exported);
    void bytesReceived(const QString& senderId, qint64 plainBytes);
    void batchDone(const QString& senderId);
    void uploadFailed(const QString& senderId, const QString& name, const QString& error);

private:
    explicit AppServices(Seams seams);

    QCoro::Task<QString> _resolveDeviceName();
    QCoro::Task<QString> _resolveLocalAddress();
    QCoro::Task<QString> _resolveAppVersionTask();
    QCoro::Task<DiscoveryMessage> _buildAdvertisement(LocalDevice device, bool ask);
    LocalDevice _buildLocalPeer() const;
    QCoro::Task<void> _removeStalePartFiles();
    void _wireLanServer();
    QString _currentLocaleTag() const;
    QCoro::Task<SignedDeviceEnvelope> _buildSignedWanDeviceEnvelope(quint64 generation);
    QCoro::Task<SignedDeviceEnvelope> _signNewRecord();
    QCoro::Task<void> _publishInBackground(QString reason, quint64 generation);

    Seams _seams;
    Clock& _clock;
    Sleeper& _sleeper;
    // Declared in dependency order: members are destroyed in reverse, so
    // nothing outlives what it points to.
    std::shared_ptr<SecureKeyStore> _store;
    std::unique_ptr<IdentityService> _identity;
    std::unique_ptr<SharedFilesService> _sharedFiles;
    std::unique_ptr<CloudFavoritesService> _favorites;
    std::unique_ptr<os::FileLock> _receiveFolderLock;
    std::unique_ptr<LanServer> _lanServer;
    std::unique_ptr<DiscoveryService> _discovery;
    std::unique_ptr<LanTransferService> _lanTransfer;
    std::unique_ptr<CloudApiService> _cloudApi;
    std::unique_ptr<CloudEventsService> _cloudEvents;
    std::unique_ptr<CloudTransferService> _cloudTransfers;
    std::unique_ptr<GroupGovernanceService> _groupGovernance;

    std::optional<SignedDeviceEnvelope> _record;
    std::optional<qint64> _recordExpiryMs;
    std::shared_ptr<SharedTask<SignedDeviceEnvelope>> _recordBuild;
    quint64 _recordGeneration = 0;
    std::shared_ptr<SharedTask<void>> _backgroundPublish;
    quint64 _publishGeneration = 0;
    std::optional<QString> _publishedPrekeyId;

    QString _appVersion;
    QString _fullAppVersion;
    QString _deviceName;
    QString _localAddress = QString::fromLatin1(kUnknownLocalAddress);
    LocalDevice _localDevice;
};

}  // namespace kovra
