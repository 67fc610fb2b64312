#include "flows/cloud_presence.h"

#include "program/app_services.h"
#include "program/app_startup_host.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/cloud_events_service.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

QString durationLogText(qint64 ms) {
    const qint64 hours = ms / 3'600'000;
    const qint64 minutes = ms / 60'000 % 60;
    const qint64 seconds = ms / 1000 % 60;
    const qint64 micros = ms % 1000 * 1000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(micros, 6, 10, QLatin1Char('0'));
}

void CloudPresence::SleeperTimer::start(qint64 ms, std::function<void()> onFire) {
    cancel();
    auto armed = std::make_shared<bool>(true);
    _armed = armed;
    spawn(
        [](Sleeper& sleeper, const QObject* owner, qint64 wait, std::shared_ptr<bool> token,
           std::function<void()> fire) -> QCoro::Task<void> {
            co_await sleeper.sleepWhileAlive(wait, owner);
            // Cleared by a cancel, a new start or the owner's end.
            if (!*token) {
                co_return;
            }
            *token = false;
            fire();
        }(_sleeper, _owner, ms, std::move(armed), std::move(onFire)),
        QStringLiteral("ListScreen: timer"));
}

void CloudPresence::SleeperTimer::cancel() {
    if (_armed) {
        *_armed = false;
        _armed.reset();
    }
}

CloudPresence::CloudPresence(Clock& clock, Sleeper& sleeper, std::function<bool()> isForeground,
                             QObject* parent)
    : QObject(parent),
      _clock(clock),
      _sleeper(sleeper),
      _isForeground(std::move(isForeground)),
      _renewalTimer(sleeper, this),
      _reconnectTimer(sleeper, this) {}

CloudPresence::~CloudPresence() = default;

void CloudPresence::setServices(AppServices* services) {
    _services = services;
}

bool CloudPresence::_foreground() const {
    return !_isForeground || _isForeground();
}

void CloudPresence::_setCloudMode(bool enabled, bool enabling) {
    if (_cloudModeEnabled == enabled && _cloudModeEnabling == enabling) {
        return;
    }
    _cloudModeEnabled = enabled;
    _cloudModeEnabling = enabling;
    Q_EMIT cloudModeChanged();
}

void CloudPresence::onApplicationStateChanged(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            onLifecycleStateChanged(LifecycleState::resumed);
            break;
        case Qt::ApplicationInactive:
            onLifecycleStateChanged(LifecycleState::inactive);
            break;
        case Qt::ApplicationHidden:
            onLifecycleStateChanged(LifecycleState::hidden);
            break;
        case Qt::ApplicationSuspended:
            onLifecycleStateChanged(LifecycleState::paused);
            break;
    }
}

void CloudPresence::onLifecycleStateChanged(LifecycleState state) {
    xPrint(QStringLiteral("didChangeAppLifecycleState: state=") + lifecycleStateName(state));
    if (state != LifecycleState::resumed) {
        return;
    }
    if (_services) {
        spawn(_services->resumeFromBackground(), QStringLiteral("AppServices: resumeFromBackground failed"));
    }
    if (_cloudModeEnabled) {
        spawn(_refreshCloudRegistrationOnResume(), QStringLiteral("ListScreen: resume refresh failed"));
    } else {
        ensureCloudModeEnabled();
    }
}

void CloudPresence::ensureCloudModeEnabled() {
    xPrint(QStringLiteral("_ensureCloudModeEnabled"));
    if (_cloudModeEnabled || _cloudModeEnabling || !_services) {
        return;
    }
    spawn(_enableCloudMode(), QStringLiteral("ListScreen: cloud mode failed"));
}

