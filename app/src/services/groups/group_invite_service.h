#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "models/cloud_records.h"
#include "models/group_checkpoint.h"
#include "models/signed_device.h"
#include "models/signed_prekey.h"
#include "utilities/clock.h"
#include "utilities/json_parse.h"

namespace kovra {

class CloudApiService;
class IdentityService;

inline constexpr char kGroupInviteMessageType[] = "group.invite";
inline constexpr char kGroupInviteDeclinedMessageType[] = "group.invite.declined";
// How long the callers let each kind of message wait in a mailbox.
inline constexpr qint64 kGroupInviteLifetimeMs = 2'592'000LL * 1000;
inline constexpr qint64 kGroupInviteDeclineLifetimeMs = 604'800LL * 1000;

// An invitation addressed to this device whose checkpoint is signed by an
// owner it lists.
struct GroupInvite {
    QString messageId;
    QString groupName;
    GroupCheckpoint checkpoint;

    bool operator==(const GroupInvite&) const = default;
};

// A member's notice that it declined an invitation; deviceId is the device
// the mailbox recorded as its sender.
struct GroupInviteDecline {
    QString messageId;
    QString groupId;
    QString deviceId;
    QString deviceName;

    bool operator==(const GroupInviteDecline&) const = default;
};

// The cloud calls invitations need. CloudApiGroupInviteCloud forwards them to
// the real client; tests give an in-memory mailbox instead.
class GroupInviteCloud {
public:
    virtual ~GroupInviteCloud() = default;

    virtual QCoro::Task<void> putGroupCheckpoint(SignedDeviceEnvelope actor, GroupCheckpoint checkpoint) = 0;
    // A CloudApiException when the device has published none.
    virtual QCoro::Task<SignedPrekey> getDevicePrekey(QString deviceId) = 0;
    virtual QCoro::Task<QList<MailboxMessage>> getMailboxMessages(SignedDeviceEnvelope actor) = 0;
    virtual QCoro::Task<void> deleteMailboxMessage(SignedDeviceEnvelope actor, QString messageId) = 0;
    virtual QCoro::Task<void> postMailboxMessage(SignedDeviceEnvelope actor, QString ciphertext,
                                                 qint64 expiresAtMs, QString toDeviceId, QString type) = 0;
};

class CloudApiGroupInviteCloud final : public GroupInviteCloud {
public:
    explicit CloudApiGroupInviteCloud(CloudApiService& api) : _api(api) {}

    QCoro::Task<void> putGroupCheckpoint(SignedDeviceEnvelope actor, GroupCheckpoint checkpoint) override;
    QCoro::Task<SignedPrekey> getDevicePrekey(QString deviceId) override;
    QCoro::Task<QList<MailboxMessage>> getMailboxMessages(SignedDeviceEnvelope actor) override;
    QCoro::Task<void> deleteMailboxMessage(SignedDeviceEnvelope actor, QString messageId) override;
    QCoro::Task<void> postMailboxMessage(SignedDeviceEnvelope actor, QString ciphertext, qint64 expiresAtMs,
                                         QString toDeviceId, QString type) override;

private:
    CloudApiService& _api;
};

// Invitations to groups and notices of declined ones, each sealed for exactly
// one device and carried through the cloud mailbox. Members are sealed and
// posted one after another.
class GroupInviteService {
public:
    GroupInviteService(GroupInviteCloud& cloud, IdentityService& identity,
                       const Clock& clock = Clock::system());
    GroupInviteService(CloudApiService& api, IdentityService& identity, const Clock& clock = Clock::system());
    ~GroupInviteService();

    // Stores the checkpoint, then invites every other member (or only those
    // named). A member that cannot be sealed for or posted to is logged and
    // skipped; a refused checkpoint stops everything. Returns the devices
    // invited, in checkpoint order.
    QCoro::Task<QStringList> publishAndInvite(SignedDeviceEnvelope envelope, GroupCheckpoint checkpoint,
                                              qint64 expiresAtMs, QString groupName,
                                              std::optional<QStringList> onlyDeviceIds = std::nullopt);
    // ArgumentError "Device <id> not in checkpoint"; other failures raised.
    QCoro::Task<void> reinviteMember(SignedDeviceEnvelope envelope, GroupCheckpoint checkpoint,
                                     QString deviceId, qint64 expiresAtMs, QString groupName);
    // Invitations that cannot be opened or are not signed by an owner they
    // list are deleted as they are found; other message types stay.
    QCoro::Task<QList<GroupInvite>> fetchInvites(SignedDeviceEnvelope envelope);
    QCoro::Task<void> ackInvite(SignedDeviceEnvelope envelope, QString messageId);
    // Tells the invitation's signer, or else its first owner; nothing when
    // that owner is this device or there is none.
    QCoro::Task<void> sendInviteDeclined(SignedDeviceEnvelope envelope, QString ownDeviceName,
                                         qint64 expiresAtMs, GroupInvite invite);
    // Notices that cannot be opened or break the rules stay in the mailbox,
    // unreported. A notice must name the device that sent it.
    QCoro::Task<QList<GroupInviteDecline>> fetchInviteDeclines(SignedDeviceEnvelope envelope);

private:
    QCoro::Task<void> _sealAndPost(SignedDeviceEnvelope envelope, QByteArray payload,
                                   GroupCheckpointMember recipient, qint64 expiresAtMs, QString type);
    QCoro::Task<std::optional<Json>> _openJsonMessage(MailboxMessage message);
    QCoro::Task<std::optional<std::pair<GroupCheckpoint, QString>>> _openVerifiedInvite(
        MailboxMessage message);
    QCoro::Task<bool> _isAuthentic(GroupCheckpoint checkpoint);
    std::optional<GroupCheckpointMember> _ownerForDecline(const GroupCheckpoint& checkpoint) const;

    std::unique_ptr<GroupInviteCloud> _ownedCloud;
    GroupInviteCloud& _cloud;
    IdentityService& _identity;
    const Clock& _clock;
};

// The invitations worth showing: for each group that is neither known nor
// deleted, the one of highest epoch. Every other invitation is stale. Groups
// keep the order in which they first occur, invitations their input order.
struct GroupInvitePartition {
    QList<GroupInvite> pending;
    QList<GroupInvite> stale;
};
GroupInvitePartition partitionGroupInvites(const QList<GroupInvite>& invites,
                                           const QSet<QString>& knownGroupIds,
                                           const QSet<QString>& deletedGroupIds = {});

}  // namespace kovra
