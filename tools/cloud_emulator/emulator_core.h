#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

#include "cloud_emulator/chunk_store.h"
#include "cloud_emulator/cloud_emulator.h"
#include "cloud_emulator/emulator_state.h"
#include "cloud_emulator/exchange.h"
#include "cloud_emulator/fault_rules.h"
#include "cloud_emulator/request_log.h"
#include "utilities/http/http_server.h"

class QTimer;

namespace kovra::emu {

class EventHub;

inline constexpr int kMaxTransferFiles = 1000;
inline constexpr int kMaxFileIdLength = 64;
inline constexpr int kMaxFileNameLength = 1024;
inline constexpr qint64 kMaxChunkSize = 8 * 1024 * 1024;
inline constexpr qint64 kChunkOverhead = 28;  // nonce and tag around every sealed chunk
inline constexpr qint64 kMaxTransferBytes = 64LL * 1024 * 1024 * 1024;
inline constexpr int kMaxFailedClaims = 10;
inline constexpr qint64 kFailedClaimWindowMs = 60'000;
inline constexpr qint64 kMaxMailboxLifetimeMs = 31LL * 24 * kHourMs;
inline constexpr int kMaxMailboxCiphertext = 64 * 1024;
inline constexpr int kMaxMailboxMessages = 500;
inline constexpr int kMaxCheckpointMembers = 256;
inline constexpr int kMaxGroupMessageLength = 4000;

// Everything behind CloudEmulator, on the stand-in's own thread: the routes
// and the state they serve. Its control API is CloudEmulator's, whose
// members reach in here; the control routes call back through it.
class EmulatorCore : public QObject {
public:
    EmulatorCore(CloudEmulator& facade, CloudEmulatorOptions options);
    ~EmulatorCore() override;

private:
    friend class CloudEmulator;

    using Handler = QCoro::Task<Reply> (EmulatorCore::*)(Exchange&);
    struct Route {
        QByteArray method;
        QStringList pattern;  // "{name}" matches any segment
        QString name;
        Handler handler;
    };
    enum class Family { transfers, envelopes };

    // emulator_core.cpp: serving, routing, expiry and snapshots
    void addRoute(const char* method, const char* pattern, Handler handler);
    bool listen();
    void shutDown();
    QCoro::Task<void> serve(http::HttpRequest& request, http::HttpResponseWriter& response);
    QCoro::Task<Reply> answer(Exchange& exchange);
    QCoro::Task<Reply> dispatch(Exchange& exchange);
    QCoro::Task<void> upgrade(Exchange& exchange, const QString& deviceId, const QString& nonce);
    // The frames a flood rule left for the device's next socket.
    QStringList takeFlood(const QString& deviceId);
    qint64 now() const;
    void sweep();
    EmulatorDevice snapshot(const DeviceEntry& device) const;
    EmulatorTransfer snapshot(const TransferEntry& transfer) const;

    // actor_check.cpp
    // `acting`: the record is a request's credential, not one being registered.
    DeviceEntry& admit(const SignedDeviceEnvelope& record, int mismatchStatus, bool acting);
    SignedDeviceEnvelope actor(Exchange& exchange);
    SignedDeviceEnvelope actorFor(Exchange& exchange, const QString& pathDeviceId);
    SignedDeviceEnvelope sender(const Json& body);
    void extendRegistration(const QString& deviceId, const QString& nonce);

    // device_routes.cpp
    QCoro::Task<Reply> registerDevice(Exchange& exchange);
    QCoro::Task<Reply> getDevice(Exchange& exchange);
    QCoro::Task<Reply> publishPrekey(Exchange& exchange);
    QCoro::Task<Reply> getPrekey(Exchange& exchange);
    QCoro::Task<Reply> listMailbox(Exchange& exchange);
    QCoro::Task<Reply> deleteMailboxMessage(Exchange& exchange);
    QCoro::Task<Reply> postMailboxMessage(Exchange& exchange);
    QCoro::Task<Reply> openEvents(Exchange& exchange);
    Json deviceRecordJson(const DeviceEntry& device) const;
    void pruneMailbox(DeviceEntry& device) const;

