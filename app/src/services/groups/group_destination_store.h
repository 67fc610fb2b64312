#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "models/group_checkpoint.h"
#include "models/group_destination.h"

namespace kovra::platform {
class PreferencesStore;
}

namespace kovra {

// Loads and saves this installation's groups as one preference, and makes new
// groups and members. It keeps no list of its own: every load reads the
// preference, every save replaces it whole.
class GroupDestinationStore {
public:
    using IdFactory = std::function<QString()>;
    using NowMs = std::function<qint64()>;

    // Defaults: "group-" + a random token, the wall clock, the process's
    // preferences.
    explicit GroupDestinationStore(IdFactory idFactory = {}, NowMs clock = {},
                                   platform::PreferencesStore* preferences = nullptr);

    // Sorted by lower-cased name. A stored group that cannot be read is left
    // out and logged, and the preference is kept as it is; stored text that
    // is not a list raises.
    QCoro::Task<QList<GroupDestination>> load();
    // In the order given. A group that would not read back is refused before
    // anything is written, so the stored list stays readable; a failed write
    // raises PreferencesWriteError.
    void save(const QList<GroupDestination>& groups);

    GroupDestination newEqualGroup(QString name, std::optional<GroupMember> owner,
                                   GroupSendPolicy sendPolicy);
    GroupMember newOwnerDevice(QString ownDeviceId, QString ownIdentityKey, QString ownName);
    GroupMember newDeviceMember(QString deviceId, QString identityKey, QString name, QString platform);

    // The local group a checkpoint describes, keeping what this device knew
    // of each member from `fallbackGroup`. A checkpoint entry without a
    // device id or identity key is left out. An unknown send policy raises.
    GroupDestination groupFromCheckpoint(const GroupCheckpoint& checkpoint, const QString& ownDeviceId,
                                         const QString& ownName, const QString& groupName,
                                         const std::optional<GroupDestination>& fallbackGroup = std::nullopt);

private:
    // `previous`: the fallback group's first member with the entry's device id.
    std::optional<GroupMember> _memberFromCheckpoint(const GroupCheckpointMember& entry,
                                                     const QString& ownDeviceId, const QString& ownName,
                                                     const GroupMember* previous) const;
    platform::PreferencesStore& _preferences() const;

    IdFactory _idFactory;
    NowMs _clock;
    platform::PreferencesStore* _preferencesOverride;
};

}  // namespace kovra
