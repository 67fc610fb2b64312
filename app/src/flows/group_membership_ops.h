#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

#include "flows/group_dialogs.h"
#include "l10n/app_localizations_base.h"
#include "models/group_checkpoint.h"
#include "models/group_destination.h"
#include "services/cloud/cloud_api_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"

namespace kovra {

class AppServices;
class GroupDestinationStore;
class IdentityService;

inline constexpr char kMembershipAdded[] = "added";
inline constexpr char kMembershipRemoved[] = "removed";

// What the group operations use of this device's services. The pointers
// live as long as `owner` (the service container); an operation that finds
// it gone stops.
struct GroupOpsServices {
    IdentityService* identity = nullptr;
    CloudApiService* cloudApi = nullptr;
    ActorProvider actor;  // this device's signed record
    QString deviceName;
    QPointer<QObject> owner;

    bool alive() const { return owner && identity && cloudApi; }
    GroupOwnerIdentity self() const;
};

GroupOpsServices groupOpsServices(AppServices& services);

// The screen the operations work for. It holds the list of groups and the
// selection; the operations read the current list at each step and hand a
// whole new one back, never keeping a copy beyond one step.
class GroupOpsHost {
public:
    virtual ~GroupOpsHost() = default;

    // False once the screen is on its way out: the operations then leave the
    // list, the selection and the store alone and show nothing.
    virtual bool mounted() const = 0;
    virtual QList<GroupDestination> groups() const = 0;
    // Shows this list in place of the current one; the operations store it.
    virtual void setGroups(QList<GroupDestination> groups) = 0;
    virtual std::optional<QString> selectedGroupId() const = 0;
    virtual void setSelectedGroupId(std::optional<QString> groupId) = 0;
    // The selected group was removed from the list: a screen opened for that
    // group goes back to where it was opened from.
    virtual void selectedGroupRemoved() = 0;

    virtual void showSnackBar(const QString& title, const std::optional<QString>& line) = 0;
    virtual std::shared_ptr<const AppLocalizations> catalogue() const = 0;

    // The one load of the services shared by all callers; none when they
    // cannot be had (with `showError`, the screen has said so).
    virtual QCoro::Task<std::optional<GroupOpsServices>> ensureServices(bool showError) = 0;
    // Looks up again which of these members can receive; not awaited.
    virtual void refreshPrekeyAvailability(QList<GroupMember> members) = 0;
};

// The checkpoint entries of a group's members, one per device id at the
// place it first occurs (a later member of that id replaces the entry).
// Members without a device id or identity key are left out, except an owner
// without a device id, which is this device. This device is always an
// owner, with this build's platform; an id-like name is never published.
QList<GroupCheckpointMember> buildCheckpointMembers(const QList<GroupMember>& members,
                                                    const GroupOwnerIdentity& self);

// The checkpoint a change is made on: the cloud's unless the stored one is
// newer. No cloud checkpoint is only the cloud's answer that it has none.
std::optional<GroupCheckpoint> chooseBase(const std::optional<GroupCheckpoint>& cloud,
                                          const std::optional<GroupCheckpoint>& stored);

// Who hears of a membership change: this device, then the old members, then
// the new ones, each device once.
QStringList membershipRecipients(const GroupDestination& oldGroup, const GroupDestination& newGroup,
                                 const QString& ownDeviceId);

// Every member's device id, in member order, this device's too.
QStringList messageRecipients(const GroupDestination& group);

// When no member has this device's id, the first owner without a device id
// becomes this device's member (id, role, count and invite state kept).
QList<GroupMember> withSelfForSyntheticOwner(QList<GroupMember> members, const GroupOwnerIdentity& self);

// The changes a user makes to groups: each builds the new group from the
// current list, stores it, then publishes a new signed checkpoint and invites
// the members in the background. Publishes of one group run one after the
// other and set only the checkpoint on the group as it is by then, so a
// change made meanwhile stays. A membership notice goes out once its
// publish is over, so a removed device's wake-up finds the new checkpoint.
class GroupMembershipOps : public QObject {
    Q_OBJECT
public:
    GroupMembershipOps(GroupOpsHost& host, GroupDialogs& dialogs, GroupDestinationStore& store,
                       const Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~GroupMembershipOps() override;

    // A new group of this device alone, stored and neither selected nor
    // published: it reaches the cloud once another device is added.
    QCoro::Task<void> showNewGroupDialog();
    QCoro::Task<void> showAddMemberDialog(GroupDestination group);
    // The chosen devices as new members; none when nothing was chosen.
    QCoro::Task<std::optional<QList<GroupMember>>> pickDeviceMembers(QList<GroupMember> existingMembers);
    QCoro::Task<void> showEditGroupDialog(GroupDestination group);
    QCoro::Task<void> changeDeviceRole(GroupDestination group, GroupMember member, GroupMemberRole role);
    QCoro::Task<void> reinviteDevice(GroupDestination group, GroupMember member);
    QCoro::Task<void> removeDeviceFromGroup(GroupDestination group, GroupMember member);
    // The group goes from this device at once, whether or not its publish
    // (this device's own removal) succeeds.
    QCoro::Task<void> leaveGroup(GroupDestination group);
    QCoro::Task<void> deleteGroup(GroupDestination group);
    QCoro::Task<void> sendGroupMessage(GroupDestination group);

    // Never raises; failures go to the debug console.
    QCoro::Task<void> publishAndInvite(GroupDestination group,
                                       std::optional<QStringList> onlyDeviceIds = std::nullopt);
    QCoro::Task<void> notifyMembershipChanged(QString action, GroupDestination newGroup,
                                              GroupDestination oldGroup, GroupMember member,
                                              std::optional<QString> reason = std::nullopt);

    // Replaces the group of that id in the current list and stores the list;
    // `select` (a change the user made) also opens it.
    void saveGroup(const GroupDestination& group, bool select);
    void removeLocalGroup(const QString& groupId);

private:
    struct Notice {
        QString action;
        GroupDestination newGroup;
        GroupDestination oldGroup;
        GroupMember member;
        std::optional<QString> reason;
    };
    using PublishTails = std::map<QString, std::shared_ptr<SharedTask<void>>>;

    std::optional<GroupDestination> _currentVersion(const QString& groupId) const;
    void _startPublish(GroupDestination group, std::optional<QStringList> onlyDeviceIds,
                       std::optional<GroupOpsServices> services, QList<Notice> notices = {});
    QCoro::Task<void> _enqueuePublish(GroupDestination group, std::optional<QStringList> onlyDeviceIds,
                                      std::optional<GroupOpsServices> services);
    void _applyPublishedCheckpoint(const QString& groupId, const GroupCheckpoint& checkpoint,
                                   const GroupOwnerIdentity& self);

    static QCoro::Task<void> _runPublish(QPointer<GroupMembershipOps> self,
                                         std::shared_ptr<SharedTask<void>> previous, GroupDestination group,
                                         std::optional<QStringList> onlyDeviceIds,
                                         std::optional<GroupOpsServices> services, const Clock* clock);
    static QCoro::Task<void> _publishThenNotify(QCoro::Task<void> publishing, GroupOpsServices services,
                                                QList<Notice> notices);
    static QCoro::Task<void> _sendNotice(GroupOpsServices services, Notice notice);

    GroupOpsHost& _host;
    GroupDialogs& _dialogs;
    GroupDestinationStore& _store;
    const Clock& _clock;
    // Shared with the publishes still running, which may outlive this.
    std::shared_ptr<PublishTails> _publishTails = std::make_shared<PublishTails>();
};

}  // namespace kovra
