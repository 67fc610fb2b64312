#include "program/app_state.h"

#include <QCoreApplication>
#include <QPointer>

#include "models/signed_prekey.h"
#include "preferences/preferences_store.h"
#include "services/cloud/cloud_api_service.h"
#include "services/device/preferences.h"
#include "utilities/clock.h"
#include "utilities/logging.h"

namespace kovra {

AppState& AppState::instance() {
    static AppState* state = [] {
        auto* created = new AppState();
        if (auto* app = QCoreApplication::instance()) {
            // Services hold sockets and QObjects that must not outlive the
            // application object.
            QObject::connect(app, &QCoreApplication::aboutToQuit, created, &AppState::releaseServices);
            created->setParent(app);
        }
        return created;
    }();
    return *state;
}

AppState::AppState(Seams seams, QObject* parent)
    : QObject(parent),
      _seams(std::move(seams)),
      _clock(_seams.clock ? *_seams.clock : Clock::system()),
      _cloudTransferEvents(_seams.announcementLimits) {}

AppState::~AppState() = default;

void AppState::configureServices(AppServicesSeams seams) {
    _servicesSeams = std::move(seams);
}

void AppState::releaseServices() {
    _services.reset();
}

QCoro::Task<AppServices*> AppState::services() {
    if (_services) {
        co_return _services.get();
    }
    if (!_servicesBuild || _servicesBuild->isDone()) {
        _servicesBuild = std::make_shared<SharedTask<void>>(_buildServices());
    }
    auto pending = _servicesBuild;
    co_await pending->get();
    co_return _services.get();
}

QCoro::Task<void> AppState::_buildServices() {
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    std::unique_ptr<AppServices> built;
    if (_seams.buildServices) {
        built = co_await _seams.buildServices();
    } else {
        built = co_await AppServices::init(_servicesSeams);
    }
    _services = std::move(built);
    // Whoever waits for the container elsewhere (the start-up coordinator) learns of it.
    Q_EMIT changed();
}

void AppState::setPendingOutgoingFiles(const QList<OutgoingFile>& files) {
    if (files.isEmpty()) {
        return;
    }
    _pendingOutgoingFiles = files;
    Q_EMIT changed();
}

std::optional<QList<OutgoingFile>> AppState::takePendingOutgoingFiles() {
    std::optional<QList<OutgoingFile>> files = std::move(_pendingOutgoingFiles);
    _pendingOutgoingFiles.reset();
    if (files) {
        Q_EMIT changed();
    }
    return files;
}

void AppState::clearPendingOutgoingFiles() {
    if (_pendingOutgoingFiles) {
        _pendingOutgoingFiles.reset();
        Q_EMIT changed();
    }
}

void AppState::setPendingDeepLink(const QString& link) {
    if (link.trimmed().isEmpty()) {
        return;
    }
    _pendingDeepLink = link;
    Q_EMIT changed();
}

std::optional<QString> AppState::takePendingDeepLink() {
    std::optional<QString> link = std::move(_pendingDeepLink);
    _pendingDeepLink.reset();
    if (link) {
        Q_EMIT changed();
    }
    return link;
}

void AppState::enqueueCloudTransferEvent(const CloudTransferCreatedEvent& event) {
    const bool droppedBefore = _cloudTransferEvents.hasDropped();
    switch (_cloudTransferEvents.offer(event, _clock.monotonicMs())) {
        case CloudTransferAnnouncements::Offer::queued:
            Q_EMIT changed();
            break;
        case CloudTransferAnnouncements::Offer::coalesced:
            break;
        case CloudTransferAnnouncements::Offer::dropped:
            if (!droppedBefore) {
                xPrint(QStringLiteral("AppState: too many cloud transfer announcements; dropping from %1 on "
                                      "until the pending transfers are heard again")
                           .arg(event.transferId));
            }
            Q_EMIT cloudTransferAnnouncementsDropped();
            break;
    }
}

QList<CloudTransferCreatedEvent> AppState::takePendingCloudTransferEvents(int maxCount) {
    QList<CloudTransferCreatedEvent> events = _cloudTransferEvents.take(maxCount);
    if (!events.isEmpty()) {
        Q_EMIT changed();
    }
    return events;
}

std::optional<qint64> AppState::cloudTransferLookAgainInMs() const {
    return _cloudTransferEvents.lookAgainInMs(_clock.monotonicMs());
}

bool AppState::takeCloudTransferLookAgain() {
    const qint64 now = _clock.monotonicMs();
    if (!_cloudTransferEvents.lookAgainDue(now)) {
        return false;
    }
    _cloudTransferEvents.lookedAgain(now);
    return true;
}

void AppState::requestGroupRefresh() {
    _groupRefreshRequested = true;
    Q_EMIT changed();
}

platform::PreferencesStore& AppState::_store() const {
    return _seams.store ? *_seams.store : preferences();
}

QStringList AppState::_completedIds() const {
    return _store().getStringList(QString::fromLatin1(kCompletedCloudTransferIdsKey)).value_or(QStringList());
}

void AppState::markCloudTransferCompleted(const QString& transferId) {
    QStringList ids = _completedIds();
    if (ids.contains(transferId)) {
        return;
    }
    ids.append(transferId);
    if (ids.size() > kCompletedCloudTransferIdLimit) {
        ids = ids.mid(ids.size() - kCompletedCloudTransferIdLimit);
    }
    _store().setStringList(QString::fromLatin1(kCompletedCloudTransferIdsKey), ids);
}

bool AppState::hasCompletedCloudTransfer(const QString& transferId) const {
    return _completedIds().contains(transferId);
}

QCoro::Task<void> AppState::refreshPrekeyAvailability(QString ownDeviceId, QList<PrekeyMember> members) {
    if (_prekeyRefreshInFlight) {
        co_return;
    }
    const qint64 now = _clock.nowMs();
    QList<PrekeyMember> candidates;
    for (const PrekeyMember& member : members) {
        if (member.deviceId.isEmpty() || member.deviceId == ownDeviceId || member.identityKey.isEmpty()) {
            continue;
        }
        if (const auto checked = _prekeyCheckedAtMs.constFind(member.deviceId);
            checked != _prekeyCheckedAtMs.cend()) {
            const qint64 period = _prekeyAvailability.value(member.deviceId, false)
                                      ? kPrekeyRecheckAfterHitMs
                                      : kPrekeyRecheckAfterMissMs;
            if (now - *checked < period) {
                continue;
            }
        }
        bool replaced = false;
        for (PrekeyMember& candidate : candidates) {
            if (candidate.deviceId == member.deviceId) {
                candidate = member;
                replaced = true;
            }
        }
        if (!replaced) {
            candidates.append(member);
        }
    }
    if (candidates.isEmpty()) {
        co_return;
    }
    _prekeyRefreshInFlight = true;
    QPointer<AppState> alive(this);
    AppServices* services = nullptr;
    try {
        services = co_await this->services();
    } catch (...) {
        if (alive) {
            _prekeyRefreshInFlight = false;
        }
        throw;
    }
    QHash<QString, bool> results;
    for (const PrekeyMember& candidate : candidates) {
        bool usable = false;
        try {
            const SignedPrekey prekey = co_await services->cloudApi().getDevicePrekey(candidate.deviceId);
            usable = co_await prekey.verify(candidate.identityKey);
        } catch (const std::exception&) {
            usable = false;
        }
        if (!alive) {
            co_return;
        }
        results.insert(candidate.deviceId, usable);
        _prekeyCheckedAtMs.insert(candidate.deviceId, now);
    }
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        _prekeyAvailability.insert(it.key(), it.value());
    }
    Q_EMIT changed();
    _prekeyRefreshInFlight = false;
}

}  // namespace kovra
