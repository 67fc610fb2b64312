#include "widgets/group_dialog_models.h"

#include <algorithm>

#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/lan/discovery_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/logging.h"
#include "widgets/group_presentation.h"

namespace kovra {

namespace {

// Whether a boundary at `at` falls between the halves of a surrogate pair.
bool splitsPair(const QString& text, qsizetype at) {
    return at > 0 && at < text.size() && text.at(at - 1).isHighSurrogate() && text.at(at).isLowSurrogate();
}

// At most `limit` units of `text`, without half a pair at the end.
qsizetype cutWithin(const QString& text, qsizetype limit) {
    qsizetype cut = std::min(limit, text.size());
    if (splitsPair(text, cut)) {
        --cut;
    }
    return cut;
}

}  // namespace

FittedText fitTextToLimit(const QString& previous, const QString& edited, int cursor, int limit) {
    if (edited.size() <= limit) {
        return {edited, cursor};
    }
    const qsizetype shorter = std::min(previous.size(), edited.size());
    qsizetype prefix = 0;
    while (prefix < shorter && previous.at(prefix) == edited.at(prefix)) {
        ++prefix;
    }
    // The unchanged parts end and start between whole characters.
    if (splitsPair(edited, prefix)) {
        --prefix;
    }
    qsizetype suffix = 0;
    while (suffix < shorter - prefix &&
           previous.at(previous.size() - 1 - suffix) == edited.at(edited.size() - 1 - suffix)) {
        ++suffix;
    }
    if (suffix > 0 && splitsPair(edited, edited.size() - suffix)) {
        --suffix;
    }
    const QString inserted = edited.mid(prefix, edited.size() - prefix - suffix);
    const qsizetype room = std::max<qsizetype>(0, limit - prefix - suffix);
    const qsizetype keep = cutWithin(inserted, room);
    QString text = edited.left(prefix) + inserted.left(keep) + edited.right(suffix);
    qsizetype caret = prefix + keep;
    // Only a text that was already too long (set, not typed) is still over.
    if (text.size() > limit) {
        text.truncate(cutWithin(text, limit));
        caret = std::min(caret, text.size());
    }
    return {text, int(caret)};
}

bool deleteConfirmed(const QString& typed, const QString& groupName) {
    return typed.trimmed() == groupName;
}

QList<DeviceMemberCandidate> mergeCandidates(const GroupOwnerIdentity& self,
                                             const QList<CloudFavoriteDevice>& favorites,
                                             const QList<DiscoveredDevice>& lanDevices,
                                             const QSet<QString>& excluded) {
    QList<DeviceMemberCandidate> merged;
    auto find = [&merged](const QString& deviceId) -> DeviceMemberCandidate* {
        for (DeviceMemberCandidate& candidate : merged) {
            if (candidate.deviceId == deviceId) {
                return &candidate;
            }
        }
        return nullptr;
    };
    if (!excluded.contains(self.deviceId)) {
        merged.append(DeviceMemberCandidate{self.deviceId, self.name, self.platform, self.identityPublicKey,
                                            QString::fromLatin1(kCandidateSourceCurrentDevice)});
    }
    for (const CloudFavoriteDevice& favorite : favorites) {
        if (!excluded.contains(favorite.id) && find(favorite.id) == nullptr) {
            merged.append(DeviceMemberCandidate{favorite.id, favorite.name, favorite.platform,
                                                favorite.identity,
                                                QString::fromLatin1(kCandidateSourceCloudFavorite)});
        }
    }
    for (const DiscoveredDevice& device : lanDevices) {
        const SignedLanDiscovery& peer = device.discovery;
        if (excluded.contains(peer.id)) {
            continue;
        }
        DeviceMemberCandidate lan{peer.id, peer.name, peer.platform, peer.identity,
                                  QString::fromLatin1(kCandidateSourceLanDevice)};
        if (DeviceMemberCandidate* held = find(peer.id)) {
            if (held->sourceLabel == QLatin1String(kCandidateSourceLanDevice) ||
                held->identityKey == peer.identity) {
                *held = std::move(lan);
            }
        } else {
            merged.append(std::move(lan));
        }
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.name.toLower() < b.name.toLower(); });
    return merged;
}

bool candidateHasPrekey(const DeviceMemberCandidate& candidate, const QString& ownDeviceId,
                        const QHash<QString, bool>& availability) {
    return candidate.deviceId == ownDeviceId || availability.value(candidate.deviceId, false);
}

