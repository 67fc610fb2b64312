// Group checkpoints, kept as a chain, and the push-only group relays.
#include <QSet>
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

constexpr char kSendPolicyBroadcast[] = "broadcast";

QStringList deviceIds(const Json& body) {
    const std::vector<QString> ids = requireArrayOf(body, "recipientDeviceIds", jsonString);
    return QStringList(ids.begin(), ids.end());
}

// The actor as a member of the checkpoint, under the key it is bound to.
const GroupCheckpointMember* memberOf(const GroupCheckpoint* checkpoint, const SignedDeviceEnvelope& actor) {
    const GroupCheckpointMember* m =
        checkpoint ? firstCheckpointMember(checkpoint->members, actor.id) : nullptr;
    return m && m->identityKey == actor.identity ? m : nullptr;
}

bool isListed(const GroupCheckpoint* checkpoint, const QString& deviceId) {
    return checkpoint && firstCheckpointMember(checkpoint->members, deviceId);
}

}  // namespace

void EmulatorCore::pushMailboxWakeup(const QStringList& deviceIds, const QString& messageType,
                                     const QString& title, const QString& body) {
    Json event{{"type", "mailbox.available"}, {"messageType", utf8(messageType)}, {"title", utf8(title)}};
    if (!body.isEmpty()) {
        event["body"] = utf8(body);
    }
    for (const QString& id : deviceIds) {
        pushEvent(id, event);
    }
}

QCoro::Task<Reply> EmulatorCore::getCheckpoint(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    co_await exchange.requireNoBody();
    const auto it = _groups.find(exchange.segments[2]);
    if (it == _groups.end()) {
        refuse(404, QStringLiteral("no checkpoint"));
    }
    // A removed member is refused: that is how it learns to drop the group.
    if (!memberOf(&it->second.current, self)) {
        refuse(403, QStringLiteral("not a member"));
    }
    co_return Reply::json(it->second.current.toJson());
}

QCoro::Task<Reply> EmulatorCore::putCheckpoint(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    const QString scopeId = exchange.segments[2];
    const Json body = co_await exchange.readJsonObject();
    GroupCheckpoint c = GroupCheckpoint::fromJson(body);
    if (c.scopeId != scopeId) {
        refuse(400, QStringLiteral("scopeId does not match the path"));
    }
    if (c.signedBy != self.id) {
        refuse(403, QStringLiteral("signedBy must be the actor"));
    }
    if (c.members.size() > kMaxCheckpointMembers) {
        refuse(400, QStringLiteral("too many members"));
    }
    const auto stored = _groups.find(scopeId);
    std::optional<GroupCheckpoint> held;
    if (stored != _groups.end()) {
        if (c == stored->second.current) {
            co_return Reply::json(Json::object());  // a repeated publish
        }
        held = stored->second.current;
    }
    // Two owners publishing on the same base: the second one is one epoch behind.
    const bool chains =
        held ? c.epoch == held->epoch + 1 : c.epoch == 1 && c.previousCheckpointHash.isEmpty();
    if (!chains) {
        refuse(409, QStringLiteral("checkpoint conflict"));
    }
    // The signature must be the actor's own key, whether the signer is
    // listed (an owner) or leaving (listed only in the held checkpoint).
    const GroupCheckpointMember* signer = firstCheckpointMember(c.members, c.signedBy);
    if (!signer && held) {
        signer = firstCheckpointMember(held->members, c.signedBy);
    }
    if (!signer || signer->identityKey != self.identity) {
        refuse(403, QStringLiteral("checkpoint not authentic"));
    }
    if (!co_await isAuthenticCheckpoint(c, held)) {
        refuse(403, QStringLiteral("checkpoint not authentic"));
    }
    GroupEntry& group = _groups[scopeId];
    if (held) {
        group.previous = std::move(group.current);
    }
    group.current = std::move(c);
    co_return Reply::json(Json::object());
}

