#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <optional>
#include <vector>

#include "models/cloud_favorite_device.h"
#include "models/discovery_message.h"
#include "models/outgoing_file.h"

namespace kovra {

class AppLocalizations;
class AppLocalizationsObject;
class CloudFavoritesService;
class DiscoveryService;

// What a device row stands for: a cloud favourite (cloud mode), a device
// found on the local network (local mode), or one found there that is no
// favourite (cloud mode).
enum class DeviceRowKind { favorite, lanDevice, nearby };

// The kind as the views name it: "favorite", "lanDevice", "nearby".
QString deviceRowKindName(DeviceRowKind kind);
std::optional<DeviceRowKind> deviceRowKindFromName(QStringView name);

// One tile of the device list: what it shows and the device it acts on.
struct DeviceRow {
    DeviceRowKind kind = DeviceRowKind::lanDevice;
    QString deviceId;
    QString name;
    QString platform;
    QString platformIcon;
    bool local = true;  // the mode pill: Local when set, Cloud otherwise
    QString pillText;
    QString subtitle;
    bool starred = false;
    // It claims a favourite's id with another key: the subtitle says so.
    bool impostor = false;
    QString starTooltip;
    QString accessibleName;  // name, pill text and subtitle
    // Favourite rows carry the stored favourite; a favourite's twin, and
    // every other row, the discovered device.
    std::optional<CloudFavoriteDevice> favorite;
    std::optional<DiscoveredDevice> device;

    // Everything a tile shows is the same (the device it acts on may differ,
    // by a fresh ephemeral key for one).
    bool showsSameAs(const DeviceRow& other) const;
};

// The rows, top to bottom. Local mode: every discovered device in the
// table's order, starred when it is a favourite. Cloud mode: the favourites
// in the order given, each joined with its discovered twin, then the
// discovered devices that are no favourite's twin, in the table's order.
// A discovered device is a favourite's twin (and so starred) only when both
// its id and its identity key are the favourite's: a device that merely
// claims a favourite's id stays a stranger, marked as not the favourite's
// key. Without a catalogue the texts stay empty.
QList<DeviceRow> buildDeviceRows(const QList<DiscoveredDevice>& discovered,
                                 const QList<CloudFavoriteDevice>& favorites, bool cloudMode,
                                 const AppLocalizations* strings);

// The banner over the list while files wait for a target: the file's name
// when there is one, else their count, and their total size.
// The Home screen's rows: the favourites as in cloud mode, then the
// discovered devices under no favourite's id as local devices. A device that
// claims a favourite's id with another key is left out: it is neither the
// favourite's twin nor shown beside it under the same id.
QList<DeviceRow> buildHomeDeviceRows(const QList<DiscoveredDevice>& discovered,
                                     const QList<CloudFavoriteDevice>& favorites,
                                     const AppLocalizations* strings);

QString deviceListBannerText(const QList<OutgoingFile>& files, const AppLocalizations& strings);
// What a pending-files banner names: the file's name when there is one,
// else their count; and their total size. Each kept apart from the text
// around it, whatever its direction.
struct PendingFilesSummary {
    QString what;
    QString size;
};
PendingFilesSummary summarisePendingFiles(const QList<OutgoingFile>& files, const AppLocalizations& strings);

// What the list shows when it has no rows.
struct DeviceListEmptyState {
    QString icon;
    QString title;
    QString hint;

    bool operator==(const DeviceListEmptyState&) const = default;
};
DeviceListEmptyState deviceListEmptyState(bool cloudMode, bool advertising, const AppLocalizations& strings);

// Where the list reads the devices from; `changed` whenever any of the
// three may have changed.
class DeviceListSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // In the discovery table's order.
    virtual QList<DiscoveredDevice> devices() const = 0;
    // In the favourites service's order.
    virtual QList<CloudFavoriteDevice> favorites() const = 0;
    // Whether discovery's advertising cycle runs.
    virtual bool advertising() const = 0;

Q_SIGNALS:
    void changed();
};

