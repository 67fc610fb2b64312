#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

#include "flows/group_dialogs.h"
#include "l10n/app_localizations_object.h"
#include "models/cloud_favorite_device.h"
#include "models/discovery_message.h"
#include "models/group_destination.h"
#include "program/app_state.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class Sleeper;

inline constexpr int kGroupMessageLimit = 1000;
// From this many characters left the counter warns.
inline constexpr int kGroupMessageWarnBelow = 50;
inline constexpr qint64 kLanSearchSettleMs = 800;

inline constexpr char kCandidateSourceCurrentDevice[] = "Current device";
inline constexpr char kCandidateSourceCloudFavorite[] = "Cloud favorite";
inline constexpr char kCandidateSourceLanDevice[] = "LAN device";

// An edit of a text field cut to `limit` UTF-16 units: of what the edit put
// between the unchanged start and end only as much is kept as fits, never
// half of a surrogate pair, so a paste is cut and a key press past the limit
// changes nothing. `cursor`: where the caret goes after the cut text.
struct FittedText {
    QString text;
    int cursor = 0;

    bool operator==(const FittedText&) const = default;
};
FittedText fitTextToLimit(const QString& previous, const QString& edited, int cursor, int limit);

// The typed confirmation of a deletion: the trimmed text equals the name,
// letter case included.
bool deleteConfirmed(const QString& typed, const QString& groupName);

// The devices that can be added: this device, then each favourite whose id
// is not listed yet, then each device on the local network, which takes the
// place of an entry with its id only when it is another LAN entry or has the
// same identity key (a device's announcement names any id it likes, so it
// never swaps a favourite's key for its own). Ids in `excluded` are left
// out; the list is sorted by lower-cased name.
QList<DeviceMemberCandidate> mergeCandidates(const GroupOwnerIdentity& self,
                                             const QList<CloudFavoriteDevice>& favorites,
                                             const QList<DiscoveredDevice>& lanDevices,
                                             const QSet<QString>& excluded);
bool candidateHasPrekey(const DeviceMemberCandidate& candidate, const QString& ownDeviceId,
                        const QHash<QString, bool>& availability);
QString localizedCandidateSource(const QString& sourceLabel, const AppLocalizations& strings);
QString candidateSubtitle(const DeviceMemberCandidate& candidate, bool hasPrekey,
                          const AppLocalizations& strings);

// The other members a group send reaches now: distinct device ids other
// than this device's, with an identity key and a published prekey.
int recipientCount(const GroupDestination& group, const QString& ownDeviceId,
                   const QHash<QString, bool>& availability);

// The new-group dialog: a name (required once trimmed) and whether
// everyone may send.
class NewGroupForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group dialogs")
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool everyoneCanSend READ everyoneCanSend WRITE setEveryoneCanSend NOTIFY changed)

public:
    using QObject::QObject;

    const QString& name() const { return _name; }
    void setName(const QString& name);
    bool everyoneCanSend() const { return _policy == GroupSendPolicy::open; }
    void setEveryoneCanSend(bool everyone);
    const std::optional<NewGroupAnswer>& answer() const { return _answer; }

    // A blank name does nothing: the dialog stays open.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void changed();
    void finished(const QVariant& result);

private:
    QString _name;
    GroupSendPolicy _policy = GroupSendPolicy::open;
    std::optional<NewGroupAnswer> _answer;
};

// The group's settings: its name and send policy, editable only for a
// device that manages the group.
class EditGroupForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group dialogs")
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool everyoneCanSend READ everyoneCanSend WRITE setEveryoneCanSend NOTIFY changed)
    Q_PROPERTY(bool canManage READ canManage CONSTANT)

public:
    EditGroupForm(GroupDestination group, bool canManage, QObject* parent = nullptr);

    const QString& name() const { return _name; }
    void setName(const QString& name);
    bool everyoneCanSend() const { return _policy == GroupSendPolicy::open; }
    void setEveryoneCanSend(bool everyone);
    bool canManage() const { return _canManage; }
    const std::optional<GroupDestination>& answer() const { return _answer; }

    // Only for a device that manages the group, and not with a blank name.
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void changed();
    void finished(const QVariant& result);

private:
    GroupDestination _group;
    bool _canManage;
    QString _name;
    GroupSendPolicy _policy;
    std::optional<GroupDestination> _answer;
};

// Deleting a group: Delete only once the group's name is typed.
class DeleteConfirmForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group dialogs")
    Q_PROPERTY(QString groupName READ groupName CONSTANT)
    Q_PROPERTY(QString typed READ typed WRITE setTyped NOTIFY changed)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY changed)

public:
    explicit DeleteConfirmForm(QString groupName, QObject* parent = nullptr);

    const QString& groupName() const { return _groupName; }
    const QString& typed() const { return _typed; }
    void setTyped(const QString& typed);
    bool canDelete() const { return deleteConfirmed(_typed, _groupName); }
    const std::optional<bool>& answer() const { return _answer; }

    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void changed();
    void finished(const QVariant& result);

private:
    QString _groupName;
    QString _typed;
    std::optional<bool> _answer;
};

