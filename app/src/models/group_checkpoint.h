#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "utilities/json_parse.h"

namespace kovra {

inline constexpr char kGroupRoleOwner[] = "owner";
inline constexpr char kGroupRoleMember[] = "member";
inline constexpr char kCheckpointTypeEqualGroup[] = "equal_group";

// One member as a checkpoint records it. Only deviceId, identityKey and role
// are signed; the name and platform may change without a new signature.
struct GroupCheckpointMember {
    QString deviceId;
    QString identityKey;  // base64url Ed25519
    QString role;         // "owner" or "member"
    std::optional<QString> displayName;
    std::optional<QString> platform;

    bool isOwner() const { return role == QLatin1String(kGroupRoleOwner); }

    Json toJson() const;
    // Wrongly typed members raise TypeError.
    static GroupCheckpointMember fromJson(const Json& map);

    bool operator==(const GroupCheckpointMember&) const = default;
};

// A signed, hash-chained record of a group's membership: epoch 1 for a new
// group, each change one epoch on, linked by the hash of the one before.
struct GroupCheckpoint {
    QString scopeId;  // the group id
    QString type;     // "equal_group"
    qint64 epoch = 0;
    qint64 createdAt = 0;         // ms since the epoch
    std::optional<QString> name;  // unsigned; never empty
    QString sendPolicy;           // "open" or "broadcast"
    QList<GroupCheckpointMember> members;
    QString previousCheckpointHash;  // empty at epoch 1
    QString signedBy;                // device id
    QString signature;               // base64url Ed25519 over payload()

    Json toJson() const;
    // Wrongly typed or missing members raise TypeError.
    static GroupCheckpoint fromJson(const Json& map);

    // The canonical text that is signed and hashed: fixed key order, members
    // sorted by device id in UTF-16 code-unit order, no white space.
    QString payload() const;
    // SHA-256 of the payload's UTF-8 bytes, base64url (43 characters).
    QCoro::Task<QString> checkpointHash() const;
    // Undecodable key or signature text gives false.
    QCoro::Task<bool> verify(QString identityKey) const;
    GroupCheckpoint copyWith(QString newSignature) const;

    bool operator==(const GroupCheckpoint&) const = default;
};

// A group's checkpoint as the stored group keeps it: the JSON object, its
// compact text and the checkpoint read from it, each made once and shared
// by every copy. A stored group is copied, compared, checked against and
// saved on every refresh; reading and writing the object each time cost more
// than the check itself.
class StoredCheckpoint {
public:
    // Implicit, so a group's field takes the JSON object as it is stored.
    StoredCheckpoint(Json value);
    // As the checkpoint's toJson, without reading that back.
    explicit StoredCheckpoint(const GroupCheckpoint& checkpoint);
    // Copies only, no moves: a moved-from value would hold nothing.
    StoredCheckpoint(const StoredCheckpoint&) = default;
    StoredCheckpoint& operator=(const StoredCheckpoint&) = default;

    const Json& get() const;
    operator const Json&() const { return get(); }
    const Json& operator*() const { return get(); }
    const Json* operator->() const { return &get(); }

    // The object's compact text, as toJsonBytes writes it.
    const std::string& text() const { return _state->text; }
    // GroupCheckpoint::fromJson of the object; raises what that raised.
    const GroupCheckpoint& read() const;

    friend bool operator==(const StoredCheckpoint& a, const StoredCheckpoint& b) {
        return a._state == b._state || a.get() == b.get();
    }
    friend bool operator==(const StoredCheckpoint& a, const Json& b) { return a.get() == b; }

private:
    struct State {
        std::string text;
        std::optional<GroupCheckpoint> checkpoint;
        std::exception_ptr unreadable;
        // Made from the checkpoint when first asked for: a group taken
        // from a checkpoint is mostly checked and saved, which need none.
        mutable std::once_flag treeMade;
        mutable Json json;
    };
    std::shared_ptr<const State> _state;
};

// The first member listed with the device id, or null.
const GroupCheckpointMember* firstCheckpointMember(const QList<GroupCheckpointMember>& members,
                                                   const QString& deviceId);

// The first device id listed more than once, if any.
std::optional<QString> duplicateDeviceId(const QList<GroupCheckpointMember>& members);

// The device's first entry in the checkpoint is an owner holding this
// identity key: the right to make any change.
bool isOwnerIn(const GroupCheckpoint& checkpoint, const QString& deviceId, const QString& identityKey);

// `members` is exactly `previous` without the device: every other member kept
// with its identity key and role, nothing added. Lists that repeat a device
// id never qualify, since a repeat could hide an added member.
bool isSelfRemovalAdvance(const GroupCheckpoint& previous, const QList<GroupCheckpointMember>& members,
                          const QString& deviceId);

// Whether a received checkpoint may be taken as the group's membership.
// Without a held checkpoint (an invitation) it must be signed by an owner it
// lists. With one, a newer checkpoint must also draw its authority from the
// held one: the signer an owner there with the same identity key, or a pure
// self-removal that keeps the send policy; one epoch ahead it must chain to
// the held hash. A held checkpoint of another group, duplicate or empty
// device ids and empty keys never pass.
QCoro::Task<bool> isAuthenticCheckpoint(GroupCheckpoint checkpoint, std::optional<GroupCheckpoint> held);

}  // namespace kovra
