#include "models/group_checkpoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "utilities/base64url.h"
#include "utilities/canonical_json.h"
#include "utilities/crypto.h"
#include "utilities/payload_signature.h"

namespace kovra {

namespace {

void putNonEmpty(Json& j, const char* key, const std::optional<QString>& value) {
    if (value && !value->isEmpty()) {
        j[key] = utf8(*value);
    }
}

QString hashOf(const QString& payload) {
    return base64UrlNoPadding(crypto::sha256(payload.toUtf8()));
}

QCoro::Task<QString> hashTask(QString payload) {
    co_return hashOf(payload);
}

QCoro::Task<bool> verifyTask(QString identityKey, QString payload, QString signature) {
    co_return verifyPayloadSignature(identityKey, payload, signature);
}

bool hasUnusableMember(const QList<GroupCheckpointMember>& members) {
    return std::any_of(members.begin(), members.end(), [](const GroupCheckpointMember& m) {
        return m.deviceId.isEmpty() || m.identityKey.isEmpty();
    });
}

bool isAuthentic(const GroupCheckpoint& c, const GroupCheckpoint* held) {
    if (duplicateDeviceId(c.members) || hasUnusableMember(c.members)) {
        return false;
    }
    if (held && held->scopeId != c.scopeId) {
        return false;
    }
    const bool newer = held && c.epoch > held->epoch;
    if (newer && c.epoch - 1 == held->epoch && c.previousCheckpointHash != hashOf(held->payload())) {
        return false;
    }
    const QString payload = c.payload();
    if (const GroupCheckpointMember* signer = firstCheckpointMember(c.members, c.signedBy)) {
        if (!signer->isOwner() || !verifyPayloadSignature(signer->identityKey, payload, c.signature)) {
            return false;
        }
        // A checkpoint naming its own owners proves nothing to a device that
        // holds an earlier one: the right to change must come from there.
        return !newer || isOwnerIn(*held, c.signedBy, signer->identityKey);
    }
    // A signer absent from its own checkpoint can only be a member leaving;
    // only the held checkpoint knows its key.
    if (!held) {
        return false;
    }
    const GroupCheckpointMember* signer = firstCheckpointMember(held->members, c.signedBy);
    if (!signer || !verifyPayloadSignature(signer->identityKey, payload, c.signature)) {
        return false;
    }
    if (signer->isOwner()) {
        return true;
    }
    // A leaving member may not lift an owners-only send policy on the way out.
    return isSelfRemovalAdvance(*held, c.members, c.signedBy) && c.sendPolicy == held->sendPolicy;
}

}  // namespace

Json GroupCheckpointMember::toJson() const {
    Json j = jsonObject(5);
    j["deviceId"] = utf8(deviceId);
    j["identityKey"] = utf8(identityKey);
    j["role"] = utf8(role);
    putNonEmpty(j, "displayName", displayName);
    putNonEmpty(j, "platform", platform);
    return j;
}

GroupCheckpointMember GroupCheckpointMember::fromJson(const Json& map) {
    GroupCheckpointMember m;
    m.deviceId = requireString(map, "deviceId", JsonFailure::typed());
    m.identityKey = requireString(map, "identityKey", JsonFailure::typed());
    m.role = requireString(map, "role", JsonFailure::typed());
    m.displayName = optionalString(map, "displayName", JsonFailure::typed());
    m.platform = optionalString(map, "platform", JsonFailure::typed());
    return m;
}

Json GroupCheckpoint::toJson() const {
    Json list = jsonArray(size_t(members.size()));
    for (const GroupCheckpointMember& m : members) {
        list.push_back(m.toJson());
    }
    Json j = jsonObject(10);
    j["scopeId"] = utf8(scopeId);
    j["type"] = utf8(type);
    j["epoch"] = epoch;
    j["createdAt"] = createdAt;
    j["sendPolicy"] = utf8(sendPolicy);
    j["members"] = std::move(list);
    j["previousCheckpointHash"] = utf8(previousCheckpointHash);
    j["signedBy"] = utf8(signedBy);
    j["signature"] = utf8(signature);
    putNonEmpty(j, "name", name);
    return j;
}

GroupCheckpoint GroupCheckpoint::fromJson(const Json& map) {
    GroupCheckpoint c;
    for (const Json& item : requireArray(map, "members", JsonFailure::typed())) {
        c.members.append(
            GroupCheckpointMember::fromJson(requireObjectItem(item, "members[]", JsonFailure::typed())));
    }
    c.scopeId = requireString(map, "scopeId", JsonFailure::typed());
    c.type = requireString(map, "type", JsonFailure::typed());
    c.epoch = requireInt(map, "epoch", JsonFailure::typed());
    c.createdAt = requireInt(map, "createdAt", JsonFailure::typed());
    if (const Json* name = jsonMember(map, "name");
        name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        c.name = jsonText(*name);
    }
    c.sendPolicy = requireString(map, "sendPolicy", JsonFailure::typed());
    c.previousCheckpointHash = requireString(map, "previousCheckpointHash", JsonFailure::typed());
    c.signedBy = requireString(map, "signedBy", JsonFailure::typed());
    c.signature = requireString(map, "signature", JsonFailure::typed());
    return c;
}

QString GroupCheckpoint::payload() const {
    std::vector<const GroupCheckpointMember*> sorted;
    sorted.reserve(size_t(members.size()));
    for (const GroupCheckpointMember& m : members) {
        sorted.push_back(&m);
    }
    // QString's operator< compares UTF-16 code units, the order every peer uses.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const GroupCheckpointMember* a, const GroupCheckpointMember* b) {
                         return a->deviceId < b->deviceId;
                     });
    QList<CanonicalPayloadWriter> memberTexts;
    memberTexts.reserve(qsizetype(sorted.size()));
    for (const GroupCheckpointMember* m : sorted) {
        CanonicalPayloadWriter w;
        w.addString("deviceId", m->deviceId)
            .addString("identityKey", m->identityKey)
            .addString("role", m->role);
        memberTexts.append(std::move(w));
    }
    return CanonicalPayloadWriter()
        .addString("scopeId", scopeId)
        .addString("type", type)
        .addInt("epoch", epoch)
        .addInt("createdAt", createdAt)
        .addString("sendPolicy", sendPolicy)
        .addObjectList("members", memberTexts)
        .addString("previousCheckpointHash", previousCheckpointHash)
        .addString("signedBy", signedBy)
        .toString();
}

