#include "models/group_checkpoint.h"

#include <QSet>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "utilities/base64url.h"
#include "utilities/canonical_json.h"
#include "utilities/crypto.h"
#include "utilities/json_text.h"
#include "utilities/payload_signature.h"

namespace kovra {

namespace {

// A checkpoint's JSON, listed once for the tree and for the text. Empty
// optional texts are left out.
template <typename Out>
void memberFields(const GroupCheckpointMember& m, Out& out) {
    out.text("deviceId", m.deviceId);
    out.text("identityKey", m.identityKey);
    out.text("role", m.role);
    out.optionalText("displayName", m.displayName);
    out.optionalText("platform", m.platform);
}

template <typename Out>
void checkpointFields(const GroupCheckpoint& c, Out& out) {
    out.text("scopeId", c.scopeId);
    out.text("type", c.type);
    out.integer("epoch", c.epoch);
    out.integer("createdAt", c.createdAt);
    out.text("sendPolicy", c.sendPolicy);
    out.records("members", c.members, [](const GroupCheckpointMember& m, Out& o) { memberFields(m, o); });
    out.text("previousCheckpointHash", c.previousCheckpointHash);
    out.text("signedBy", c.signedBy);
    out.text("signature", c.signature);
    out.optionalText("name", c.name);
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

bool holdsUtf16(const std::optional<QString>& text) {
    return !text || text->isValidUtf16();
}

// What fromJson(checkpoint.toJson()) gives, without writing and reading: the
// writer leaves out empty optional texts and UTF-8 keeps every other text as
// it is. A text UTF-8 cannot hold (a lone surrogate) takes the long way.
std::optional<GroupCheckpoint> readBackOf(const GroupCheckpoint& c) {
    const auto emptyOptional = [](const GroupCheckpointMember& m) {
        return (m.displayName && m.displayName->isEmpty()) || (m.platform && m.platform->isEmpty());
    };
    const auto whole = [](const GroupCheckpointMember& m) {
        return m.deviceId.isValidUtf16() && m.identityKey.isValidUtf16() && m.role.isValidUtf16() &&
               holdsUtf16(m.displayName) && holdsUtf16(m.platform);
    };
    const bool wholeTexts = c.scopeId.isValidUtf16() && c.type.isValidUtf16() && holdsUtf16(c.name) &&
                            c.sendPolicy.isValidUtf16() && c.previousCheckpointHash.isValidUtf16() &&
                            c.signedBy.isValidUtf16() && c.signature.isValidUtf16() &&
                            std::all_of(c.members.begin(), c.members.end(), whole);
    if (!wholeTexts) {
        return std::nullopt;
    }
    GroupCheckpoint read = c;
    if (read.name && read.name->isEmpty()) {
        read.name.reset();
    }
    if (std::any_of(c.members.begin(), c.members.end(), emptyOptional)) {
        for (GroupCheckpointMember& m : read.members) {
            if (m.displayName && m.displayName->isEmpty()) {
                m.displayName.reset();
            }
            if (m.platform && m.platform->isEmpty()) {
                m.platform.reset();
            }
        }
    }
    return read;
}

}  // namespace

StoredCheckpoint::StoredCheckpoint(Json value) {
    auto state = std::make_shared<State>();
    state->text = jsonTextOf(value);
    try {
        state->checkpoint = GroupCheckpoint::fromJson(value);
    } catch (...) {
        state->unreadable = std::current_exception();
    }
    std::call_once(state->treeMade, [&] { state->json = std::move(value); });
    _state = std::move(state);
}

StoredCheckpoint::StoredCheckpoint(const GroupCheckpoint& checkpoint) {
    auto state = std::make_shared<State>();
    CompactJsonWriter w;
    w.beginObject();
    JsonTextFields out{w};
    checkpointFields(checkpoint, out);
    w.endObject();
    state->text = w.take();
    state->checkpoint = readBackOf(checkpoint);
    if (!state->checkpoint) {
        Json tree = checkpoint.toJson();
        state->checkpoint = GroupCheckpoint::fromJson(tree);
        std::call_once(state->treeMade, [&] { state->json = std::move(tree); });
    }
    _state = std::move(state);
}

const Json& StoredCheckpoint::get() const {
    // The read-back checkpoint differs from the one given only in what its
    // JSON leaves out, so its tree is the given one's.
    std::call_once(_state->treeMade, [this] { _state->json = _state->checkpoint->toJson(); });
    return _state->json;
}

const GroupCheckpoint& StoredCheckpoint::read() const {
    if (_state->unreadable) {
        std::rethrow_exception(_state->unreadable);
    }
    return *_state->checkpoint;
}

Json GroupCheckpointMember::toJson() const {
    Json j = jsonObject(5);
    JsonTreeFields out{j};
    memberFields(*this, out);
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
    Json j = jsonObject(10);
    JsonTreeFields out{j};
    checkpointFields(*this, out);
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
    // One pass: every received checkpoint is checked, members by the dozen.
    QSet<QString> seen;
    seen.reserve(members.size());
    for (const GroupCheckpointMember& m : members) {
        if (seen.contains(m.deviceId)) {
            return m.deviceId;
        }
        seen.insert(m.deviceId);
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
