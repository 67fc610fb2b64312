#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "models/cloud_events.h"
#include "models/outgoing_file.h"
#include "program/app_services.h"
#include "services/cloud/cloud_transfer_announcements.h"
#include "utilities/async.h"

namespace kovra {

namespace platform {
class PreferencesStore;
}
class Clock;

inline constexpr char kCompletedCloudTransferIdsKey[] = "kovra_completed_cloud_transfer_ids";
inline constexpr int kCompletedCloudTransferIdLimit = 200;
// Announced transfers waiting for a screen (see CloudTransferAnnouncements).
inline constexpr int kMaxQueuedCloudTransferEvents = CloudAnnouncementLimits{}.maxQueued;
inline constexpr qint64 kPrekeyRecheckAfterMissMs = 300'000;
inline constexpr qint64 kPrekeyRecheckAfterHitMs = 21'600'000;  // 6 h

// A group member as the prekey check needs it.
struct PrekeyMember {
    QString deviceId;
    QString identityKey;
};

struct AppStateSeams {
    // Builds the container; empty: AppServices::init with the configured seams.
    std::function<QCoro::Task<std::unique_ptr<AppServices>>()> buildServices;
    platform::PreferencesStore* store = nullptr;  // null: the process-wide preferences
    const Clock* clock = nullptr;                 // null: the system clock
    CloudAnnouncementLimits announcementLimits;
};

// The one place the program shell hands work to whichever screen shows:
// the container, files and a link waiting to be used, incoming cloud
// transfers waiting to be offered, a group refresh request. Producers put
// things in and `changed` fires; screens take them out. Everything except
// the completed transfer ids lives in memory for this run only.
class AppState : public QObject {
    Q_OBJECT
public:
    using Seams = AppStateSeams;

    // Created on first use; its container is dropped when the application
    // is about to quit, before the application object goes.
    static AppState& instance();
    explicit AppState(Seams seams = {}, QObject* parent = nullptr);
    ~AppState() override;

    // The container seams the default build uses (the host's messenger, ...);
    // takes effect for builds started afterwards.
    void configureServices(AppServicesSeams seams);

    // The built container, else the one running build (started now when
    // none runs). A failed build is forgotten, so the next call tries again.
    QCoro::Task<AppServices*> services();
    AppServices* servicesIfBuilt() const { return _services.get(); }
    bool servicesBuildRunning() const { return _servicesBuild && !_servicesBuild->isDone(); }
    void releaseServices();

    std::optional<QList<OutgoingFile>> pendingOutgoingFiles() const { return _pendingOutgoingFiles; }
    void setPendingOutgoingFiles(const QList<OutgoingFile>& files);
    std::optional<QList<OutgoingFile>> takePendingOutgoingFiles();
    void clearPendingOutgoingFiles();

    std::optional<QString> pendingDeepLink() const { return _pendingDeepLink; }
    void setPendingDeepLink(const QString& link);
    std::optional<QString> takePendingDeepLink();

    // A transfer already queued is not queued again; one beyond the bounds
    // (the queue's, its sender's budget) is dropped, and
    // `cloudTransferAnnouncementsDropped` fires.
    void enqueueCloudTransferEvent(const CloudTransferCreatedEvent& event);
    // The oldest `maxCount` queued events (all by default), in queue order.
    QList<CloudTransferCreatedEvent> takePendingCloudTransferEvents(
        int maxCount = kMaxQueuedCloudTransferEvents);

    // After drops: how long until the pending transfers should be heard
    // again from the service (0: now), or none when nothing was dropped.
    std::optional<qint64> cloudTransferLookAgainInMs() const;
    // True, once, when that time has come; the caller then hears them again.
    bool takeCloudTransferLookAgain();

    bool groupRefreshRequested() const { return _groupRefreshRequested; }
    void requestGroupRefresh();
    void consumeGroupRefresh() { _groupRefreshRequested = false; }

    // Received cloud transfers, across runs: the newest 200 ids.
    void markCloudTransferCompleted(const QString& transferId);
    bool hasCompletedCloudTransfer(const QString& transferId) const;

    const QHash<QString, bool>& prekeyAvailability() const { return _prekeyAvailability; }
    // Checks, one device at a time, which members have a prekey that their
    // identity key signed; a device is rechecked after 5 minutes when it had
    // none and after 6 hours when it had one. A call while one runs returns.
    QCoro::Task<void> refreshPrekeyAvailability(QString ownDeviceId, QList<PrekeyMember> members);

Q_SIGNALS:
    void changed();
    void cloudTransferAnnouncementsDropped();

private:
    QCoro::Task<void> _buildServices();
    platform::PreferencesStore& _store() const;
    QStringList _completedIds() const;

    Seams _seams;
    const Clock& _clock;
    AppServicesSeams _servicesSeams;
    std::unique_ptr<AppServices> _services;
    std::shared_ptr<SharedTask<void>> _servicesBuild;
    std::optional<QList<OutgoingFile>> _pendingOutgoingFiles;
    std::optional<QString> _pendingDeepLink;
    CloudTransferAnnouncements _cloudTransferEvents;
    QHash<QString, bool> _prekeyAvailability;
    QHash<QString, qint64> _prekeyCheckedAtMs;
    bool _prekeyRefreshInFlight = false;
    bool _groupRefreshRequested = false;
};

}  // namespace kovra
