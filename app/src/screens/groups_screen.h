#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "flows/group_membership_ops.h"
#include "flows/screen_port.h"
#include "models/group_destination.h"
#include "screens/route_controllers.h"
#include "services/groups/group_invite_service.h"
#include "utilities/async.h"
#include "widgets/group_presentation.h"
#include "widgets/refresh_pull_panel.h"
#include "widgets/rows_model.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class GroupDestinationStore;
class GroupDialogHost;
class GroupSync;
class ImportProgressController;

// What the body of the Groups screen shows.
enum class GroupsBody { loading, failed, empty, list, detail };
GroupsBody groupsBodyState(bool loaded, bool loadFailed, bool hasSelectedGroup, int groupCount, int inviteCount);

// One floating button of the Groups screen.
struct GroupsFab {
    QString id;  // "newGroup", "addDevice", "photos" or "files"
    QString icon;
    QString label;
    bool pressable = true;
    bool operator==(const GroupsFab&) const = default;
};
// `localOwner`: the services are loaded and this device owns the selected
// group. While a send to a group runs every button shows without an action.
QList<GroupsFab> groupsFabs(const AppLocalizations& strings, bool groupSelected, bool localOwner, bool sending);

// One action chip of the detail panel, in panel order.
struct GroupDetailChip {
    QString id;  // "settings", "message", "leave" or "delete"
    QString icon;
    QString label;
    bool danger = false;
    bool operator==(const GroupDetailChip&) const = default;
};
QList<GroupDetailChip> groupDetailChips(const AppLocalizations& strings, bool canManage, bool canLeave);

// The rows the views show, one map per row with the roles of their models.
QVariantMap groupTileRow(const GroupDestination& group, const AppLocalizations& strings);
QVariantMap inviteTileRow(const GroupInvite& invite);
QList<QVariantMap> memberRows(const GroupDestination& group, const MemberContext& context,
                              const AppLocalizations& strings);

