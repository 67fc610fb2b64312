#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "models/signed_device.h"
#include "program/app_lifecycle.h"
#include "utilities/clock.h"

namespace kovra {

class AppServices;

inline constexpr qint64 kPresencePrekeyDelayMs = 2000;
inline constexpr qint64 kPresenceReconnectDelayMs = 2000;

// A wait as the log writes it: hours, then minutes, seconds and six decimals
// ("0:55:00.000000").
QString durationLogText(qint64 ms);

// The Devices screen's own hold on the cloud while it exists: it registers
// this device once (cloud mode), renews the registration before it ends,
// publishes the prekey after each registration and keeps the events
// connection open, next to the start-up coordinator's own schedule. Every
// wait runs on the Sleeper and ends with this object, without calling back.
//
// The events connection is opened only in the foreground; a connection that
// drops is not watched here, it is checked again on the next renewal and on
// every resume.
class CloudPresence : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool cloudModeEnabled READ cloudModeEnabled NOTIFY cloudModeChanged)
    Q_PROPERTY(bool cloudModeEnabling READ cloudModeEnabling NOTIFY cloudModeChanged)

public:
    // `isForeground`: whether an events connection may be opened now (the
    // start-up coordinator's test); empty: always.
    CloudPresence(Clock& clock, Sleeper& sleeper, std::function<bool()> isForeground,
                  QObject* parent = nullptr);
    ~CloudPresence() override;

    // The loaded container, or null while there is none.
    void setServices(AppServices* services);
    AppServices* services() const { return _services; }

    // Registers the device unless cloud mode is on or being turned on, or
    // the services are not loaded.
    void ensureCloudModeEnabled();
    // On a resume: the container's own return, then a renewal when one is
    // due (or cloud mode is still off); other states change nothing.
    void onLifecycleStateChanged(LifecycleState state);
    void onApplicationStateChanged(Qt::ApplicationState state);

    bool cloudModeEnabled() const { return _cloudModeEnabled; }
    bool cloudModeEnabling() const { return _cloudModeEnabling; }
    bool renewing() const { return _renewing; }
    bool eventsConnecting() const { return _eventsConnecting; }
    bool prekeyPublishing() const { return _prekeyPublishing; }
    std::optional<qint64> registrationExpiresAtMs() const { return _registrationExpiresAtMs; }
    bool renewalPending() const { return _renewalTimer.isActive(); }
    bool reconnectPending() const { return _reconnectTimer.isActive(); }

Q_SIGNALS:
    void cloudModeChanged();

private:
    // One pending call on the Sleeper. Starting again or cancelling drops
    // the earlier wait: it still sleeps out its time, then ends silently.
    class SleeperTimer {
    public:
        // Ends its sleep when `owner` goes.
        SleeperTimer(Sleeper& sleeper, const QObject* owner) : _sleeper(sleeper), _owner(owner) {}
        ~SleeperTimer() { cancel(); }
        SleeperTimer(const SleeperTimer&) = delete;
        SleeperTimer& operator=(const SleeperTimer&) = delete;

        void start(qint64 ms, std::function<void()> onFire);
        void cancel();
        bool isActive() const { return _armed && *_armed; }

    private:
        Sleeper& _sleeper;
        const QObject* _owner;
        std::shared_ptr<bool> _armed;
    };

    void _setCloudMode(bool enabled, bool enabling);
    bool _foreground() const;
    QCoro::Task<void> _enableCloudMode();
    void _armCloudRegistrationRenewal(qint64 expiresAtMs);
    QCoro::Task<void> _renewCloudRegistration(QString reason);
    QCoro::Task<void> _refreshCloudRegistrationOnResume();
    void _publishPrekeyInBackground(const SignedDeviceEnvelope& record, const QString& reason);
    QCoro::Task<void> _publishPrekey(SignedDeviceEnvelope record, QString reason);
    QCoro::Task<void> _connectCloudEventsInBackground(SignedDeviceEnvelope record, qint64 startedMs);
    QCoro::Task<void> _ensureCloudEventsConnected(QString reason);
    void _scheduleCloudEventsReconnect(const QString& reason);
    void _startRenewal(const QString& reason);

    Clock& _clock;
    Sleeper& _sleeper;
    std::function<bool()> _isForeground;
    QPointer<AppServices> _services;
    bool _cloudModeEnabled = false;
    bool _cloudModeEnabling = false;
    bool _renewing = false;
    bool _eventsConnecting = false;
    bool _prekeyPublishing = false;
    std::optional<qint64> _registrationExpiresAtMs;
    SleeperTimer _renewalTimer;
    SleeperTimer _reconnectTimer;
};

}  // namespace kovra
