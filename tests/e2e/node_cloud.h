#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "models/cloud_events.h"
#include "models/outgoing_file.h"
#include "models/signed_device.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_events_service.h"
#include "services/cloud/cloud_http_client.h"
#include "services/cloud/cloud_transfer_announcements.h"
#include "utilities/async_semaphore.h"

namespace kovra {
class CloudFavoritesService;
class CloudTransferService;
class IdentityService;
}  // namespace kovra

namespace kovra::node {

// What the cloud commands need; owned by whoever wires the node.
struct NodeCloudServices {
    IdentityService& identity;
    CloudApiService& api;
    CloudTransferService& transfers;
    CloudEventsService& events;
    CloudFavoritesService& favorites;
};

// Settings from the node's command line. The real limits are the defaults;
// tests shorten them so that a fault ends within seconds.
struct NodeCloudOptions {
    QUrl endpoint;
    QString endpointIgnored;  // why KOVRA_CLOUD_ENDPOINT was not taken
    CloudHttpLimits limits;
    CloudEventsTimings events;
    int reconnectMs = 2000;  // after a failed or lost events connection
};

// --cloud-endpoint URL (a bare origin, taken as it is: the node only runs
// inside a namespace of a test's own), else KOVRA_CLOUD_ENDPOINT by the
// application's rule; --cloud-idle-ms, --cloud-head-ms, --events-ping-ms,
// --events-reconnect-ms.
NodeCloudOptions nodeCloudOptions(const QStringList& args);

// How an incoming cloud transfer is answered before anyone is asked.
enum class CloudAutoAccept {
    all,         // every transfer
    favourites,  // only a sender whose id and identity key match one favourite
    ask,         // none: each waits for cloud-accept or cloud-decline
};

using LineSink = std::function<void(const QString&)>;

// The node's cloud commands (see kovra_node.cpp for the list). Every event
// is one line through the sink; values that may hold spaces are quoted.
class NodeCloud : public QObject {
public:
    NodeCloud(NodeCloudServices services, QString deviceName, QString receiveDir, LineSink sink,
              int reconnectMs = 2000);
    ~NodeCloud() override;

    // False when the verb is not one of the cloud commands.
    bool command(const QString& verb, const QStringList& args);

    // The signed record for each request; a new one once the last is
    // 55 minutes old, or when asked to refresh.
    ActorProvider actor();

private:
    struct Incoming {
        CloudTransferCreatedEvent event;
        std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
        bool asked = false;
        bool running = false;
        std::optional<QString> senderIdentity;  // taken without asking because of it
    };

    QCoro::Task<SignedDeviceEnvelope> _record(bool forceRefresh);
    QCoro::Task<SignedDeviceEnvelope> _signRecord();
    QCoro::Task<void> _goOnline();
    void _scheduleOnline();
    void _onTransferCreated(const CloudTransferCreatedEvent& event);
    void _armLookAgain();
    QCoro::Task<void> _lookAgain();
    QCoro::Task<void> _decide(QString transferId);
    void _startReceive(const QString& transferId, const QString& how);
    QCoro::Task<void> _runReceive(QString transferId, std::shared_ptr<bool> cancelled,
                                  std::optional<QString> senderIdentity);
    enum class SendKind { device, code, envelope };
    // receiver: a device id, a comma-separated list of them, or empty.
    void _startSend(SendKind kind, const QString& receiver, const QStringList& paths);
    QCoro::Task<void> _runSend(int sendId, SendKind kind, QString receiver, QStringList paths,
                               std::shared_ptr<bool> cancelled);
    QCoro::Task<double> _sendEnvelope(int sendId, QStringList recipientIds, QList<OutgoingFile> files,
                                      std::shared_ptr<bool> cancelled);
    void _startClaim(const QString& code);
    QCoro::Task<void> _runClaim(int claimId, QString code);
    QCoro::Task<void> _decline(QString transferId);
    QCoro::Task<void> _addFavourite(QString id, QString identityKey, QString name);
    QCoro::Task<void> _favouriteLink();
    QCoro::Task<void> _removeFavourite(QString id);

    NodeCloudServices _services;
    QString _deviceName;
    QString _receiveDir;
    LineSink _emit;
    int _reconnectMs;
    CloudAutoAccept _auto = CloudAutoAccept::favourites;

    std::optional<SignedDeviceEnvelope> _cachedRecord;
    qint64 _cachedAtMs = 0;
    bool _wantOnline = false;
    bool _goingOnline = false;
    QTimer _reconnect;

    // Every transfer ever announced and let through, so a replayed
    // announcement never starts a second receive. As in the application,
    // announcements pass a bound first, and the favourite checks they lead
    // to a limit of requests in flight.
    std::map<QString, Incoming> _incoming;
    CloudTransferAnnouncements _announcements;
    QTimer _lookAgainTimer;
    std::shared_ptr<AsyncSemaphore> _senderChecks;
    std::map<int, std::shared_ptr<bool>> _sends;
    int _sendCount = 0;
    int _claimCount = 0;
};

}  // namespace kovra::node
