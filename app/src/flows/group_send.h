#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <utility>

#include "flows/screen_port.h"
#include "models/group_destination.h"
#include "program/app_state.h"
#include "services/cloud/envelope_send.h"

namespace kovra {

class AppLocalizations;

// Where the screens' sends to a group differ; everything else is one flow.
struct GroupSendRules {
    QString logPrefix;             // "HomeScreen: " or "GroupsScreen: "
    bool needsPrekeyAvailability;  // recipients only with a prekey known usable, looked up first
    bool logsRecipients;           // the recipient choice is logged
    bool logsRun;                  // the run is logged as it starts
    bool buildsRecordFirst;        // this device's record is built before the job; a failure gives the files back
    bool registersDevice;          // this device's record is registered before the upload
    bool publishesOwnPrekey;       // this device's prekey is published before the upload
    bool keepsFiles;               // files not sent become the pending files again
    bool callerWaits;              // the entry returns once the send ends, not once its job shows
    bool marksSending;             // the screen shows a send to a group running meanwhile
    // The snack bar when nobody can receive: title and second line.
    std::pair<QString, QString> (*noRecipients)(const AppLocalizations& l10n, const QString& groupName);
};
const GroupSendRules& groupSendRules(ScreenKind kind);

// The devices a send to `group` is sealed for: each member with a device id
// other than `ownDeviceId` and an identity key, in the order first met; a
// later member with the same device id takes the earlier one's place. With
// `prekeyAvailability`, only devices it records as having a usable prekey.
QList<EnvelopeRecipientRef> groupRecipients(const GroupDestination& group, const QString& ownDeviceId,
                                            const QHash<QString, bool>* prekeyAvailability = nullptr);

// The members as the prekey check asks for them, in member order.
QList<PrekeyMember> prekeyMembersOf(const QList<GroupMember>& members);

}  // namespace kovra
