#pragma once

#include <QDateTime>
#include <QString>
#include <memory>

#include "fake_secure_key_store.h"
#include "models/group_checkpoint.h"
#include "models/signed_device.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/cloud/envelope_send.h"
#include "services/device/identity_service.h"
#include "services/groups/group_governance_service.h"
#include "services/groups/group_invite_service.h"
#include "utilities/base64url.h"

namespace kovra::test {

// One installation for group tests: its own identity over an in-memory key
// store, and the signed record its cloud calls carry.
struct GroupPeer {
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    std::unique_ptr<IdentityService> identity;
    QString name;

    static std::unique_ptr<GroupPeer> load(QString name) {
        auto peer = std::make_unique<GroupPeer>();
        peer->name = std::move(name);
        peer->identity = runTask(IdentityService::load(peer->store, Clock::system()));
        return peer;
    }

    const QString& id() const { return identity->deviceId(); }
    EnvelopeRecipientRef ref() const { return {identity->deviceId(), identity->identityPublicKey()}; }

    SignedDeviceEnvelope envelope() const {
        SignedDeviceEnvelope r;
        r.nonce = newNonce();
        r.id = identity->deviceId();
        r.name = name;
        r.platform = QStringLiteral("linux");
        r.identity = identity->identityPublicKey();
        r.ephemeral = identity->ephemeralPublicKey();
        r.ttl = 3600;
        r.sig = runTask(identity->signPayload(r.signaturePayload()));
        return r;
    }
    ActorProvider actor() const {
        return [this](bool) -> QCoro::Task<SignedDeviceEnvelope> { co_return envelope(); };
    }

    GroupCheckpointMember entry(const char* role) const {
        return GroupCheckpointMember{id(), identity->identityPublicKey(), QString::fromLatin1(role), name,
                                     QStringLiteral("linux")};
    }

    // The checkpoint signed by this device, whatever it lists.
    GroupCheckpoint signedAsIs(GroupCheckpoint c) const {
        c.signedBy = id();
        c.signature = runTask(identity->signPayload(c.payload()));
        return c;
    }
};

inline GroupCheckpoint unsignedCheckpoint(QString scopeId, QList<GroupCheckpointMember> members,
                                          qint64 epoch = 1) {
    GroupCheckpoint c;
    c.scopeId = std::move(scopeId);
    c.type = QStringLiteral("equal_group");
    c.epoch = epoch;
    c.createdAt = 1'700'000'000'000;
    c.name = QStringLiteral("Team");
    c.sendPolicy = QStringLiteral("open");
    c.members = std::move(members);
    return c;
}

// A new group of `owner` with these members, stored on the cloud and each
// member invited for a day.
inline GroupCheckpoint inviteToNewGroup(CloudApiService& api, const GroupPeer& owner,
                                        QList<GroupCheckpointMember> members, const QString& scopeId,
                                        const QString& name) {
    const GroupCheckpoint c = runTask(GroupGovernanceService(*owner.identity)
                                          .createEqualGroup(std::move(members), name, owner.name, scopeId,
                                                            GroupSendPolicy::open));
    const qint64 expires = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
    runTask(GroupInviteService(api, *owner.identity).publishAndInvite(owner.envelope(), c, expires, name));
    return c;
}

}  // namespace kovra::test
