#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <memory>
#include <optional>

#include "flows/screen_port.h"
#include "l10n/app_localizations_object.h"
#include "models/group_destination.h"
#include "models/outgoing_file.h"
#include "program/app_lifecycle.h"
#include "screens/route_controllers.h"
#include "services/groups/group_invite_service.h"
#include "utilities/async.h"
#include "widgets/device_list_model.h"
#include "widgets/refresh_pull_panel.h"
#include "widgets/rows_model.h"
#include "widgets/this_device_tile.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class GroupDestinationStore;
class GroupDialogHost;
class GroupDialogs;
class GroupSync;
class HomeLinks;
class ImportProgressController;

// One floating button of the Home screen.
struct HomeFab {
    QString id;  // "receiveCode", "photos", "files", "sendByCode" or "filesSelected"
    QString icon;
    QString label;
    bool pressable = true;
    bool operator==(const HomeFab&) const = default;
};
// Unlike the Devices screen's, the files-selected button clears the files.
QList<HomeFab> homeFabs(const AppLocalizations& strings, bool servicesLoaded, int pendingCount);

// "Tap a device or group to send …" for the files waiting for a target.
QString homeBannerText(const QList<OutgoingFile>& files, const AppLocalizations& strings);

// The controller of "/" and "/home": this device, the devices files can go
// to, the pending invitations and the stored groups, and the sends a tap, a
// drop or a floating button starts. It runs the
// program's foreground start-up once its container is built, and is the
// flows' screen of kind home while it shows.
class HomeScreen : public QObject, public ScreenPortOwner {
    Q_OBJECT
    // Its page is the view file of the same name.
    QML_NAMED_ELEMENT(HomeScreenController)
    QML_UNCREATABLE("made by the route")
    Q_PROPERTY(QObject* services READ servicesObject NOTIFY servicesChanged)
    Q_PROPERTY(bool servicesLoaded READ servicesLoaded NOTIFY servicesChanged)
    Q_PROPERTY(kovra::DeviceListModel* deviceList READ deviceList NOTIFY servicesChanged)
    Q_PROPERTY(kovra::ThisDeviceTileModel* thisDevice READ thisDevice NOTIFY servicesChanged)
    Q_PROPERTY(QVariantList fabs READ fabs NOTIFY pendingChanged)
    Q_PROPERTY(int pendingCount READ pendingCount NOTIFY pendingChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY pendingChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
    Q_PROPERTY(bool pullPanelHidden READ pullPanelHidden NOTIFY pullPanelHiddenChanged)
    Q_PROPERTY(kovra::PullRefreshRunner* pullRunner READ pullRunner CONSTANT)
    Q_PROPERTY(kovra::RowsModel* groupList READ groupList CONSTANT)
    Q_PROPERTY(kovra::RowsModel* inviteList READ inviteList CONSTANT)

public:
    // Seams of a test: the group store (none: the process's preferences) and
    // the group dialogs (none: the root view's).
    struct Seams {
        GroupDestinationStore* store = nullptr;
        GroupDialogs* dialogs = nullptr;
    };

    // `initialFiles`: what the program was started with (already checked).
    explicit HomeScreen(const RouteContext& context, QList<OutgoingFile> initialFiles = {});
    HomeScreen(const RouteContext& context, QList<OutgoingFile> initialFiles, Seams seams,
               QObject* parent = nullptr);
    ~HomeScreen() override;

    ScreenRef screenPort() const override { return _port; }

    QObject* servicesObject() const;
    bool servicesLoaded() const { return _services != nullptr; }
    DeviceListModel* deviceList() const { return _deviceList.get(); }
    ThisDeviceTileModel* thisDevice() const { return _thisDevice.get(); }
    QVariantList fabs() const;
    int pendingCount() const;
    QString bannerText() const;
    bool importing() const;
    bool pullPanelHidden() const { return _pullPanelHidden; }
    PullRefreshRunner* pullRunner() const { return _pullRunner.get(); }
    RowsModel* groupList() const { return _groupList.get(); }
    RowsModel* inviteList() const { return _inviteList.get(); }
    const QList<GroupDestination>& groupsShown() const { return _groups; }
    const QList<GroupInvite>& invitesShown() const { return _invites; }
    bool groupsLoaded() const { return _groupsLoaded; }

    // The screen's own files when it has some, else those the program was
    // handed (shown, not taken).
    std::optional<QList<OutgoingFile>> currentPendingFiles() const;
    std::optional<QList<OutgoingFile>> ownPendingFiles() const { return _pendingFiles; }
    void setPendingFiles(std::optional<QList<OutgoingFile>> files);
    bool foregroundStartupDone() const { return _foregroundStartupDone; }

    Q_INVOKABLE void pressFab(const QString& id);
    // Enter or a click on a tile: with pending files the tap, without the
    // picker, whose files go to that tile.
    Q_INVOKABLE void activateTile(const QString& kind, const QString& deviceId);
    Q_INVOKABLE void dropOnTile(const QString& kind, const QString& deviceId, const QVariant& urls);
    Q_INVOKABLE void pressStar(const QString& kind, const QString& deviceId);
    // Both the screen's own files and those the program was handed.
    Q_INVOKABLE void clearPendingFiles();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void setDrawerOpen(bool open);
    Q_INVOKABLE void newGroup();
    Q_INVOKABLE void acceptInvite(const QString& messageId);
    Q_INVOKABLE void declineInvite(const QString& messageId);
    // Enter or a click on a group: with pending files the send, else its
    // detail route.
    Q_INVOKABLE void activateGroup(const QString& groupId);
    Q_INVOKABLE void dropOnGroup(const QString& groupId, const QVariant& urls);
    // The help button: how local and cloud sends are chosen.
    Q_INVOKABLE void showCloudHelpDialog();

    // The duties, awaited by tests.
    QCoro::Task<void> loadGroups();
    QCoro::Task<void> showNewGroupDialog();
    QCoro::Task<void> loadPendingInvites();
    QCoro::Task<void> acceptInviteNow(GroupInvite invite);
    QCoro::Task<void> declineInviteNow(GroupInvite invite);
    QCoro::Task<void> refreshGroupMembership();
    QCoro::Task<void> openGroup(QString groupId);

Q_SIGNALS:
    void servicesChanged();
    void pendingChanged();
    void importingChanged();
    void pullPanelHiddenChanged();
    void groupsChanged();

private:
    class Port;

    static QCoro::Task<void> _loadServices(QPointer<HomeScreen> self);
    void _runForegroundServiceStartup();
    bool _isResumed() const;
    QCoro::Task<void> _settle(int generation);
    void _onAppStateChanged();
    void _onLifecycle(LifecycleState state);
    void _pendingFilesChanged();
    void _tap(const QString& kind, const QString& deviceId);
    QCoro::Task<void> _pickForTile(QString kind, QString deviceId);
    Sleeper& _sleeper() const;
    const Clock& _clock() const;
    static QCoro::Task<void> _readGroups(QPointer<HomeScreen> self);
    void _setGroups(QList<GroupDestination> groups);
    void _setInvites(QList<GroupInvite> invites);
    void _rebuildGroupRows();
    std::optional<GroupDestination> _group(const QString& groupId) const;

    RouteContext _context;
    std::shared_ptr<ScreenPort> _port;
    Port* _ownPort = nullptr;
    QPointer<AppServices> _services;
    bool _loadingServices = false;
    bool _foregroundStartupDone = false;
    int _settleGeneration = 0;
    bool _pullPanelHidden = false;
    std::optional<QList<OutgoingFile>> _pendingFiles;
    std::unique_ptr<ImportProgressController> _importProgress;
    std::unique_ptr<DeviceListSource> _listSource;
    std::unique_ptr<DeviceListModel> _deviceList;
    std::unique_ptr<ThisDeviceTileModel> _thisDevice;
    std::unique_ptr<PullRefreshRunner> _pullRunner;
    std::unique_ptr<GroupDestinationStore> _ownStore;
    GroupDestinationStore* _store = nullptr;
    std::unique_ptr<GroupDialogHost> _ownDialogs;
    GroupDialogs* _dialogs = nullptr;
    std::unique_ptr<GroupSync> _sync;
    QList<GroupDestination> _groups;
    QList<GroupInvite> _invites;
    // Nothing is saved before the stored groups were read once.
    bool _groupsLoaded = false;
    std::shared_ptr<SharedTask<void>> _groupsLoad;
    std::unique_ptr<RowsModel> _groupList;
    std::unique_ptr<RowsModel> _inviteList;

    // Links: taken while Home's route is on the stack, acted on once the
    // services are loaded.
    std::unique_ptr<HomeLinks> _links;
};

}  // namespace kovra