    // transfer_routes.cpp: device transfers and what all kinds share
    QCoro::Task<Reply> createTransfer(Exchange& exchange);
    QCoro::Task<Reply> getTransfer(Exchange& exchange);
    QCoro::Task<Reply> putChunk(Exchange& exchange);
    QCoro::Task<Reply> getChunk(Exchange& exchange);
    QCoro::Task<Reply> completeTransfer(Exchange& exchange);
    QCoro::Task<Reply> cancelTransfer(Exchange& exchange);
    QList<CloudTransferFile> readFiles(const Json& body) const;
    void requireMode(const Json& body) const;
    TransferEntry& newTransfer(TransferKind kind, const SignedDeviceEnvelope& sender,
                               QList<CloudTransferFile> files, qint64 lifetimeMs);
    TransferEntry& transferFor(const QString& transferId, const QString& actorId, Family family);
    QCoro::Task<Reply> getState(Exchange& exchange, Family family);
    QCoro::Task<Reply> storeChunk(Exchange& exchange, Family family);
    QCoro::Task<Reply> loadChunk(Exchange& exchange, Family family);
    QCoro::Task<Reply> complete(Exchange& exchange, Family family);
    Json stateJson(const TransferEntry& transfer) const;
    Json createdEvent(const TransferEntry& transfer) const;
    QStringList pendingEvents(const QString& deviceId) const;
    void freeChunks(TransferEntry& transfer);
    void pushEvent(const QString& deviceId, const Json& event);

    // code_routes.cpp
    QCoro::Task<Reply> createCode(Exchange& exchange);
    QCoro::Task<Reply> claimCode(Exchange& exchange);
    QString newCode() const;
    bool isLiveCode(const QString& code) const;
    void noteFailedClaim(DeviceEntry& claimer);

    // envelope_routes.cpp
    QCoro::Task<Reply> createEnvelope(Exchange& exchange);
    QCoro::Task<Reply> getEnvelope(Exchange& exchange);
    QCoro::Task<Reply> putEnvelopeChunk(Exchange& exchange);
    QCoro::Task<Reply> getEnvelopeChunk(Exchange& exchange);
    QCoro::Task<Reply> completeEnvelope(Exchange& exchange);

    // group_routes.cpp
    QCoro::Task<Reply> getCheckpoint(Exchange& exchange);
    QCoro::Task<Reply> putCheckpoint(Exchange& exchange);
    QCoro::Task<Reply> deleteCheckpoint(Exchange& exchange);
    QCoro::Task<Reply> sendGroupMessage(Exchange& exchange);
    QCoro::Task<Reply> notifyMembership(Exchange& exchange);
    void pushMailboxWakeup(const QStringList& deviceIds, const QString& messageType, const QString& title,
                           const QString& body);

    // lie_rules.cpp: a request served from other data, an answer rewritten
    void misdirect(Exchange& exchange) const;
    void rewrite(const Exchange& exchange, Reply& reply) const;

    // control_routes.cpp: the control API over HTTP, through the facade
    QCoro::Task<void> serveControl(http::HttpRequest& request, http::HttpResponseWriter& response);
    QCoro::Task<Reply> control(Exchange& exchange);

    CloudEmulator& _facade;
    CloudEmulatorOptions _options;
    QString _error;
    std::shared_ptr<EmulatorLife> _life = std::make_shared<EmulatorLife>();
    std::unique_ptr<http::HttpServer> _http;
    EventHub* _hub = nullptr;
    QTimer* _sweep = nullptr;
    std::unique_ptr<ChunkStore> _store;
    QList<Route> _routes;
    FaultRules _faults;
    RequestLog _log;
    EmulatorLifetimes _lifetimes;
    bool _strictActor = false;
    PingAnswer _pongs = PingAnswer::all;
    int _socketIdleMs = 0;
    int _latencyMs = 0;
    std::map<QString, DeviceEntry> _devices;
    std::map<QString, TransferEntry> _transfers;
    std::map<QString, QString> _codes;  // code -> transfer id
    std::map<QString, GroupEntry> _groups;
    // The key a lying service puts where a device's key belongs.
    const QString _serviceKey;
    std::map<QString, QStringList> _floods;  // device id -> frames for its next socket
};

// Keeps a record's window, forgetting the oldest beyond a bound.
void keepRecord(DeviceEntry& device, const QString& nonce, DeviceEntry::RecordWindow window);

// Whether a path segment keeps to [A-Za-z0-9._~:-] and is neither "." nor "..".
bool isValidSegment(const QString& segment);

// Whether path segments fit a route's pattern, where "{name}" stands for any
// one segment.
bool matchesPattern(const QStringList& pattern, const QStringList& segments);

}  // namespace kovra::emu
