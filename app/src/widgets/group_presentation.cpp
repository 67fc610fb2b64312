#include "widgets/group_presentation.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>

#include "l10n/app_localizations.h"

namespace kovra {

namespace {

const QString kRoleOwner = QStringLiteral("Owner");
const QString kRoleMember = QStringLiteral("Member");

bool present(const std::optional<QString>& text) {
    return text && !text->isEmpty();
}

}  // namespace

QString groupInitials(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("?");
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = graphemes.toNextBoundary();
    return trimmed.left(end > 0 ? end : trimmed.size()).toUpper();
}

bool canManageGroup(const GroupDestination& group, const std::optional<GroupOwnerIdentity>& identity) {
    return identity && isLocalOwnerById(group, identity->deviceId);
}

bool canLeaveGroup(const GroupDestination& group, const std::optional<GroupOwnerIdentity>& identity) {
    return identity && !isLocalOwnerById(group, identity->deviceId) && localMemberById(group, *identity);
}

bool isLocalMember(const GroupMember& member, const MemberContext& context) {
    return (member.deviceId && member.deviceId == context.ownDeviceId) || isSyntheticOwner(member);
}

bool hasPublishedPrekey(const GroupMember& member, const MemberContext& context) {
    if (!member.deviceId || member.deviceId == context.ownDeviceId) {
        return true;
    }
    return context.prekeyAvailability.value(*member.deviceId, false);
}

bool canRemoveMember(const GroupMember& member, const MemberContext& context) {
    return context.canManage && member.role == GroupMemberRole::member && !isLocalMember(member, context);
}

bool memberActionsOffered(const GroupMember& member, const MemberContext& context) {
    return context.canManage && !isLocalMember(member, context);
}

QList<GroupMember> orderedMembers(const QList<GroupMember>& members, const MemberContext& context) {
    QList<GroupMember> ordered = members;
    std::stable_sort(ordered.begin(), ordered.end(), [&context](const GroupMember& a, const GroupMember& b) {
        const bool localA = isLocalMember(a, context);
        const bool localB = isLocalMember(b, context);
        if (localA != localB) {
            return localA;
        }
        const bool ownerA = a.role == GroupMemberRole::owner;
        const bool ownerB = b.role == GroupMemberRole::owner;
        if (ownerA != ownerB) {
            return ownerA;
        }
        return a.name.toLower() < b.name.toLower();
    });
    return ordered;
}

QString memberName(const GroupMember& member, const MemberContext& context, const AppLocalizations& strings) {
    if (isLocalMember(member, context) &&
        (member.name.isEmpty() || member.name == QLatin1String(kThisDeviceName))) {
        return present(context.ownDeviceName) ? *context.ownDeviceName : strings.candidateCurrentDevice();
    }
    return safeDisplayName(member.name);
}

QString memberSubtitle(const GroupMember& member, const MemberContext& context,
                       const AppLocalizations& strings) {
    QStringList parts{member.role == GroupMemberRole::owner ? kRoleOwner : kRoleMember};
    const std::optional<QString>& platform = isSyntheticOwner(member) ? context.ownPlatform : member.platform;
    if (present(platform)) {
        parts.append(*platform);
    }
    if (member.inviteStatus == QLatin1String("declined")) {
        parts.append(strings.memberDeclinedInvite());
    } else if (member.inviteStatus == QLatin1String("invited")) {
        parts.append(strings.memberInvited());
    } else if (member.inviteStatus == QLatin1String("accepted")) {
        parts.append(strings.memberAccepted());
    }
    if (!hasPublishedPrekey(member, context)) {
        parts.append(strings.memberWaitingForPrekey());
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString memberTrailing(const GroupMember& member, const MemberContext& context,
                       const AppLocalizations& strings) {
    if (isLocalMember(member, context)) {
        return strings.memberThisDeviceLower();
    }
    return member.role == GroupMemberRole::owner ? QStringLiteral("owner") : QStringLiteral("member");
}

QList<MemberAction> memberActions(const GroupMember& member, const MemberContext& context) {
    if (!memberActionsOffered(member, context)) {
        return {};
    }
    QList<MemberAction> actions{MemberAction::reinvite};
    actions.append(member.role == GroupMemberRole::member ? MemberAction::makeOwner
                                                          : MemberAction::makeMember);
    if (canRemoveMember(member, context)) {
        actions.append(MemberAction::remove);
    }
    return actions;
}

double memberOpacity(const GroupMember& member, const MemberContext& context) {
    return hasPublishedPrekey(member, context) ? 1.0 : kMemberWithoutPrekeyOpacity;
}

GroupCheckpointBadge groupCheckpointBadge(const std::optional<StoredCheckpoint>& stored) {
    GroupCheckpointBadge badge;
    if (!stored) {
        return badge;
    }
    badge.stored = true;
    try {
        badge.checkpoint = stored->read();
        badge.epoch = badge.checkpoint->epoch;
    } catch (const std::exception&) {
        if (const Json* epoch = jsonMember(*stored, "epoch")) {
            badge.epoch = jsonInteger(*epoch);
        }
    }
    return badge;
}

QString checkpointHashPrefix(const QString& hash) {
    return hash.left(8);
}

}  // namespace kovra