QString localizedCandidateSource(const QString& sourceLabel, const AppLocalizations& strings) {
    if (sourceLabel == QLatin1String(kCandidateSourceCloudFavorite)) {
        return strings.candidateCloudFavorite();
    }
    if (sourceLabel == QLatin1String(kCandidateSourceLanDevice)) {
        return strings.candidateLanDevice();
    }
    if (sourceLabel == QLatin1String(kCandidateSourceCurrentDevice)) {
        return strings.candidateCurrentDevice();
    }
    return sourceLabel;
}

QString candidateSubtitle(const DeviceMemberCandidate& candidate, bool hasPrekey,
                          const AppLocalizations& strings) {
    const QString dot = QStringLiteral(" \u00B7 ");
    QString subtitle = localizedCandidateSource(candidate.sourceLabel, strings) + dot + candidate.platform;
    if (!hasPrekey) {
        subtitle += dot + strings.memberWaitingForPrekey();
    }
    return subtitle;
}

int recipientCount(const GroupDestination& group, const QString& ownDeviceId,
                   const QHash<QString, bool>& availability) {
    QSet<QString> reached;
    for (const GroupMember& member : group.members) {
        if (member.deviceId && !member.deviceId->isEmpty() && *member.deviceId != ownDeviceId &&
            member.identity && !member.identity->isEmpty() && availability.value(*member.deviceId, false)) {
            reached.insert(*member.deviceId);
        }
    }
    return int(reached.size());
}

// ---------------------------------------------------------------------------

void NewGroupForm::setName(const QString& name) {
    if (name != _name) {
        _name = name;
        Q_EMIT changed();
    }
}

void NewGroupForm::setEveryoneCanSend(bool everyone) {
    const GroupSendPolicy policy = everyone ? GroupSendPolicy::open : GroupSendPolicy::broadcast;
    if (policy != _policy) {
        _policy = policy;
        Q_EMIT changed();
    }
}

void NewGroupForm::submit() {
    xPrint(QStringLiteral("GroupsScreen: NewGroupDialogState: _submit"));
    const QString name = _name.trimmed();
    if (name.isEmpty() || _answer) {
        return;
    }
    _answer = NewGroupAnswer{name, _policy};
    Q_EMIT finished(QVariant(true));
}

void NewGroupForm::cancel() {
    Q_EMIT finished(QVariant());
}

EditGroupForm::EditGroupForm(GroupDestination group, bool canManage, QObject* parent)
    : QObject(parent),
      _group(std::move(group)),
      _canManage(canManage),
      _name(_group.name),
      _policy(_group.sendPolicy) {}

void EditGroupForm::setName(const QString& name) {
    if (_canManage && name != _name) {
        _name = name;
        Q_EMIT changed();
    }
}

void EditGroupForm::setEveryoneCanSend(bool everyone) {
    const GroupSendPolicy policy = everyone ? GroupSendPolicy::open : GroupSendPolicy::broadcast;
    if (_canManage && policy != _policy) {
        _policy = policy;
        Q_EMIT changed();
    }
}

void EditGroupForm::save() {
    xPrint(QStringLiteral("GroupsScreen: _EditGroupDialogState: _save"));
    const QString name = _name.trimmed();
    if (!_canManage || name.isEmpty() || _answer) {
        return;
    }
    _answer = _group.copyWith(std::nullopt, std::nullopt, name, _policy);
    Q_EMIT finished(QVariant(true));
}

void EditGroupForm::cancel() {
    Q_EMIT finished(QVariant());
}

DeleteConfirmForm::DeleteConfirmForm(QString groupName, QObject* parent)
    : QObject(parent), _groupName(std::move(groupName)) {}

void DeleteConfirmForm::setTyped(const QString& typed) {
    if (typed != _typed) {
        _typed = typed;
        Q_EMIT changed();
    }
}

void DeleteConfirmForm::confirm() {
    if (!canDelete() || _answer) {
        return;
    }
    _answer = true;
    Q_EMIT finished(QVariant(true));
}

void DeleteConfirmForm::cancel() {
    if (_answer) {
        return;
    }
    _answer = false;
    Q_EMIT finished(QVariant(false));
}

MessageForm::MessageForm(QString groupName, QObject* parent)
    : QObject(parent), _groupName(std::move(groupName)) {}

QString MessageForm::edit(const QString& text, int cursor) {
    const FittedText fitted = fitTextToLimit(_text, text, cursor, kGroupMessageLimit);
    if (fitted.text != _text || fitted.cursor != _cursor) {
        _text = fitted.text;
        _cursor = fitted.cursor;
        Q_EMIT changed();
    }
    return _text;
}

void MessageForm::send() {
    if (!canSend() || _answer) {
        return;
    }
    _answer = _text;
    Q_EMIT finished(QVariant(true));
}

void MessageForm::cancel() {
    Q_EMIT finished(QVariant());
}

// ---------------------------------------------------------------------------