// A message to a group: at most 1000 UTF-16 units, the limit kept here
// because a multi-line field has none of its own.
class MessageForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group dialogs")
    Q_PROPERTY(QString groupName READ groupName CONSTANT)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(int cursor READ cursor NOTIFY changed)
    Q_PROPERTY(int remaining READ remaining NOTIFY changed)
    Q_PROPERTY(bool nearLimit READ nearLimit NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)

public:
    explicit MessageForm(QString groupName, QObject* parent = nullptr);

    const QString& groupName() const { return _groupName; }
    const QString& text() const { return _text; }
    int cursor() const { return _cursor; }
    int remaining() const { return kGroupMessageLimit - int(_text.size()); }
    bool nearLimit() const { return remaining() < kGroupMessageWarnBelow; }
    bool canSend() const { return !_text.isEmpty() && _text.size() <= kGroupMessageLimit; }
    const std::optional<QString>& answer() const { return _answer; }

    // What the field holds after an edit, cut to the limit; the field shows
    // the answer, with its caret at `cursor`.
    Q_INVOKABLE QString edit(const QString& text, int cursor);
    Q_INVOKABLE void send();
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void changed();
    void finished(const QVariant& result);

private:
    QString _groupName;
    QString _text;
    int _cursor = 0;
    std::optional<QString> _answer;
};

// What the add-devices dialog reads and asks of the program.
struct AddMembersSources {
    GroupOwnerIdentity self;
    std::function<QList<CloudFavoriteDevice>()> favorites;
    std::function<QList<DiscoveredDevice>()> lanDevices;
    std::function<QHash<QString, bool>()> prekeyAvailability;
    std::function<QCoro::Task<void>(QString ownDeviceId, QList<PrekeyMember> members)>
        refreshPrekeyAvailability;
    std::function<void()> resumeAdvertisingIfExpired;
    std::function<void()> sendAdvertisementNow;
    Sleeper* sleeper = nullptr;  // null: the system's
    // Each one's changed() rebuilds the rows.
    QList<QPointer<QObject>> notifiers;
};
// The container's discovery and favourites, and the app state's prekeys.
AddMembersSources addMembersSources(AppServices& services, AppState& state);

// The devices that may join a group, each ticked or not; only one with a
// published prekey can be chosen.
class AddMembersModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group dialogs")
    Q_PROPERTY(kovra::AppLocalizationsObject* strings READ strings WRITE setStrings NOTIFY stringsChanged)
    Q_PROPERTY(int count READ count NOTIFY rowsChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)

public:
    enum Role {
        DeviceIdRole = Qt::UserRole + 1,
        NameRole,
        InitialsRole,
        SubtitleRole,
        HasPrekeyRole,
        SelectedRole,
    };

    AddMembersModel(AddMembersSources sources, QSet<QString> excluded, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AppLocalizationsObject* strings() const { return _strings; }
    void setStrings(AppLocalizationsObject* strings);
    int count() const { return int(_candidates.size()); }
    bool hasSelection() const { return !_selected.isEmpty(); }
    const QList<DeviceMemberCandidate>& candidates() const { return _candidates; }
    const QSet<QString>& selected() const { return _selected; }
    bool checking() const { return _checking; }
    const std::optional<QList<DeviceMemberCandidate>>& answer() const { return _answer; }

    // What opening the dialog starts: a LAN search and a prekey check.
    void start();
    Q_INVOKABLE void toggle(int row);
    // Runs a LAN search; not awaited by the view.
    Q_INVOKABLE void searchLan();
    Q_INVOKABLE void add();
    Q_INVOKABLE void cancel();

    QCoro::Task<void> refreshLanDevices();
    QCoro::Task<void> refreshCandidatePrekeys();

Q_SIGNALS:
    void stringsChanged();
    void rowsChanged();
    void selectionChanged();
    void finished(const QVariant& result);

private Q_SLOTS:
    void _rebuild();

private:
    bool _hasPrekey(const DeviceMemberCandidate& candidate) const;

    AddMembersSources _sources;
    QSet<QString> _excluded;
    QPointer<AppLocalizationsObject> _strings;
    QList<DeviceMemberCandidate> _candidates;
    QSet<QString> _selected;
    bool _checking = false;
    bool _closed = false;
    std::optional<QList<DeviceMemberCandidate>> _answer;
};

// The groups to send to, each with how many other members it reaches now;
// one that reaches nobody cannot be chosen.
class ChooseGroupModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group dialogs")
    Q_PROPERTY(int count READ count CONSTANT)

public:
    enum Role {
        GroupIdRole = Qt::UserRole + 1,
        NameRole,
        InitialsRole,
        RecipientsRole,
        EnabledRole,
    };

    ChooseGroupModel(QList<GroupDestination> groups, QString ownDeviceId, QHash<QString, bool> availability,
                     QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(_groups.size()); }
    const std::optional<GroupDestination>& answer() const { return _answer; }

    // Only a group that reaches somebody.
    Q_INVOKABLE void choose(int row);
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void finished(const QVariant& result);

private:
    QList<GroupDestination> _groups;
    QList<int> _recipients;
    std::optional<GroupDestination> _answer;
};

}  // namespace kovra
