#include "services/groups/group_invite_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "services/cloud/cloud_api_service.h"
#include "services/device/identity_service.h"
#include "services/groups/control_message.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

QByteArray invitePayload(const QString& groupName, const GroupCheckpoint& checkpoint) {
    Json j = Json::object();
    j["name"] = utf8(groupName);
    j["checkpoint"] = checkpoint.toJson();
    return toJsonBytes(j);
}

QByteArray declinePayload(const GroupInvite& invite, const QString& ownDeviceId, const QString& ownDeviceName,
                          qint64 nowMs) {
    Json j = Json::object();
    j["groupId"] = utf8(invite.checkpoint.scopeId);
    j["groupName"] = utf8(invite.groupName);
    j["deviceId"] = utf8(ownDeviceId);
    j["deviceName"] = utf8(ownDeviceName);
    j["createdAt"] = nowMs;
    return toJsonBytes(j);
}

QString idSetText(const std::optional<QStringList>& ids) {
    return ids ? QStringLiteral("{") + ids->join(QStringLiteral(", ")) + QStringLiteral("}")
               : QStringLiteral("null");
}

// The sender is the device the mailbox recorded, never what the payload claims.
const Json& memberOrNull(const Json& object, std::string_view key) {
    static const Json kNull;
    const Json* value = jsonMember(object, key);
    return value ? *value : kNull;
}

std::optional<GroupInviteDecline> declineFrom(const MailboxMessage& message, const Json& payload) {
    const std::optional<QString> groupId = jsonNonEmptyString(memberOrNull(payload, "groupId"));
    const std::optional<QString> groupName = jsonString(memberOrNull(payload, "groupName"));
    const std::optional<QString> deviceId = jsonNonEmptyString(memberOrNull(payload, "deviceId"));
    const std::optional<QString> deviceName = jsonString(memberOrNull(payload, "deviceName"));
    const std::optional<qint64> createdAt = jsonInteger(memberOrNull(payload, "createdAt"));
    if (!groupId || !groupName || !deviceId || *deviceId != message.fromDeviceId || !deviceName ||
        !createdAt) {
        return std::nullopt;
    }
    return GroupInviteDecline{message.id, *groupId, *deviceId, *deviceName};
}

}  // namespace

QCoro::Task<void> CloudApiGroupInviteCloud::putGroupCheckpoint(SignedDeviceEnvelope actor,
                                                               GroupCheckpoint checkpoint) {
    auto putting = _api.putGroupCheckpoint(fixedActor(std::move(actor)), std::move(checkpoint));
    co_await std::move(putting);
}

QCoro::Task<SignedPrekey> CloudApiGroupInviteCloud::getDevicePrekey(QString deviceId) {
    co_return co_await _api.getDevicePrekey(std::move(deviceId));
}

QCoro::Task<QList<MailboxMessage>> CloudApiGroupInviteCloud::getMailboxMessages(SignedDeviceEnvelope actor) {
    auto getting = _api.getMailboxMessages(fixedActor(std::move(actor)));
    co_return co_await std::move(getting);
}

QCoro::Task<void> CloudApiGroupInviteCloud::deleteMailboxMessage(SignedDeviceEnvelope actor,
                                                                 QString messageId) {
    auto deleting = _api.deleteMailboxMessage(fixedActor(std::move(actor)), std::move(messageId));
    co_await std::move(deleting);
}

QCoro::Task<void> CloudApiGroupInviteCloud::postMailboxMessage(SignedDeviceEnvelope actor, QString ciphertext,
                                                               qint64 expiresAtMs, QString toDeviceId,
                                                               QString type) {
    auto posting = _api.postMailboxMessage(fixedActor(std::move(actor)), std::move(ciphertext), expiresAtMs,
                                           std::move(toDeviceId), std::move(type));
    co_await std::move(posting);
}

GroupInviteService::GroupInviteService(GroupInviteCloud& cloud, IdentityService& identity, const Clock& clock)
    : _cloud(cloud), _identity(identity), _clock(clock) {}

GroupInviteService::GroupInviteService(CloudApiService& api, IdentityService& identity, const Clock& clock)
    : _ownedCloud(std::make_unique<CloudApiGroupInviteCloud>(api)),
      _cloud(*_ownedCloud),
      _identity(identity),
      _clock(clock) {}

GroupInviteService::~GroupInviteService() = default;