QCoro::Task<Reply> EmulatorCore::deleteCheckpoint(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    const Json body = co_await exchange.readJsonObject();
    const QString groupName = requireString(body, "groupName");
    const auto it = _groups.find(exchange.segments[2]);
    if (it == _groups.end()) {
        refuse(404, QStringLiteral("no checkpoint"));
    }
    if (!isOwnerIn(it->second.current, self.id, self.identity)) {
        refuse(403, QStringLiteral("only an owner deletes a group"));
    }
    QStringList others;
    for (const GroupCheckpointMember& m : std::as_const(it->second.current.members)) {
        if (m.deviceId != self.id && !others.contains(m.deviceId)) {
            others.append(m.deviceId);
        }
    }
    _groups.erase(it);
    pushMailboxWakeup(others, QStringLiteral("group.deleted"), groupName, {});
    co_return Reply::json(Json::object());
}

// Relayed, never stored: the sender is the actor under its registered name,
// and only members hear it.
QCoro::Task<Reply> EmulatorCore::sendGroupMessage(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    const Json body = co_await exchange.readJsonObject();
    const QString groupId = requireString(body, "groupId");
    const QString groupName = requireString(body, "groupName");
    requireString(body, "senderName");
    const QString message = requireString(body, "message");
    const QStringList recipients = deviceIds(body);
    if (message.size() > kMaxGroupMessageLength) {
        refuse(400, QStringLiteral("message too long"));
    }
    const auto it = _groups.find(groupId);
    if (it == _groups.end()) {
        refuse(404, QStringLiteral("no checkpoint"));
    }
    const GroupCheckpoint& current = it->second.current;
    const GroupCheckpointMember* member = memberOf(&current, self);
    if (!member) {
        refuse(403, QStringLiteral("not a member"));
    }
    if (current.sendPolicy == QLatin1String(kSendPolicyBroadcast) && !member->isOwner()) {
        refuse(403, QStringLiteral("only owners send in this group"));
    }
    QStringList to;
    for (const QString& id : recipients) {
        if (id != self.id && isListed(&current, id) && !to.contains(id)) {
            to.append(id);
        }
    }
    const auto registered = _devices.find(self.id);
    const QString name = registered != _devices.end() && registered->second.record
                             ? registered->second.record->name
                             : self.name;
    pushMailboxWakeup(to, QStringLiteral("group.message"), groupName, name + QStringLiteral(": ") + message);
    co_return Reply::json(Json{{"recipients", to.size()}});
}

// The previous checkpoint counts too: a member that leaves sends its notice
// while its removal is being published.
QCoro::Task<Reply> EmulatorCore::notifyMembership(Exchange& exchange) {
    const SignedDeviceEnvelope self = actor(exchange);
    const Json body = co_await exchange.readJsonObject();
    const QString groupId = requireString(body, "groupId");
    const QString groupName = requireString(body, "groupName");
    const QString action = requireString(body, "action");
    const QString deviceId = requireString(body, "deviceId");
    const QString deviceName = requireString(body, "deviceName");
    const QStringList recipients = deviceIds(body);
    const QString reason = optionalString(body, "reason").value_or(QString()).trimmed();
    if (action != QLatin1String("added") && action != QLatin1String("removed")) {
        refuse(400, QStringLiteral("invalid action"));
    }
    const auto it = _groups.find(groupId);
    if (it == _groups.end()) {
        refuse(404, QStringLiteral("no checkpoint"));
    }
    const GroupCheckpoint* current = &it->second.current;
    const GroupCheckpoint* previous = it->second.previous ? &*it->second.previous : nullptr;
    if (!memberOf(current, self) && !memberOf(previous, self)) {
        refuse(403, QStringLiteral("not a member"));
    }
    QStringList to;
    for (const QString& id : recipients + QStringList{deviceId}) {
        if (id != self.id && (isListed(current, id) || isListed(previous, id) || id == deviceId) &&
            !to.contains(id)) {
            to.append(id);
        }
    }
    QString notice =
        deviceName + (action == QLatin1String("added") ? QStringLiteral(" was added to the group")
                                                       : QStringLiteral(" left the group"));
    if (!reason.isEmpty()) {
        notice += QStringLiteral(": ") + reason;
    }
    pushMailboxWakeup(to, QStringLiteral("group.membership.") + action, groupName, notice);
    co_return Reply::json(Json{{"recipients", to.size()}});
}

}  // namespace kovra::emu