// Both build their inputs before the coroutine starts, so a temporary
// checkpoint is safe to ask.
QCoro::Task<QString> GroupCheckpoint::checkpointHash() const {
    return hashTask(payload());
}

QCoro::Task<bool> GroupCheckpoint::verify(QString identityKey) const {
    return verifyTask(std::move(identityKey), payload(), signature);
}

GroupCheckpoint GroupCheckpoint::copyWith(QString newSignature) const {
    GroupCheckpoint c = *this;
    c.signature = std::move(newSignature);
    return c;
}

const GroupCheckpointMember* firstCheckpointMember(const QList<GroupCheckpointMember>& members,
                                                   const QString& deviceId) {
    const auto it = std::find_if(members.begin(), members.end(),
                                 [&](const GroupCheckpointMember& m) { return m.deviceId == deviceId; });
    return it == members.end() ? nullptr : &*it;
}

std::optional<QString> duplicateDeviceId(const QList<GroupCheckpointMember>& members) {
    for (qsizetype i = 0; i < members.size(); ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            if (members[j].deviceId == members[i].deviceId) {
                return members[i].deviceId;
            }
        }
    }
    return std::nullopt;
}

bool isOwnerIn(const GroupCheckpoint& checkpoint, const QString& deviceId, const QString& identityKey) {
    const GroupCheckpointMember* m = firstCheckpointMember(checkpoint.members, deviceId);
    return m && m->isOwner() && m->identityKey == identityKey;
}

bool isSelfRemovalAdvance(const GroupCheckpoint& previous, const QList<GroupCheckpointMember>& members,
                          const QString& deviceId) {
    if (firstCheckpointMember(members, deviceId) || duplicateDeviceId(members) ||
        duplicateDeviceId(previous.members)) {
        return false;
    }
    qsizetype others = 0;
    for (const GroupCheckpointMember& old : previous.members) {
        if (old.deviceId == deviceId) {
            continue;
        }
        ++others;
        const GroupCheckpointMember* kept = firstCheckpointMember(members, old.deviceId);
        if (!kept || kept->identityKey != old.identityKey || kept->role != old.role) {
            return false;
        }
    }
    return others == members.size();
}

QCoro::Task<bool> isAuthenticCheckpoint(GroupCheckpoint checkpoint, std::optional<GroupCheckpoint> held) {
    co_return isAuthentic(checkpoint, held ? &*held : nullptr);
}

}  // namespace kovra
