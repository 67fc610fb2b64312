#include "services/groups/group_governance_service.h"

#include <limits>

#include "build_constants.h"
#include "services/device/identity_service.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// Two entries for one device would make the signed member order depend on
// the sort and could hide an added member in a later self-removal.
void refuseDuplicates(const QList<GroupCheckpointMember>& members, const QString& scopeId) {
    if (const auto id = duplicateDeviceId(members)) {
        throw GroupGovernanceException(
            QStringLiteral("device %1 is listed more than once in %2").arg(*id, scopeId));
    }
}

std::optional<QString> nonEmpty(QString text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(std::move(text));
}

}  // namespace

GroupGovernanceService::GroupGovernanceService(IdentityService& identity, const Clock& clock)
    : _identity(identity), _clock(clock) {}

QCoro::Task<GroupCheckpoint> GroupGovernanceService::createEqualGroup(QList<GroupCheckpointMember> members,
                                                                      QString name, QString ownerDisplayName,
                                                                      QString scopeId,
                                                                      GroupSendPolicy sendPolicy) {
    const QString policy = groupSendPolicyWireName(sendPolicy);
    xPrint(
        QStringLiteral("GroupGovernanceService: createEqualGroup: scopeId=%1 members=%2 ownerDisplayName=%3 "
                       "name=%4 sendPolicy=%5")
            .arg(scopeId, QString::number(members.size()), ownerDisplayName, name, policy));
    GroupCheckpoint c;
    c.members = _withSelfAsOwner(members, ownerDisplayName);
    refuseDuplicates(c.members, scopeId);
    c.scopeId = scopeId;
    c.type = QString::fromLatin1(kCheckpointTypeEqualGroup);
    c.epoch = 1;
    c.createdAt = _clock.nowMs();
    c.name = nonEmpty(name);
    c.sendPolicy = policy;
    c.signedBy = _identity.deviceId();
    co_return co_await _sign(std::move(c));
}

QCoro::Task<GroupCheckpoint> GroupGovernanceService::advance(QList<GroupCheckpointMember> members,
                                                             QString name, GroupCheckpoint previous,
                                                             GroupSendPolicy sendPolicy) {
    xPrint(QStringLiteral(
               "GroupGovernanceService: advance: scopeId=%1 epoch=%2 members=%3 name=%4 sendPolicy=%5")
               .arg(previous.scopeId, QString::number(previous.epoch), QString::number(members.size()), name,
                    groupSendPolicyWireName(sendPolicy)));
    const bool owner = _isOwnerIn(previous);
    if (!owner && !_isSelfRemovalAdvance(previous, members)) {
        throw GroupGovernanceException(
            QStringLiteral("device %1 is not an owner of %2").arg(_identity.deviceId(), previous.scopeId));
    }
    refuseDuplicates(members, previous.scopeId);
    if (previous.epoch == std::numeric_limits<qint64>::max()) {
        throw GroupGovernanceException(QStringLiteral("epoch of %1 is exhausted").arg(previous.scopeId));
    }
    GroupCheckpoint c;
    c.scopeId = previous.scopeId;
    c.type = previous.type;
    c.epoch = previous.epoch + 1;
    c.createdAt = _clock.nowMs();
    c.name = nonEmpty(name);
    // A member leaving may not change who is allowed to send.
    c.sendPolicy = owner ? groupSendPolicyWireName(sendPolicy) : previous.sendPolicy;
    c.members = std::move(members);
    c.previousCheckpointHash = co_await previous.checkpointHash();
    c.signedBy = _identity.deviceId();
    co_return co_await _sign(std::move(c));
}

QList<GroupCheckpointMember> GroupGovernanceService::_withSelfAsOwner(
    const QList<GroupCheckpointMember>& members, const QString& ownerDisplayName) const {
    QList<GroupCheckpointMember> out;
    out.reserve(members.size() + 1);
    out.append(GroupCheckpointMember{_identity.deviceId(), _identity.identityPublicKey(),
                                     QString::fromLatin1(kGroupRoleOwner), nonEmpty(ownerDisplayName),
                                     QString::fromUtf8(build::kPlatform)});
    for (const GroupCheckpointMember& m : members) {
        if (m.deviceId != _identity.deviceId()) {
            out.append(m);
        }
    }
    return out;
}

// Ownership is judged with this device's current key, as peers judge it: an
// entry left from an earlier key would sign checkpoints nobody accepts.
bool GroupGovernanceService::_isOwnerIn(const GroupCheckpoint& previous) const {
    return isOwnerIn(previous, _identity.deviceId(), _identity.identityPublicKey());
}

bool GroupGovernanceService::_isSelfRemovalAdvance(const GroupCheckpoint& previous,
                                                   const QList<GroupCheckpointMember>& members) const {
    xPrint(QStringLiteral("GroupGovernanceService: _isSelfRemovalAdvance: scopeId=%1").arg(previous.scopeId));
    // Peers check a leaving member's signature with its key in `previous`.
    const GroupCheckpointMember* self = firstCheckpointMember(previous.members, _identity.deviceId());
    return self && self->identityKey == _identity.identityPublicKey() &&
           isSelfRemovalAdvance(previous, members, _identity.deviceId());
}

QCoro::Task<GroupCheckpoint> GroupGovernanceService::_sign(GroupCheckpoint checkpoint) {
    auto signing = _identity.signPayload(checkpoint.payload());
    QString signature = co_await std::move(signing);
    co_return checkpoint.copyWith(std::move(signature));
}

}  // namespace kovra