// The program's discovery table and favourites. Either service may go
// first; what is gone reads as empty.
class ServicesDeviceListSource : public DeviceListSource {
    Q_OBJECT
public:
    ServicesDeviceListSource(DiscoveryService& discovery, CloudFavoritesService& favorites,
                             QObject* parent = nullptr);

    QList<DiscoveredDevice> devices() const override;
    QList<CloudFavoriteDevice> favorites() const override;
    bool advertising() const override;

private:
    QPointer<DiscoveryService> _discovery;
    QPointer<CloudFavoritesService> _favorites;
};

// The shortest time between two passes over the rows for source changes.
inline constexpr int kRefreshIntervalMs = 100;

// The device rows for the list's tiles, with the banner and the empty
// state. Changes of the source are gathered and applied once control
// returns to the event loop (at most one pass per kRefreshIntervalMs); each
// is followed row by row (matched by kind
// and device id), so a tile is only told of what it shows, and nothing at
// all when a device announces itself again unchanged.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that lists the devices")
    Q_PROPERTY(kovra::AppLocalizationsObject* strings READ strings WRITE setStrings NOTIFY stringsChanged)
    Q_PROPERTY(bool cloudMode READ cloudMode WRITE setCloudMode NOTIFY cloudModeChanged)
    Q_PROPERTY(bool selectionActive READ selectionActive NOTIFY pendingFilesChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY pendingFilesChanged)
    Q_PROPERTY(QString emptyIcon READ emptyIcon NOTIFY emptyStateChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY emptyStateChanged)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY emptyStateChanged)
    Q_PROPERTY(int rowCountShown READ rowCountShown NOTIFY rowCountShownChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,  // deviceRowKindName
        DeviceIdRole,
        NameRole,
        PlatformRole,
        PlatformIconRole,
        LocalRole,
        PillTextRole,
        SubtitleRole,
        StarredRole,
        StarTooltipRole,
        AccessibleNameRole,
        ImpostorRole,
    };

    explicit DeviceListModel(DeviceListSource& source, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AppLocalizationsObject* strings() const { return _strings; }
    void setStrings(AppLocalizationsObject* strings);
    bool cloudMode() const { return _cloudMode; }
    void setCloudMode(bool cloudMode);
    // Rows as the Home screen lists them (see buildHomeDeviceRows).
    void setHomeLayout(bool home);
    // Files waiting for a target; selection is active while there are any.
    void setPendingFiles(std::optional<QList<OutgoingFile>> files);
    bool selectionActive() const { return _pendingFiles.has_value(); }
    QString bannerText() const;
    QString emptyIcon() const { return _empty.icon; }
    QString emptyTitle() const { return _empty.title; }
    QString emptyHint() const { return _empty.hint; }
    int rowCountShown() const { return int(_rows.size()); }

    // The row a tile's action means, as the source gives it now (with the
    // device's latest announcement); none when that row is gone.
    std::optional<DeviceRow> row(DeviceRowKind kind, const QString& deviceId) const;
    std::optional<DeviceRow> row(const QString& kind, const QString& deviceId) const;

    // Applies a pending change of the source at once.
    void refresh();
    // Whether a change of the source waits for its pass.
    bool refreshPending() const { return _refreshPending; }

Q_SIGNALS:
    void stringsChanged();
    void cloudModeChanged();
    void pendingFilesChanged();
    void emptyStateChanged();
    void rowCountShownChanged();

private:
    void _scheduleRefresh();
    void _follow(QList<DeviceRow> rows);
    void _updateEmptyState();
    QList<DeviceRow> _build(const AppLocalizations* strings) const;
    const AppLocalizations* _catalogue() const;

    DeviceListSource& _source;
    QPointer<AppLocalizationsObject> _strings;
    bool _cloudMode = false;
    bool _home = false;
    std::optional<QList<OutgoingFile>> _pendingFiles;
    DeviceListEmptyState _empty;
    std::vector<DeviceRow> _rows;
    bool _refreshPending = false;
    QTimer _refreshTimer;
    QElapsedTimer _sinceRefresh;
};

}  // namespace kovra