QCoro::Task<QStringList> GroupInviteService::publishAndInvite(SignedDeviceEnvelope envelope,
                                                              GroupCheckpoint checkpoint, qint64 expiresAtMs,
                                                              QString groupName,
                                                              std::optional<QStringList> onlyDeviceIds) {
    xPrint(
        QStringLiteral("GroupInviteService: publishAndInvite: scopeId=%1 name=%2 members=%3 onlyDeviceIds=%4")
            .arg(checkpoint.scopeId, groupName, QString::number(checkpoint.members.size()),
                 idSetText(onlyDeviceIds)));
    co_await _cloud.putGroupCheckpoint(envelope, checkpoint);
    const QByteArray payload = invitePayload(groupName, checkpoint);
    QStringList invited;
    for (const GroupCheckpointMember& member : std::as_const(checkpoint.members)) {
        if (member.deviceId == _identity.deviceId() ||
            (onlyDeviceIds && !onlyDeviceIds->contains(member.deviceId))) {
            continue;
        }
        std::optional<QString> failure;
        try {
            co_await _sealAndPost(envelope, payload, member, expiresAtMs,
                                  QLatin1String(kGroupInviteMessageType));
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (failure) {
            xPrint(QStringLiteral("GroupInviteService: publishAndInvite: skipped member %1: %2")
                       .arg(member.deviceId, *failure));
            continue;
        }
        invited.append(member.deviceId);
    }
    co_return invited;
}

QCoro::Task<void> GroupInviteService::reinviteMember(SignedDeviceEnvelope envelope,
                                                     GroupCheckpoint checkpoint, QString deviceId,
                                                     qint64 expiresAtMs, QString groupName) {
    xPrint(QStringLiteral("GroupInviteService: reinviteMember: scopeId=%1 deviceId=%2")
               .arg(checkpoint.scopeId, deviceId));
    const GroupCheckpointMember* member = firstCheckpointMember(checkpoint.members, deviceId);
    if (!member) {
        throw ArgumentError(QStringLiteral("Device %1 not in checkpoint").arg(deviceId));
    }
    auto sealing = _sealAndPost(std::move(envelope), invitePayload(groupName, checkpoint), *member,
                                expiresAtMs, QLatin1String(kGroupInviteMessageType));
    co_await std::move(sealing);
}

QCoro::Task<QList<GroupInvite>> GroupInviteService::fetchInvites(SignedDeviceEnvelope envelope) {
    xPrint(QStringLiteral("GroupInviteService: fetchInvites"));
    const QList<MailboxMessage> messages = co_await _cloud.getMailboxMessages(envelope);
    QList<GroupInvite> invites;
    for (const MailboxMessage& message : messages) {
        if (message.type != QLatin1String(kGroupInviteMessageType)) {
            continue;
        }
        std::optional<std::pair<GroupCheckpoint, QString>> opened = co_await _openVerifiedInvite(message);
        if (!opened) {
            xPrint(QStringLiteral("GroupInviteService: purging unreadable invite %1").arg(message.id));
            try {
                co_await _cloud.deleteMailboxMessage(envelope, message.id);
            } catch (const std::exception&) {
                // Still unreadable next time, and purged then.
            }
            continue;
        }
        invites.append(GroupInvite{message.id, std::move(opened->second), std::move(opened->first)});
    }
    co_return invites;
}

QCoro::Task<void> GroupInviteService::ackInvite(SignedDeviceEnvelope envelope, QString messageId) {
    co_await _cloud.deleteMailboxMessage(std::move(envelope), std::move(messageId));
}

QCoro::Task<void> GroupInviteService::sendInviteDeclined(SignedDeviceEnvelope envelope, QString ownDeviceName,
                                                         qint64 expiresAtMs, GroupInvite invite) {
    xPrint(QStringLiteral("GroupInviteService: sendInviteDeclined: groupId=%1 groupName=%2 deviceName=%3")
               .arg(invite.checkpoint.scopeId, invite.groupName, ownDeviceName));
    const std::optional<GroupCheckpointMember> owner = _ownerForDecline(invite.checkpoint);
    if (!owner || owner->deviceId == _identity.deviceId()) {
        co_return;
    }
    auto sealing = _sealAndPost(std::move(envelope),
                                declinePayload(invite, _identity.deviceId(), ownDeviceName, _clock.nowMs()),
                                *owner, expiresAtMs, QLatin1String(kGroupInviteDeclinedMessageType));
    co_await std::move(sealing);
}

QCoro::Task<QList<GroupInviteDecline>> GroupInviteService::fetchInviteDeclines(
    SignedDeviceEnvelope envelope) {
    xPrint(QStringLiteral("GroupInviteService: fetchInviteDeclines"));
    const QList<MailboxMessage> messages = co_await _cloud.getMailboxMessages(std::move(envelope));
    QList<GroupInviteDecline> declines;
    for (const MailboxMessage& message : messages) {
        if (message.type != QLatin1String(kGroupInviteDeclinedMessageType)) {
            continue;
        }
        const std::optional<Json> payload = co_await _openJsonMessage(message);
        if (!payload) {
            continue;
        }
        if (std::optional<GroupInviteDecline> decline = declineFrom(message, *payload)) {
            declines.append(std::move(*decline));
        }
    }
    co_return declines;
}

QCoro::Task<void> GroupInviteService::_sealAndPost(SignedDeviceEnvelope envelope, QByteArray payload,
                                                   GroupCheckpointMember recipient, qint64 expiresAtMs,
                                                   QString type) {
    const QString deviceId = recipient.deviceId;
    const EnvelopeRecipientRef ref{recipient.deviceId, recipient.identityKey};
    const PrekeySource prekeys = [this](QString id) { return _cloud.getDevicePrekey(std::move(id)); };
    auto sealing = sealControlMessage(prekeys, _identity, std::move(payload), ref, EnvelopeCrypto(), _clock);
    const EncryptedControlMessage sealed = co_await std::move(sealing);
    const QString ciphertext = base64UrlNoPadding(toJsonBytes(sealed.toJson()));
    co_await _cloud.postMailboxMessage(std::move(envelope), ciphertext, expiresAtMs, deviceId,
                                       std::move(type));
}

QCoro::Task<std::optional<Json>> GroupInviteService::_openJsonMessage(MailboxMessage message) {
    xPrint(QStringLiteral("GroupInviteService: _openJsonMessage"));
    std::optional<EncryptedControlMessage> sealed;
    try {
        sealed =
            EncryptedControlMessage::fromJson(parseJsonObject(base64UrlNoPaddingDecode(message.ciphertext)));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    std::optional<QByteArray> plain;
    try {
        plain = co_await openControlMessage(_identity, std::move(*sealed));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    try {
        co_return parseJsonObject(*plain);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<std::pair<GroupCheckpoint, QString>>> GroupInviteService::_openVerifiedInvite(
    MailboxMessage message) {
    xPrint(QStringLiteral("GroupInviteService: _openVerifiedInvite"));
    const std::optional<Json> payload = co_await _openJsonMessage(std::move(message));
    if (!payload) {
        co_return std::nullopt;
    }
    const Json* checkpointJson = jsonMember(*payload, "checkpoint");
    if (!checkpointJson || !checkpointJson->is_object()) {
        co_return std::nullopt;
    }
    std::optional<GroupCheckpoint> checkpoint;
    try {
        checkpoint = GroupCheckpoint::fromJson(*checkpointJson);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!co_await _isAuthentic(*checkpoint)) {
        co_return std::nullopt;
    }
    const std::optional<QString> name = jsonString(memberOrNull(*payload, "name"));
    if (!name) {
        co_return std::nullopt;
    }
    co_return std::make_pair(std::move(*checkpoint), *name);
}

QCoro::Task<bool> GroupInviteService::_isAuthentic(GroupCheckpoint checkpoint) {
    xPrint(QStringLiteral("GroupInviteService: _isAuthentic: scopeId=%1 signedBy=%2")
               .arg(checkpoint.scopeId, checkpoint.signedBy));
    // An invitation brings a group this device does not hold yet.
    co_return co_await isAuthenticCheckpoint(std::move(checkpoint), std::nullopt);
}

std::optional<GroupCheckpointMember> GroupInviteService::_ownerForDecline(
    const GroupCheckpoint& checkpoint) const {
    for (const GroupCheckpointMember& m : checkpoint.members) {
        if (m.deviceId == checkpoint.signedBy && m.isOwner()) {
            return m;
        }
    }
    for (const GroupCheckpointMember& m : checkpoint.members) {
        if (m.isOwner()) {
            return m;
        }
    }
    return std::nullopt;
}

GroupInvitePartition partitionGroupInvites(const QList<GroupInvite>& invites,
                                           const QSet<QString>& knownGroupIds,
                                           const QSet<QString>& deletedGroupIds) {
    QStringList order;
    QHash<QString, QList<GroupInvite>> byScope;
    for (const GroupInvite& invite : invites) {
        const QString& scope = invite.checkpoint.scopeId;
        if (!byScope.contains(scope)) {
            order.append(scope);
        }
        byScope[scope].append(invite);
    }
    GroupInvitePartition out;
    for (const QString& scope : std::as_const(order)) {
        QList<GroupInvite>& group = byScope[scope];
        if (knownGroupIds.contains(scope) || deletedGroupIds.contains(scope)) {
            out.stale.append(group);
            continue;
        }
        std::stable_sort(group.begin(), group.end(), [](const GroupInvite& a, const GroupInvite& b) {
            return a.checkpoint.epoch > b.checkpoint.epoch;
        });
        out.pending.append(group.first());
        out.stale.append(group.mid(1));
    }
    return out;
}

}  // namespace kovra
