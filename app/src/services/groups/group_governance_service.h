#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "models/group_checkpoint.h"
#include "models/group_send_policy.h"
#include "utilities/clock.h"
#include "utilities/errors.h"

namespace kovra {

class IdentityService;

// A change this device may not make; nothing was signed.
class GroupGovernanceException : public KovraException {
public:
    explicit GroupGovernanceException(QString reason)
        : KovraException(QStringLiteral("GroupGovernanceException: ") + reason), _reason(std::move(reason)) {}
    const QString& reason() const noexcept { return _reason; }

private:
    QString _reason;
};

// Makes and signs this device's checkpoints: the first one of a new group and
// the next one after a change. Only changes that peers will accept as
// authentic are signed.
class GroupGovernanceService {
public:
    explicit GroupGovernanceService(IdentityService& identity, const Clock& clock = Clock::system());

    // This device first, as owner, then the given members other than itself.
    QCoro::Task<GroupCheckpoint> createEqualGroup(QList<GroupCheckpointMember> members, QString name,
                                                  QString ownerDisplayName, QString scopeId,
                                                  GroupSendPolicy sendPolicy);
    // The given members unchanged, one epoch after `previous`. An owner may
    // make any change; anyone else may only remove itself, and then the send
    // policy stays that of `previous`.
    QCoro::Task<GroupCheckpoint> advance(QList<GroupCheckpointMember> members, QString name,
                                         GroupCheckpoint previous, GroupSendPolicy sendPolicy);

private:
    QList<GroupCheckpointMember> _withSelfAsOwner(const QList<GroupCheckpointMember>& members,
                                                  const QString& ownerDisplayName) const;
    bool _isOwnerIn(const GroupCheckpoint& previous) const;
    bool _isSelfRemovalAdvance(const GroupCheckpoint& previous,
                               const QList<GroupCheckpointMember>& members) const;
    QCoro::Task<GroupCheckpoint> _sign(GroupCheckpoint checkpoint);

    IdentityService& _identity;
    const Clock& _clock;
};

}  // namespace kovra