QCoro::Task<void> CloudPresence::_enableCloudMode() {
    xPrint(QStringLiteral("_enableCloudMode: userInitiated=false persistPreference=false"));
    QPointer<AppServices> services = _services;
    if (!services || _cloudModeEnabled || _cloudModeEnabling) {
        co_return;
    }
    QPointer<CloudPresence> self(this);
    const qint64 startedMs = _clock.monotonicMs();
    _setCloudMode(false, true);
    std::optional<SignedDeviceEnvelope> record;
    std::optional<CloudDeviceRecord> registered;
    QString failure;
    try {
        record = co_await services->buildSignedWanDeviceEnvelope(false);
        if (!self) {
            co_return;
        }
        xPrint(QStringLiteral("ListScreen: cloud mode signed envelope in %1ms")
                   .arg(_clock.monotonicMs() - startedMs));
        if (services) {
            auto registering = services->cloudApi().registerDevice(fixedActor(*record));
            registered = co_await std::move(registering);
            if (!self) {
                co_return;
            }
            xPrint(QStringLiteral("ListScreen: cloud mode registered device in %1ms")
                       .arg(_clock.monotonicMs() - startedMs));
            xPrint(QStringLiteral("ListScreen: cloud device registered as %1, expiresAt=%2")
                       .arg(registered->device.id)
                       .arg(registered->expiresAt));
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) {
        co_return;
    }
    if (!registered) {
        // Failed, or the container went away meanwhile: the next resume tries again.
        if (!failure.isEmpty()) {
            xPrint(QStringLiteral("ListScreen: cloud registration failed: ") + failure);
        }
        _setCloudMode(false, false);
        co_return;
    }
    _armCloudRegistrationRenewal(registered->expiresAt);
    _publishPrekeyInBackground(*record, QStringLiteral("startup registration"));
    _setCloudMode(true, false);
    spawn(_connectCloudEventsInBackground(*record, startedMs), QStringLiteral("ListScreen: events failed"));
}

void CloudPresence::_armCloudRegistrationRenewal(qint64 expiresAtMs) {
    xPrint(QStringLiteral("_armCloudRegistrationRenewal: expiresAt=%1").arg(expiresAtMs));
    _renewalTimer.cancel();
    _registrationExpiresAtMs = expiresAtMs;
    const qint64 delay = registrationRenewalArmDelay(expiresAtMs, _clock.nowMs());
    xPrint(QStringLiteral("ListScreen: cloud registration renewal scheduled in ") + durationLogText(delay));
    _renewalTimer.start(delay, [this] { _startRenewal(QStringLiteral("scheduled renewal")); });
}

void CloudPresence::_startRenewal(const QString& reason) {
    spawn(_renewCloudRegistration(reason), QStringLiteral("ListScreen: renewal failed"));
}

QCoro::Task<void> CloudPresence::_renewCloudRegistration(QString reason) {
    xPrint(QStringLiteral("_renewCloudRegistration: reason=") + reason);
    QPointer<AppServices> services = _services;
    if (!services || !_cloudModeEnabled || _renewing) {
        co_return;
    }
    QPointer<CloudPresence> self(this);
    _renewing = true;
    const qint64 startedMs = _clock.monotonicMs();
    std::optional<SignedDeviceEnvelope> record;
    std::optional<CloudDeviceRecord> registered;
    QString failure;
    try {
        record = co_await services->buildSignedWanDeviceEnvelope(true);
        if (!self) {
            co_return;
        }
        if (services) {
            auto registering = services->cloudApi().registerDevice(fixedActor(*record));
            registered = co_await std::move(registering);
            if (!self) {
                co_return;
            }
            xPrint(QStringLiteral("ListScreen: cloud registration renewed after %1 in %2ms, expiresAt=%3")
                       .arg(reason)
                       .arg(_clock.monotonicMs() - startedMs)
                       .arg(registered->expiresAt));
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) {
        co_return;
    }
    if (!failure.isEmpty()) {
        xPrint(QStringLiteral("ListScreen: cloud registration renewal failed after %1: %2")
                   .arg(reason, failure));
        if (_cloudModeEnabled) {
            _renewalTimer.cancel();
            _renewalTimer.start(kRegistrationRenewalRetryMs,
                                [this] { _startRenewal(QStringLiteral("renewal retry")); });
        }
        _renewing = false;
        co_return;
    }
    if (!registered || !services || !_cloudModeEnabled) {
        _renewing = false;
        co_return;
    }
    _armCloudRegistrationRenewal(registered->expiresAt);
    _publishPrekeyInBackground(*record, QStringLiteral("registration renewal: ") + reason);
    co_await _ensureCloudEventsConnected(QStringLiteral("registration renewal"));
    if (self) {
        _renewing = false;
    }
}

QCoro::Task<void> CloudPresence::_refreshCloudRegistrationOnResume() {
    xPrint(QStringLiteral("ListScreen: _refreshCloudRegistrationOnResume"));
    if (_registrationExpiresAtMs &&
        cloudRegistrationRenewalDelay(*_registrationExpiresAtMs, _clock.nowMs()) > 0) {
        _armCloudRegistrationRenewal(*_registrationExpiresAtMs);
        co_await _ensureCloudEventsConnected(QStringLiteral("app resumed"));
        co_return;
    }
    co_await _renewCloudRegistration(QStringLiteral("app resumed"));
}

void CloudPresence::_publishPrekeyInBackground(const SignedDeviceEnvelope& record, const QString& reason) {
    xPrint(QStringLiteral("ListScreen: _publishPrekeyInBackground: reason=") + reason);
    if (_prekeyPublishing) {
        return;
    }
    _prekeyPublishing = true;
    spawn(_publishPrekey(record, reason), QStringLiteral("ListScreen: prekey failed"));
}

QCoro::Task<void> CloudPresence::_publishPrekey(SignedDeviceEnvelope record, QString reason) {
    QPointer<CloudPresence> self(this);
    co_await _sleeper.sleepWhileAlive(kPresencePrekeyDelayMs, this);
    if (!self) {
        co_return;
    }
    if (QPointer<AppServices> services = _services) {
        try {
            co_await services->publishCurrentPrekey(record);
            xPrint(QStringLiteral("ListScreen: published signed prekey after ") + reason);
        } catch (const std::exception& e) {
            xPrint(QStringLiteral("ListScreen: signed prekey publish failed after %1: %2")
                       .arg(reason, errorText(e)));
        }
    }
    if (self) {
        _prekeyPublishing = false;
    }
}

QCoro::Task<void> CloudPresence::_connectCloudEventsInBackground(SignedDeviceEnvelope record,
                                                                 qint64 startedMs) {
    xPrint(QStringLiteral("_connectCloudEventsInBackground"));
    QPointer<AppServices> services = _services;
    if (!services || !_cloudModeEnabled || _eventsConnecting) {
        co_return;
    }
    if (!_foreground()) {
        xPrint(QStringLiteral("ListScreen: cloud events connect skipped; app is not resumed"));
        co_return;
    }
    QPointer<CloudPresence> self(this);
    _eventsConnecting = true;
    _reconnectTimer.cancel();
    try {
        co_await services->cloudEvents().connect(record);
        if (!self) {
            co_return;
        }
        xPrint(QStringLiteral("ListScreen: cloud events connected in %1ms")
                   .arg(_clock.monotonicMs() - startedMs));
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        xPrint(QStringLiteral("ListScreen: cloud events connection failed: ") + errorText(e));
        _scheduleCloudEventsReconnect(QStringLiteral("connection failed"));
    }
    _eventsConnecting = false;
}

QCoro::Task<void> CloudPresence::_ensureCloudEventsConnected(QString reason) {
    xPrint(QStringLiteral("_ensureCloudEventsConnected: reason=") + reason);
    QPointer<AppServices> services = _services;
    if (!services || !_cloudModeEnabled || services->cloudEvents().isConnected() || _eventsConnecting) {
        co_return;
    }
    if (!_foreground()) {
        xPrint(QStringLiteral("ListScreen: cloud events connect skipped; app is not resumed"));
        co_return;
    }
    QPointer<CloudPresence> self(this);
    _eventsConnecting = true;
    try {
        const SignedDeviceEnvelope record = co_await services->buildSignedWanDeviceEnvelope(true);
        if (!self) {
            co_return;
        }
        // The signing may have outlasted the foreground.
        if (services && _foreground()) {
            co_await services->cloudEvents().connect(record);
            if (!self) {
                co_return;
            }
            xPrint(QStringLiteral("ListScreen: cloud events connected after ") + reason);
        }
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        xPrint(QStringLiteral("ListScreen: cloud events reconnect failed after %1: %2")
                   .arg(reason, errorText(e)));
        _scheduleCloudEventsReconnect(QStringLiteral("reconnect failed"));
    }
    _eventsConnecting = false;
}

void CloudPresence::_scheduleCloudEventsReconnect(const QString& reason) {
    xPrint(QStringLiteral("_scheduleCloudEventsReconnect: reason=") + reason);
    if (!_cloudModeEnabled || !_services || _reconnectTimer.isActive()) {
        return;
    }
    xPrint(QStringLiteral("ListScreen: cloud events reconnect scheduled after %1 in 2s").arg(reason));
    _reconnectTimer.start(kPresenceReconnectDelayMs, [this] {
        spawn(_ensureCloudEventsConnected(QStringLiteral("reconnect timer")),
              QStringLiteral("ListScreen: reconnect failed"));
    });
}

}  // namespace kovra
