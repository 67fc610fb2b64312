#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "models/discovery_message.h"
#include "services/lan/discovery_network.h"
#include "utilities/clock.h"
#include "utilities/keyed_budget.h"
#include "utilities/replay_cache.h"

namespace kovra {

// Schedule and limits of discovery.
inline constexpr qint64 kAdvertiseFastMs = 1000;
inline constexpr qint64 kAdvertiseMediumMs = 5000;
inline constexpr qint64 kAdvertiseSlowMs = 15000;
inline constexpr qint64 kAdvertiseFastUntilMs = 30000;
inline constexpr qint64 kAdvertiseMediumUntilMs = 150000;
inline constexpr qint64 kAdvertiseCycleMs = 300000;
inline constexpr qint64 kDiscoveryPruneMs = 10000;
inline constexpr qint64 kMembershipRenewalMs = 99000;
// Accepted announcements remembered so a repeated datagram is dropped before
// its signature check; only the count bounds this memory.
inline constexpr int kReplayCacheSize = 512;
inline constexpr int kNewcomerReplyLimit = 100;
// Fresh identities cost nothing, so the table takes no more strangers than
// this: a newcomer then takes the place of the one heard from longest ago.
inline constexpr int kDiscoveryTableCap = 256;
// Entries one source address may hold, so that a single host announcing
// identity after identity cannot crowd out every other device.
inline constexpr int kDiscoveryEntriesPerSource = 16;
// Every unknown nonce costs a signature check: each source address gets a
// small budget (burst, then a steady rate) before any verification, and only
// so many checks run at once.
inline constexpr int kVerifyBurstPerSource = 20;
inline constexpr int kVerifyPerSecondPerSource = 10;
inline constexpr int kVerifySourcesTracked = 1024;
inline constexpr int kVerifyInFlightCap = 64;
// A peer clock this far ahead is treated like a stale one: stamped with ours.
inline constexpr qint64 kDiscoveryFutureSkewSeconds = 300;
// Announcement nonces remembered for the local server, which refuses an
// accept request that reuses one.
inline constexpr qint64 kAnnouncedNonceMemoryMs = 15 * 60 * 1000;
inline constexpr int kAnnouncedNonceCap = 8192;

class DiscoveryService : public QObject {
    Q_OBJECT
public:
    // Builds this device's signed announcement (nonce, signature, current port).
    using AdvertisementBuilder = std::function<QCoro::Task<DiscoveryMessage>(LocalDevice, bool ask)>;
    // Checks a signature over a canonical text (on a worker by default, the
    // identity service's check); may raise on malformed keys.
    using SignatureVerifier =
        std::function<QCoro::Task<bool>(QString identity, QString payload, QString sig)>;
    // Whether a device id and identity key are a favourite's: such a device
    // always gets a place, and no other key takes its entry.
    using TrustedPeerTest = std::function<bool(const QString& id, const QString& identity)>;

    DiscoveryService(std::optional<QString> preferredLocalAddress, AdvertisementBuilder builder,
                     Clock& clock = Clock::system(), Sleeper& sleeper = Sleeper::system(),
                     DiscoveryNetwork& network = DiscoveryNetwork::system(), SignatureVerifier verifier = {},
                     QObject* parent = nullptr);
    ~DiscoveryService() override;

    QCoro::Task<void> start(LocalDevice localDevice);
    QCoro::Task<void> rebindListeners();
    void sendAdvertisementNow();
    void resumeAdvertisingIfExpired();
    void updateLocalDevice(LocalDevice localDevice);
    void setTrustedPeerTest(TrustedPeerTest test) { _isTrusted = std::move(test); }

    QList<DiscoveredDevice> devices() const;
    bool isAdvertising() const { return _advertisingArmed; }

    // True when an accepted announcement of this identity carried this nonce
    // (remembered for a while); the local server refuses such accept requests.
    bool wasAnnounced(const QString& identity, const QString& nonce) const;

    // Test seams: what is bound now.
    int socketCount() const { return int(_sendSockets.size()); }

Q_SIGNALS:
    void changed();
    // Every accepted (verified, not replayed) announcement's nonce, for the
    // local server's refusal of accept requests that reuse one.
    void announcementAccepted(const QString& identity, const QString& nonce);

private:
    struct Membership {
        QString group;
        std::optional<QString> interfaceName;  // none for the wildcard socket
        DiscoverySocket* socket = nullptr;
    };

    QList<DiscoverySocket*> _bind(int generation);
    void _bindOnInterface(const DiscoveryInterface& iface, const QString& address,
                          QList<DiscoverySocket*>& opened);
    void _bindWildcard(QList<DiscoverySocket*>& opened);
    void _listen(DiscoverySocket* socket);
    void _closeSockets();
    void _dropSockets(const QList<DiscoverySocket*>& sockets);
    bool _isListed(DiscoverySocket* socket) const;

    void _startAdvertisingCycle();
    void _scheduleNext();
    void _cancelAdvertisingTimer();
    void _sendAdvertisement(bool ask);
    static QCoro::Task<void> _buildAndSend(QPointer<DiscoveryService> self, LocalDevice device, bool ask);
    static QCoro::Task<void> _advertisingTimer(QPointer<DiscoveryService> self, qint64 ms,
                                               quint64 generation);
    static QCoro::Task<void> _pruneLoop(QPointer<DiscoveryService> self);
    static QCoro::Task<void> _renewalLoop(QPointer<DiscoveryService> self, quint64 generation);
    void _startRenewalTimer();
    void _renewMemberships();
    void _pruneExpired();

    static QCoro::Task<void> _receive(QPointer<DiscoveryService> self, QByteArray data, QString source);
    bool _admitForVerification(const QString& source);
    bool _trusted(const QString& id, const QString& identity) const;
    bool _mayTake(const SignedLanDiscovery& announcement, const QString& source) const;
    bool _makeRoom(bool trusted);
    void _forget(const QString& id);
    void _accept(const DiscoveryMessage& message, SignedLanDiscovery announcement, const QString& source);

    std::optional<QString> _preferredLocalAddress;
    AdvertisementBuilder _builder;
    Clock& _clock;
    Sleeper& _sleeper;
    DiscoveryNetwork& _network;
    SignatureVerifier _verifier;

    std::vector<QString> _order;  // device ids in the order first added
    QHash<QString, DiscoveredDevice> _table;
    QHash<QString, qint64> _heardMs;  // monotonic, per device id in the table
    TrustedPeerTest _isTrusted;
    ReplayCache _replayCache;  // identity:nonce of accepted announcements
    ReplayCache _announced;    // the same keys, for the local server's refusals
    KeyedRateBudget _verifyBudgets{kVerifyBurstPerSource, kVerifyPerSecondPerSource, kVerifySourcesTracked};
    int _verifyInFlight = 0;

    QList<DiscoverySocket*> _receiveSockets;
    QList<DiscoverySocket*> _sendSockets;
    QList<Membership> _memberships;

    bool _advertisingArmed = false;
    quint64 _advertisingTimerGeneration = 0;
    quint64 _renewalGeneration = 0;
    bool _pruneRunning = false;
    qint64 _cycleStartMs = 0;                // monotonic
    std::optional<qint64> _lastAdvertiseMs;  // monotonic
    int _bindGeneration = 0;
    std::optional<LocalDevice> _localDevice;
};

}  // namespace kovra