AddMembersSources addMembersSources(AppServices& services, AppState& state) {
    QPointer<AppServices> container(&services);
    QPointer<AppState> app(&state);
    AddMembersSources sources;
    sources.self = groupOwnerIdentity(services.identity().deviceId(), services.deviceName(),
                                      services.identity().identityPublicKey());
    sources.favorites = [container] {
        return container ? container->favorites().devices() : QList<CloudFavoriteDevice>();
    };
    sources.lanDevices = [container] {
        return container ? container->discovery().devices() : QList<DiscoveredDevice>();
    };
    sources.prekeyAvailability = [app] { return app ? app->prekeyAvailability() : QHash<QString, bool>(); };
    sources.refreshPrekeyAvailability = [app](QString ownDeviceId,
                                              QList<PrekeyMember> members) -> QCoro::Task<void> {
        if (app) {
            co_await app->refreshPrekeyAvailability(std::move(ownDeviceId), std::move(members));
        }
    };
    sources.resumeAdvertisingIfExpired = [container] {
        if (container) {
            container->discovery().resumeAdvertisingIfExpired();
        }
    };
    sources.sendAdvertisementNow = [container] {
        if (container) {
            container->discovery().sendAdvertisementNow();
        }
    };
    sources.notifiers = {&services.discovery(), &services.favorites(), &state};
    return sources;
}

AddMembersModel::AddMembersModel(AddMembersSources sources, QSet<QString> excluded, QObject* parent)
    : QAbstractListModel(parent), _sources(std::move(sources)), _excluded(std::move(excluded)) {
    for (const QPointer<QObject>& notifier : _sources.notifiers) {
        if (notifier) {
            connect(notifier.data(), SIGNAL(changed()), this, SLOT(_rebuild()));
        }
    }
    _rebuild();
}

int AddMembersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_candidates.size());
}

QVariant AddMembersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _candidates.size()) {
        return {};
    }
    const DeviceMemberCandidate& candidate = _candidates.at(index.row());
    switch (role) {
        case DeviceIdRole:
            return candidate.deviceId;
        case NameRole:
            return candidate.name;
        case InitialsRole:
            return groupInitials(candidate.name);
        case SubtitleRole:
            return _strings ? candidateSubtitle(candidate, _hasPrekey(candidate), _strings->catalogue())
                            : QString();
        case HasPrekeyRole:
            return _hasPrekey(candidate);
        case SelectedRole:
            return _selected.contains(candidate.deviceId);
        default:
            return {};
    }
}

QHash<int, QByteArray> AddMembersModel::roleNames() const {
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},           {InitialsRole, "initials"},
            {SubtitleRole, "subtitle"}, {HasPrekeyRole, "hasPrekey"}, {SelectedRole, "selected"}};
}

void AddMembersModel::setStrings(AppLocalizationsObject* strings) {
    if (strings == _strings) {
        return;
    }
    _strings = strings;
    if (!_candidates.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(int(_candidates.size()) - 1), {SubtitleRole});
    }
    Q_EMIT stringsChanged();
}

bool AddMembersModel::_hasPrekey(const DeviceMemberCandidate& candidate) const {
    return candidateHasPrekey(
        candidate, _sources.self.deviceId,
        _sources.prekeyAvailability ? _sources.prekeyAvailability() : QHash<QString, bool>());
}

void AddMembersModel::_rebuild() {
    xPrint(QStringLiteral("GroupsScreen: _AddMembersDialogState: _candidates"));
    QList<DeviceMemberCandidate> next = mergeCandidates(
        _sources.self, _sources.favorites ? _sources.favorites() : QList<CloudFavoriteDevice>(),
        _sources.lanDevices ? _sources.lanDevices() : QList<DiscoveredDevice>(), _excluded);
    const bool sameRows = std::equal(next.cbegin(), next.cend(), _candidates.cbegin(), _candidates.cend(),
                                     [](const auto& a, const auto& b) { return a.deviceId == b.deviceId; });
    if (sameRows) {
        // The rows stay, and with them the focus of a keyboard user.
        _candidates = std::move(next);
        if (!_candidates.isEmpty()) {
            Q_EMIT dataChanged(index(0), index(int(_candidates.size()) - 1));
        }
        return;
    }
    beginResetModel();
    _candidates = std::move(next);
    endResetModel();
    Q_EMIT rowsChanged();
}

void AddMembersModel::start() {
    spawn(refreshLanDevices(), QStringLiteral("GroupsScreen: _refreshLanDevices"));
    spawn(refreshCandidatePrekeys(), QStringLiteral("GroupsScreen: _refreshCandidatePrekeys"));
}

