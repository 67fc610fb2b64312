#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "models/group_checkpoint.h"
#include "models/group_destination.h"
#include "models/signed_device.h"
#include "services/groups/group_invite_service.h"
#include "utilities/clock.h"
#include "utilities/json_parse.h"

namespace kovra {

class AppServices;
class CloudApiService;
class GroupDestinationStore;
class IdentityService;

// Ids of another platform's published groups: such a group without a stored
// checkpoint is gone once the cloud has none for it. Groups made here start
// "group-" and are kept until they are published.
inline constexpr char kPublishedGroupIdPrefix[] = "grp_";
inline constexpr char kInviteStatusDeclined[] = "declined";

// What the cloud answered when asked for one group's checkpoint.
struct GroupCheckpointAnswer {
    enum class Kind {
        checkpoint,  // `checkpoint` holds it
        none,        // the cloud has no checkpoint for the group
        forbidden,   // 403: this device may no longer read the group
        failed,      // any other error, `error` its text
    };
    Kind kind = Kind::none;
    std::optional<GroupCheckpoint> checkpoint;
    QString error;
};

enum class GroupRefreshAction { keep, drop, replace };

// What a refresh does with one stored group given the cloud's answer. A
// checkpoint replaces the group only when it is for this group, authentic
// against the stored one and of a higher epoch than it.
QCoro::Task<GroupRefreshAction> refreshOutcome(GroupDestination group, GroupCheckpointAnswer answer);

// One group a refresh drops or replaces, with the version it judged.
struct GroupRefreshChange {
    GroupDestination before;
    std::optional<GroupDestination> after;  // none: dropped

    bool operator==(const GroupRefreshChange&) const = default;
};

struct GroupRefreshOutcome {
    QList<GroupRefreshChange> changes;  // in list order

    QSet<QString> removedIds() const;
    bool operator==(const GroupRefreshOutcome&) const = default;
};

// A list after results were applied to it, and whether anything differs.
struct AppliedGroups {
    QList<GroupDestination> groups;
    bool changed = false;
};

// A refresh's results applied by id onto the list as it is now, so groups
// made or edited while the refresh ran are not lost: a group is replaced
// only while it is still the version the refresh judged, and dropped only
// while it still holds the checkpoint the cloud's answer was about. Groups
// keep their places.
AppliedGroups applyRefresh(const QList<GroupDestination>& current, const GroupRefreshOutcome& outcome);

// Each notice marks the declining device's members in its group "declined"
// and, when the notice names the device, gives them that name. Later
// notices build on earlier ones; a notice for a group not in the list
// changes nothing.
AppliedGroups applyDeclines(const QList<GroupDestination>& groups, const QList<GroupInviteDecline>& notices);

// The accepted group in place of a held group with its id, else appended.
AppliedGroups applyAccept(const QList<GroupDestination>& current, const GroupDestination& group);

// The ids of the groups, for telling stale invitations apart.
QSet<QString> groupIds(const QList<GroupDestination>& groups);

// The invitation carrying the message id, if one does.
std::optional<GroupInvite> inviteWithId(const QList<GroupInvite>& invites, const QString& messageId);

// The invitations left once those carrying the message id are gone.
QList<GroupInvite> withoutInvite(const QList<GroupInvite>& invites, const QString& messageId);

// The invitations still to answer. Those for a group `knownGroupIds` names
// once they are fetched, or whose group was just removed, are stale: their
// messages are deleted one after another, each failure left for a later
// load. Raises when the invitations cannot be fetched; answers nothing once
// `services` is gone.
QCoro::Task<std::optional<QList<GroupInvite>>> fetchPendingInvites(
    QPointer<AppServices> services, SignedDeviceEnvelope record, std::function<QSet<QString>()> knownGroupIds,
    QSet<QString> deletedGroupIds, const Clock& clock);

// An accepted invitation: the group to keep and the message whose
// invitations go with it.
struct AcceptedInvite {
    GroupDestination group;
    QString messageId;
};

// What the groups of this device learn from the cloud and from other
// devices: stored groups refreshed from their cloud checkpoints, decline
// notices of invited devices, and invitations accepted or declined.
//
// Nothing here holds the screen's lists. Every operation works on what it is
// given and hands its results back, for the caller to apply onto the lists
// it holds by then (see the apply functions above) and to save; where the
// cloud is told afterwards, the result is handed over through a callback
// first, so an acknowledged message never loses its change.
class GroupSync : public QObject {
    Q_OBJECT
public:
    // This device's signed record, built when an operation needs it.
    using RecordBuilder = std::function<QCoro::Task<SignedDeviceEnvelope>()>;
    // This device's name as it is now.
    using OwnName = std::function<QString()>;

    GroupSync(CloudApiService& api, IdentityService& identity, GroupDestinationStore& store,
              RecordBuilder buildRecord, OwnName ownName, const Clock& clock = Clock::system(),
              QObject* parent = nullptr);
    // Over a loaded container: its cloud client, identity, record and name.
    GroupSync(AppServices& services, GroupDestinationStore& store, QObject* parent = nullptr);
    ~GroupSync() override;

    // Asks the cloud for each group's checkpoint, one group at a time, and
    // answers what changed (the removed ids are the operation's answer). A
    // record that cannot be built raises; a failure for one group is logged
    // and keeps it.
    QCoro::Task<GroupRefreshOutcome> refreshStoredGroupCheckpoints(QList<GroupDestination> groups);

    // The shared chain rule with the group's stored checkpoint as the held
    // one. A stored checkpoint that cannot be read proves nothing, so
    // nothing is authentic against it.
    static QCoro::Task<bool> isAuthenticCheckpoint(GroupCheckpoint checkpoint,
                                                   std::optional<StoredCheckpoint> stored);

    GroupDestination groupFromCheckpoint(const GroupCheckpoint& checkpoint, const QString& ownDeviceId,
                                         const QString& ownName, const QString& groupName,
                                         const std::optional<GroupDestination>& fallbackGroup = std::nullopt);

    // Hands the notices to `apply` (the caller's applyDeclines and save),
    // then deletes each notice's message; a failed delete is logged and the
    // others still go. Answers the message ids deleted.
    QCoro::Task<QStringList> applyInviteDeclines(SignedDeviceEnvelope record,
                                                 QList<GroupInviteDecline> notices,
                                                 std::function<void(const QList<GroupInviteDecline>&)> apply);

    // The invitation's group is handed to `keep` (the caller's applyAccept,
    // withoutInvite and save), then the invitation is acknowledged; a failed
    // acknowledgement keeps the group. Answers what was kept, so the caller
    // can check the new members' prekeys. A checkpoint that makes no group
    // (an unknown send policy) raises before anything is kept.
    QCoro::Task<AcceptedInvite> acceptInvite(GroupInvite invite,
                                             std::function<void(const AcceptedInvite&)> keep);

    // `dropInvite` gets the message id at once (the caller's withoutInvite);
    // then the inviting owner is told and the invitation acknowledged, each
    // failure logged and the decline going on.
    QCoro::Task<void> declineInvite(GroupInvite invite, std::function<void(const QString&)> dropInvite);

    // The invitations this device has not answered yet. A load already under
    // way when an answer went out still lists it until the cloud has the
    // acknowledgement, so its result goes through here before it is shown.
    QList<GroupInvite> unanswered(const QList<GroupInvite>& invites) const;

private:
    CloudApiService& _api;
    IdentityService& _identity;
    GroupDestinationStore& _store;
    RecordBuilder _buildRecord;
    OwnName _ownName;
    const Clock& _clock;
    QSet<QString> _answered;  // message ids of accepted and declined invitations
};

}  // namespace kovra