// The controller of "/groups" and "/groups/detail" (argument: the id of the
// group to open): the stored groups and pending invitations, one group's
// members, and every group operation started from them. It is the flows'
// screen of kind groups while it shows.
class GroupsScreen : public QObject, private GroupOpsHost, public ScreenPortOwner {
    Q_OBJECT
    // Its page is the view file of the same name.
    QML_NAMED_ELEMENT(GroupsScreenController)
    QML_UNCREATABLE("made by the route")
    Q_PROPERTY(int body READ body NOTIFY bodyChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY bodyChanged)
    Q_PROPERTY(QObject* services READ servicesObject NOTIFY servicesChanged)
    Q_PROPERTY(bool groupSelected READ groupSelected NOTIFY bodyChanged)
    // The back arrow in place of the menu: a group is asked for, or this
    // page was opened for one from the screen below (even when it is gone).
    Q_PROPERTY(bool backOffered READ backOffered NOTIFY bodyChanged)
    Q_PROPERTY(kovra::RowsModel* groupList READ groupList CONSTANT)
    Q_PROPERTY(kovra::RowsModel* inviteList READ inviteList CONSTANT)
    Q_PROPERTY(kovra::RowsModel* memberList READ memberList CONSTANT)
    Q_PROPERTY(QVariantMap detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY detailChanged)
    Q_PROPERTY(QVariantList fabs READ fabs NOTIFY fabsChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
    Q_PROPERTY(bool pullPanelHidden READ pullPanelHidden NOTIFY pullPanelHiddenChanged)
    Q_PROPERTY(kovra::PullRefreshRunner* pullRunner READ pullRunner CONSTANT)

public:
    // Seams of a test: the group store (none: the process's preferences) and
    // the group dialogs (none: the root view's).
    struct Seams {
        GroupDestinationStore* store = nullptr;
        GroupDialogs* dialogs = nullptr;
    };

    explicit GroupsScreen(const RouteContext& context, std::optional<QString> initialGroupId = std::nullopt);
    GroupsScreen(const RouteContext& context, std::optional<QString> initialGroupId, Seams seams,
                 QObject* parent = nullptr);
    ~GroupsScreen() override;

    ScreenRef screenPort() const override { return _port; }

    int body() const;
    const QString& loadError() const { return _loadError; }
    QObject* servicesObject() const;
    bool groupSelected() const { return _selectedGroup().has_value(); }
    bool backOffered() const;
    RowsModel* groupList() const { return _groupList.get(); }
    RowsModel* inviteList() const { return _inviteList.get(); }
    RowsModel* memberList() const { return _memberList.get(); }
    QVariantMap detail() const;
    QVariantList chips() const;
    QVariantList fabs() const;
    bool importing() const;
    bool pullPanelHidden() const { return _pullPanelHidden; }
    PullRefreshRunner* pullRunner() const { return _pullRunner.get(); }

    const QList<GroupDestination>& groupsShown() const { return _groups; }
    const QList<GroupInvite>& invitesShown() const { return _invites; }
    std::optional<QString> selectedId() const { return _selectedGroupId; }
    GroupMembershipOps& operations() const { return *_ops; }
    bool sending() const { return _sending; }

    Q_INVOKABLE void openGroup(const QString& groupId);
    Q_INVOKABLE void acceptInvite(const QString& messageId);
    Q_INVOKABLE void declineInvite(const QString& messageId);
    Q_INVOKABLE void pressChip(const QString& id);
    // `action`: "reinvite", "makeOwner", "makeMember" or "remove".
    Q_INVOKABLE void memberAction(const QString& memberId, const QString& action);
    Q_INVOKABLE void pressFab(const QString& id);
    // The frame's back request, offered only while a group is open.
    Q_INVOKABLE void back();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void setDrawerOpen(bool open);

    // The duties, awaited by tests.
    QCoro::Task<void> loadGroups();
    QCoro::Task<void> refreshGroups();
    QCoro::Task<void> loadPendingInvites(QSet<QString> deletedScopeIds = {});
    QCoro::Task<void> acceptInviteNow(GroupInvite invite);
    QCoro::Task<void> declineInviteNow(GroupInvite invite);
    QCoro::Task<void> refreshPrekeys(std::optional<QList<GroupMember>> members = std::nullopt);
    QCoro::Task<void> pickForGroup(bool photos);

Q_SIGNALS:
    void bodyChanged();
    void servicesChanged();
    void detailChanged();
    void fabsChanged();
    void importingChanged();
    void pullPanelHiddenChanged();

private:
    class Port;

    // GroupOpsHost
    bool mounted() const override { return true; }
    QList<GroupDestination> groups() const override { return _groups; }
    void setGroups(QList<GroupDestination> groups) override;
    std::optional<QString> selectedGroupId() const override { return _selectedGroupId; }
    void setSelectedGroupId(std::optional<QString> groupId) override;
    void selectedGroupRemoved() override;
    void showSnackBar(const QString& title, const std::optional<QString>& line) override;
    std::shared_ptr<const AppLocalizations> catalogue() const override;
    QCoro::Task<std::optional<GroupOpsServices>> ensureServices(bool showError) override;
    void refreshPrekeyAvailability(QList<GroupMember> members) override;

    QCoro::Task<AppServices*> _ensureServices(bool showError);
    static QCoro::Task<AppServices*> _loadServices(QPointer<GroupsScreen> self);
    void _onServicesLoaded(AppServices* services);
    QCoro::Task<void> _prekeyTimer();
    void _onAppStateChanged();
    void _setInvites(QList<GroupInvite> invites);
    void _rebuildRows();
    void _rebuildDetail();
    std::optional<GroupDestination> _selectedGroup() const;
    // Opened for a group from a screen that is still below.
    bool _returnsBelow() const;
    std::optional<GroupOwnerIdentity> _localIdentity() const;
    MemberContext _memberContext(const GroupDestination& group) const;
    void _startHash(const GroupDestination& group);
    void _setSending(bool sending);

    RouteContext _context;
    std::optional<QString> _initialGroupId;
    std::shared_ptr<ScreenPort> _port;
    Port* _ownPort = nullptr;
    std::unique_ptr<GroupDestinationStore> _ownStore;
    GroupDestinationStore* _store = nullptr;
    std::unique_ptr<GroupDialogHost> _ownDialogs;
    GroupDialogs* _dialogs = nullptr;
    std::unique_ptr<GroupMembershipOps> _ops;
    std::unique_ptr<GroupSync> _sync;
    QPointer<AppServices> _services;
    std::shared_ptr<SharedTask<AppServices*>> _servicesLoad;
    QList<GroupDestination> _groups;
    QList<GroupInvite> _invites;
    std::optional<QString> _selectedGroupId;
    bool _loaded = false;
    bool _loading = false;
    QString _loadError;
    bool _sending = false;
    bool _pullPanelHidden = false;
    bool _prekeyTimerRunning = false;
    std::unique_ptr<ImportProgressController> _importProgress;
    std::unique_ptr<RowsModel> _groupList;
    std::unique_ptr<RowsModel> _inviteList;
    std::unique_ptr<RowsModel> _memberList;
    std::unique_ptr<PullRefreshRunner> _pullRunner;
    // The hash prefix of the checkpoint the panel shows, once computed.
    QString _hashFor;  // the checkpoint text it was computed for
    QString _hashPrefix;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace kovra