void AddMembersModel::toggle(int row) {
    if (_closed || row < 0 || row >= _candidates.size() || !_hasPrekey(_candidates.at(row))) {
        return;
    }
    const QString& deviceId = _candidates.at(row).deviceId;
    if (!_selected.remove(deviceId)) {
        _selected.insert(deviceId);
    }
    Q_EMIT dataChanged(index(row), index(row), {SelectedRole});
    Q_EMIT selectionChanged();
}

void AddMembersModel::searchLan() {
    spawn(refreshLanDevices(), QStringLiteral("GroupsScreen: _refreshLanDevices"));
}

QCoro::Task<void> AddMembersModel::refreshLanDevices() {
    xPrint(QStringLiteral("GroupsScreen: _AddMembersDialogState: _refreshLanDevices"));
    QPointer<AddMembersModel> self(this);
    if (_sources.resumeAdvertisingIfExpired) {
        _sources.resumeAdvertisingIfExpired();
    }
    if (_sources.sendAdvertisementNow) {
        _sources.sendAdvertisementNow();
    }
    Sleeper& sleeper = _sources.sleeper ? *_sources.sleeper : Sleeper::system();
    co_await sleeper.sleep(kLanSearchSettleMs);
    if (!self || self->_closed) {
        co_return;
    }
    self->_rebuild();
    spawn(self->refreshCandidatePrekeys(), QStringLiteral("GroupsScreen: _refreshCandidatePrekeys"));
}

QCoro::Task<void> AddMembersModel::refreshCandidatePrekeys() {
    xPrint(QStringLiteral("GroupsScreen: _AddMembersDialogState: _refreshCandidatePrekeys"));
    if (_checking || !_sources.refreshPrekeyAvailability) {
        co_return;
    }
    _checking = true;
    QPointer<AddMembersModel> self(this);
    QList<PrekeyMember> members;
    for (const DeviceMemberCandidate& candidate : _candidates) {
        members.append({candidate.deviceId, candidate.identityKey});
    }
    try {
        co_await _sources.refreshPrekeyAvailability(_sources.self.deviceId, std::move(members));
    } catch (...) {
        if (self) {
            self->_checking = false;
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    if (!_closed) {
        const QHash<QString, bool> availability =
            _sources.prekeyAvailability ? _sources.prekeyAvailability() : QHash<QString, bool>();
        const qsizetype before = _selected.size();
        _selected.removeIf([&](const QString& deviceId) {
            return deviceId != _sources.self.deviceId && !availability.value(deviceId, false);
        });
        _rebuild();
        if (_selected.size() != before) {
            Q_EMIT selectionChanged();
        }
    }
    _checking = false;
}

void AddMembersModel::add() {
    if (_closed || _selected.isEmpty()) {
        return;
    }
    QList<DeviceMemberCandidate> chosen;
    for (const DeviceMemberCandidate& candidate : _candidates) {
        if (_selected.contains(candidate.deviceId) && _hasPrekey(candidate)) {
            chosen.append(candidate);
        }
    }
    _closed = true;
    _answer = std::move(chosen);
    Q_EMIT finished(QVariant(true));
}

void AddMembersModel::cancel() {
    _closed = true;
    Q_EMIT finished(QVariant());
}

// ---------------------------------------------------------------------------

ChooseGroupModel::ChooseGroupModel(QList<GroupDestination> groups, QString ownDeviceId,
                                   QHash<QString, bool> availability, QObject* parent)
    : QAbstractListModel(parent), _groups(std::move(groups)) {
    for (const GroupDestination& group : _groups) {
        _recipients.append(recipientCount(group, ownDeviceId, availability));
    }
}

int ChooseGroupModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_groups.size());
}

QVariant ChooseGroupModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _groups.size()) {
        return {};
    }
    const GroupDestination& group = _groups.at(index.row());
    switch (role) {
        case GroupIdRole:
            return group.id;
        case NameRole:
            return group.name;
        case InitialsRole:
            return groupInitials(group.name);
        case RecipientsRole:
            return _recipients.at(index.row());
        case EnabledRole:
            return _recipients.at(index.row()) > 0;
        default:
            return {};
    }
}

QHash<int, QByteArray> ChooseGroupModel::roleNames() const {
    return {{GroupIdRole, "groupId"},
            {NameRole, "name"},
            {InitialsRole, "initials"},
            {RecipientsRole, "recipients"},
            {EnabledRole, "reachable"}};
}

void ChooseGroupModel::choose(int row) {
    if (_answer || row < 0 || row >= _groups.size() || _recipients.at(row) == 0) {
        return;
    }
    _answer = _groups.at(row);
    Q_EMIT finished(QVariant(true));
}

void ChooseGroupModel::cancel() {
    Q_EMIT finished(QVariant());
}

}  // namespace kovra
