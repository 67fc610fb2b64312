#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include "models/cloud_events.h"
#include "models/signed_device.h"

namespace kovra {

class CloudApiService;

inline constexpr int kCloudEventsPingIntervalMs = 30'000;
inline constexpr int kCloudEventsHandshakeTimeoutMs = 10'000;
inline constexpr int kCloudEventsCloseWaitMs = 2'000;
// With no frame at all for this many ping periods the link is dead: a text
// "pong" counts, and so does the protocol's pong to the control ping that
// goes with every text ping, which every server answers.
inline constexpr int kCloudEventsSilentPingPeriods = 2;
// Events are small JSON objects; anything larger closes the socket (1009).
inline constexpr quint64 kCloudEventsMaxMessageBytes = 64 * 1024;

// The real intervals are the constants above; tests shorten them.
struct CloudEventsTimings {
    int pingIntervalMs = kCloudEventsPingIntervalMs;
    // From the start of connecting to the upgrade answer.
    int handshakeTimeoutMs = kCloudEventsHandshakeTimeoutMs;
    int closeWaitMs = kCloudEventsCloseWaitMs;
    quint64 maxMessageBytes = kCloudEventsMaxMessageBytes;
};

// The one websocket on which the cloud pushes this device's events. It never
// reconnects by itself: a drop it did not ask for is published on
// `disconnected` and the callers reconnect on their own schedules.
//
// Runs on the UI thread. Its `connect` and `disconnect` hide QObject's
// members of the same names; signal connections go through QObject::connect.
class CloudEventsService : public QObject {
    Q_OBJECT
public:
    explicit CloudEventsService(const CloudApiService& api, CloudEventsTimings timings = {},
                                QObject* parent = nullptr);
    ~CloudEventsService() override;

    // Replaces any open connection with a new one for the envelope's device.
    // A failed or refused handshake, or one not done within the handshake
    // limit, is raised and leaves no socket. When a later `connect` or a
    // `disconnect` starts before this handshake ends, its socket is closed
    // and the call returns without one.
    QCoro::Task<void> connect(SignedDeviceEnvelope envelope);
    // Closes the connection at the caller's request: no `disconnected` follows.
    QCoro::Task<void> disconnect();

    // From a successful handshake until the socket closes, fails or
    // `disconnect` runs.
    bool isConnected() const { return _socket != nullptr; }

Q_SIGNALS:
    void transferCreated(const kovra::CloudTransferCreatedEvent& event);
    void mailboxWakeup(const kovra::MailboxWakeupEvent& event);
    void disconnected();

private:
    void _install(QWebSocket* socket);
    void _drop();
    void _onDone(QWebSocket* socket);
    void _onError(QWebSocket* socket);
    void _onSilent();
    void _handleMessage(QWebSocket* socket, const QString& text);
    void _sendPing();

    const CloudApiService& _api;
    CloudEventsTimings _timings;
    QPointer<QWebSocket> _socket;
    QTimer _pingTimer;
    QTimer _silenceTimer;
    bool _closeRequested = false;
    // Counts connects and disconnects; a handshake started under an older
    // value has been overtaken and must not become current.
    quint64 _generation = 0;
};

}  // namespace kovra
