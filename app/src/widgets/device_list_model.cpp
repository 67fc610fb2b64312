#include "widgets/device_list_model.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QStringList>
#include <algorithm>

#include "l10n/app_localizations_object.h"
#include "services/device/cloud_favorites_service.h"
#include "services/lan/discovery_service.h"
#include "widgets/accept_dialogs.h"
#include "widgets/device_tiles.h"

namespace kovra {

namespace {

// The catalogue's texts every row draws from, looked up once per build.
struct RowTexts {
    QString local;
    QString cloud;
    QString cloudFavorite;
    QString nearby;
    QString remove;
    QString add;
    QString notFavoriteKey;

    explicit RowTexts(const AppLocalizations* strings) {
        if (strings == nullptr) {
            return;
        }
        local = strings->deviceModeLocal();
        cloud = strings->deviceModeCloud();
        cloudFavorite = strings->tileCloudFavorite();
        nearby = strings->tileNearbyDevice();
        remove = strings->tileRemoveFromCloudFavorites();
        add = strings->tileAddToCloud();
        notFavoriteKey = strings->tileNotFavoriteKey();
    }
};

DeviceRow makeRow(DeviceRowKind kind, const QString& id, const QString& name, const QString& platform,
                  bool local, const QString& subtitle, bool starred, const RowTexts& texts) {
    DeviceRow row;
    row.kind = kind;
    row.deviceId = id;
    row.name = name;
    row.platform = platform;
    row.platformIcon = devicePlatformIcon(platform);
    row.local = local;
    row.pillText = local ? texts.local : texts.cloud;
    row.subtitle = subtitle;
    row.starred = starred;
    row.starTooltip = starred ? texts.remove : texts.add;
    QStringList parts;
    for (const QString* part : {&row.name, &row.pillText, &row.subtitle}) {
        if (!part->isEmpty()) {
            parts.append(*part);
        }
    }
    row.accessibleName = parts.join(QStringLiteral(", "));
    return row;
}

DeviceRow deviceRow(DeviceRowKind kind, const DiscoveredDevice& device, const QString& subtitle, bool starred,
                    const RowTexts& texts) {
    const SignedLanDiscovery& d = device.discovery;
    DeviceRow row = makeRow(kind, d.id, d.name, d.platform, true, subtitle, starred, texts);
    row.device = device;
    return row;
}

bool isTwin(const DiscoveredDevice& device, const CloudFavoriteDevice& favorite) {
    return device.discovery.id == favorite.id && !favorite.identity.isEmpty() &&
           device.discovery.identity == favorite.identity;
}

// A stranger's row for a device that announces a favourite's id with another
// key (anyone can: the id is in every announcement): it says it is not the
// favourite's key instead of its usual line.
DeviceRow strangerRow(DeviceRowKind kind, const DiscoveredDevice& device, const QString& subtitle,
                      const CloudFavoriteDevice* sameId, const RowTexts& texts) {
    if (sameId == nullptr) {
        return deviceRow(kind, device, subtitle, false, texts);
    }
    DeviceRow row = deviceRow(kind, device, texts.notFavoriteKey, false, texts);
    row.impostor = true;
    return row;
}

// The roles of `before` that `after` shows otherwise.
QList<int> changedRoles(const DeviceRow& before, const DeviceRow& after) {
    QList<int> roles;
    const auto note = [&](bool differs, int role) {
        if (differs) {
            roles.append(role);
        }
    };
    note(before.name != after.name, DeviceListModel::NameRole);
    note(before.name != after.name, Qt::DisplayRole);
    note(before.platform != after.platform, DeviceListModel::PlatformRole);
    note(before.platformIcon != after.platformIcon, DeviceListModel::PlatformIconRole);
    note(before.local != after.local, DeviceListModel::LocalRole);
    note(before.pillText != after.pillText, DeviceListModel::PillTextRole);
    note(before.subtitle != after.subtitle, DeviceListModel::SubtitleRole);
    note(before.starred != after.starred, DeviceListModel::StarredRole);
    note(before.starTooltip != after.starTooltip, DeviceListModel::StarTooltipRole);
    note(before.impostor != after.impostor, DeviceListModel::ImpostorRole);
    note(before.accessibleName != after.accessibleName, DeviceListModel::AccessibleNameRole);
    return roles;
}

bool sameKey(const DeviceRow& a, const DeviceRow& b) {
    return a.kind == b.kind && a.deviceId == b.deviceId;
}

QString keyOf(const DeviceRow& row) {
    return QString(QChar(u'0' + int(row.kind))) + row.deviceId;
}

}  // namespace

QString deviceRowKindName(DeviceRowKind kind) {
    switch (kind) {
        case DeviceRowKind::favorite:
            return QStringLiteral("favorite");
        case DeviceRowKind::nearby:
            return QStringLiteral("nearby");
        case DeviceRowKind::lanDevice:
            break;
    }
    return QStringLiteral("lanDevice");
}

std::optional<DeviceRowKind> deviceRowKindFromName(QStringView name) {
    for (DeviceRowKind kind : {DeviceRowKind::favorite, DeviceRowKind::lanDevice, DeviceRowKind::nearby}) {
        if (name == deviceRowKindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

bool DeviceRow::showsSameAs(const DeviceRow& other) const {
    return sameKey(*this, other) && changedRoles(*this, other).isEmpty();
}

QList<DeviceRow> buildDeviceRows(const QList<DiscoveredDevice>& discovered,
                                 const QList<CloudFavoriteDevice>& favorites, bool cloudMode,
                                 const AppLocalizations* strings) {
    const RowTexts texts(strings);
    QList<DeviceRow> rows;
    rows.reserve(discovered.size() + (cloudMode ? favorites.size() : 0));
    if (!cloudMode) {
        QHash<QString, const CloudFavoriteDevice*> favoriteById;
        for (const CloudFavoriteDevice& favorite : favorites) {
            favoriteById.insert(favorite.id, &favorite);
        }
        for (const DiscoveredDevice& device : discovered) {
            const CloudFavoriteDevice* favorite = favoriteById.value(device.discovery.id);
            rows.append(favorite != nullptr && isTwin(device, *favorite)
                            ? deviceRow(DeviceRowKind::lanDevice, device, device.address, true, texts)
                            : strangerRow(DeviceRowKind::lanDevice, device, device.address, favorite, texts));
        }
        return rows;
    }
    QHash<QString, const DiscoveredDevice*> discoveredById;
    for (const DiscoveredDevice& device : discovered) {
        discoveredById.insert(device.discovery.id, &device);
    }
    QSet<QString> twins;
    QHash<QString, const CloudFavoriteDevice*> favoriteById;
    for (const CloudFavoriteDevice& favorite : favorites) {
        favoriteById.insert(favorite.id, &favorite);
        const DiscoveredDevice* found = discoveredById.value(favorite.id);
        const DiscoveredDevice* twin = found != nullptr && isTwin(*found, favorite) ? found : nullptr;
        DeviceRow row = twin ? makeRow(DeviceRowKind::favorite, favorite.id, twin->discovery.name,
                                       twin->discovery.platform, true, twin->address, true, texts)
                             : makeRow(DeviceRowKind::favorite, favorite.id, favorite.name, favorite.platform,
                                       false, texts.cloudFavorite, true, texts);
        row.favorite = favorite;
        if (twin) {
            row.device = *twin;
            twins.insert(favorite.id);
        }
        rows.append(std::move(row));
    }
    for (const DiscoveredDevice& device : discovered) {
        if (!twins.contains(device.discovery.id)) {
            rows.append(strangerRow(DeviceRowKind::nearby, device, texts.nearby,
                                    favoriteById.value(device.discovery.id), texts));
        }
    }
    return rows;
}

QList<DeviceRow> buildHomeDeviceRows(const QList<DiscoveredDevice>& discovered,
                                     const QList<CloudFavoriteDevice>& favorites,
                                     const AppLocalizations* strings) {
    const RowTexts texts(strings);
    QSet<QString> favoriteIds;
    for (const CloudFavoriteDevice& favorite : favorites) {
        favoriteIds.insert(favorite.id);
    }
    QList<DeviceRow> rows;
    for (DeviceRow& row : buildDeviceRows(discovered, favorites, true, strings)) {
        if (row.kind == DeviceRowKind::favorite) {
            rows.append(std::move(row));
        }
    }
    for (const DiscoveredDevice& device : discovered) {
        if (!favoriteIds.contains(device.discovery.id)) {
            rows.append(deviceRow(DeviceRowKind::lanDevice, device, device.address, false, texts));
        }
    }
    return rows;
}

PendingFilesSummary summarisePendingFiles(const QList<OutgoingFile>& files, const AppLocalizations& strings) {
    qint64 total = 0;
    for (const OutgoingFile& file : files) {
        total += file.size;
    }
    return {files.size() == 1 ? isolatedText(files.first().name) : strings.fileCount(files.size()),
            isolatedText(formatBytesAccept(total))};
}

QString deviceListBannerText(const QList<OutgoingFile>& files, const AppLocalizations& strings) {
    const PendingFilesSummary summary = summarisePendingFiles(files, strings);
    return strings.bannerTapDeviceToSend(summary.what, summary.size);
}

DeviceListEmptyState deviceListEmptyState(bool cloudMode, bool advertising, const AppLocalizations& strings) {
    if (cloudMode) {
        return {QStringLiteral("cloud"), strings.emptyNoCloudDevices(), strings.emptyCloudSubtitle()};
    }
    return {QStringLiteral("wifi_find"),
            advertising ? strings.emptyNoDevicesFound() : strings.emptyWaitingForDevices(),
            strings.emptyHintRefreshButton()};
}

// --- the program's source ----------------------------------------------------

ServicesDeviceListSource::ServicesDeviceListSource(DiscoveryService& discovery,
                                                   CloudFavoritesService& favorites, QObject* parent)
    : DeviceListSource(parent), _discovery(&discovery), _favorites(&favorites) {
    connect(&discovery, &DiscoveryService::changed, this, &DeviceListSource::changed);
    connect(&favorites, &CloudFavoritesService::changed, this, &DeviceListSource::changed);
}

QList<DiscoveredDevice> ServicesDeviceListSource::devices() const {
    return _discovery ? _discovery->devices() : QList<DiscoveredDevice>{};
}

QList<CloudFavoriteDevice> ServicesDeviceListSource::favorites() const {
    return _favorites ? _favorites->devices() : QList<CloudFavoriteDevice>{};
}

bool ServicesDeviceListSource::advertising() const {
    return _discovery && _discovery->isAdvertising();
}

// --- the model -------------------------------------------------------------

DeviceListModel::DeviceListModel(DeviceListSource& source, QObject* parent)
    : QAbstractListModel(parent), _source(source) {
    // The first fill: nobody watches a model that is still being made.
    for (DeviceRow& row : _build(nullptr)) {
        _rows.push_back(std::move(row));
    }
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this, [this] {
        if (_refreshPending) {
            refresh();
        }
    });
    connect(&_source, &DeviceListSource::changed, this, &DeviceListModel::_scheduleRefresh);
}

const AppLocalizations* DeviceListModel::_catalogue() const {
    return _strings ? &_strings->catalogue() : nullptr;
}

void DeviceListModel::setStrings(AppLocalizationsObject* strings) {
    if (strings == _strings) {
        return;
    }
    _strings = strings;
    refresh();
    Q_EMIT pendingFilesChanged();
    Q_EMIT stringsChanged();
}

void DeviceListModel::setCloudMode(bool cloudMode) {
    if (cloudMode == _cloudMode) {
        return;
    }
    _cloudMode = cloudMode;
    refresh();
    Q_EMIT cloudModeChanged();
}

void DeviceListModel::setHomeLayout(bool home) {
    if (home != _home) {
        _home = home;
        refresh();
    }
}

QList<DeviceRow> DeviceListModel::_build(const AppLocalizations* strings) const {
    return _home ? buildHomeDeviceRows(_source.devices(), _source.favorites(), strings)
                 : buildDeviceRows(_source.devices(), _source.favorites(), _cloudMode, strings);
}

void DeviceListModel::setPendingFiles(std::optional<QList<OutgoingFile>> files) {
    if (files == _pendingFiles) {
        return;
    }
    _pendingFiles = std::move(files);
    Q_EMIT pendingFilesChanged();
}

QString DeviceListModel::bannerText() const {
    const AppLocalizations* strings = _catalogue();
    return _pendingFiles && strings ? deviceListBannerText(*_pendingFiles, *strings) : QString();
}

// A burst of announcements (or a favourite added while discovery answers)
// costs one pass over the rows, and passes come at most every
// kRefreshIntervalMs: a crowded network announces hundreds of times a
// second, and each pass walks every row. A change after a quiet spell is
// shown at once.
void DeviceListModel::_scheduleRefresh() {
    if (_refreshPending) {
        return;
    }
    _refreshPending = true;
    const qint64 since = _sinceRefresh.isValid() ? _sinceRefresh.elapsed() : kRefreshIntervalMs;
    _refreshTimer.start(int(std::max<qint64>(0, kRefreshIntervalMs - since)));
}

void DeviceListModel::refresh() {
    _refreshPending = false;
    _refreshTimer.stop();
    _sinceRefresh.start();
    const QList<DeviceRow> rows = _build(_catalogue());
    const int before = rowCountShown();
    _follow(rows);
    _updateEmptyState();
    if (rowCountShown() != before) {
        Q_EMIT rowCountShownChanged();
    }
}

// Drops the rows that left (each run of them at once), then walks the new
// order: a row in its place is updated, one further down is moved up, and
// each run of new rows is inserted at once. A device that only announced
// itself again changes no shown role and so signals nothing.
void DeviceListModel::_follow(QList<DeviceRow> next) {
    QSet<QString> wanted;
    wanted.reserve(next.size());
    for (const DeviceRow& row : next) {
        wanted.insert(keyOf(row));
    }
    for (qsizetype end = qsizetype(_rows.size()); end > 0;) {
        if (wanted.contains(keyOf(_rows[size_t(end - 1)]))) {
            --end;
            continue;
        }
        qsizetype first = end - 1;
        while (first > 0 && !wanted.contains(keyOf(_rows[size_t(first - 1)]))) {
            --first;
        }
        beginRemoveRows({}, int(first), int(end - 1));
        _rows.erase(_rows.begin() + first, _rows.begin() + end);
        endRemoveRows();
        end = first;
    }

    QSet<QString> present;
    present.reserve(qsizetype(_rows.size()));
    for (const DeviceRow& row : _rows) {
        present.insert(keyOf(row));
    }
    for (qsizetype at = 0; at < next.size();) {
        DeviceRow& wantedRow = next[at];
        if (!present.contains(keyOf(wantedRow))) {
            qsizetype end = at + 1;
            while (end < next.size() && !present.contains(keyOf(next[end]))) {
                ++end;
            }
            beginInsertRows({}, int(at), int(end - 1));
            _rows.insert(_rows.begin() + at, std::make_move_iterator(next.begin() + at),
                         std::make_move_iterator(next.begin() + end));
            endInsertRows();
            at = end;
            continue;
        }
        if (at >= qsizetype(_rows.size()) || !sameKey(_rows[size_t(at)], wantedRow)) {
            size_t from = size_t(at) + 1;
            while (from < _rows.size() && !sameKey(_rows[from], wantedRow)) {
                ++from;
            }
            if (from >= _rows.size()) {
                // Only a source that lists one device twice gets here.
                beginInsertRows({}, int(at), int(at));
                _rows.insert(_rows.begin() + at, std::move(wantedRow));
                endInsertRows();
                ++at;
                continue;
            }
            beginMoveRows({}, int(from), int(from), {}, int(at));
            DeviceRow moved = std::move(_rows[from]);
            _rows.erase(_rows.begin() + qsizetype(from));
            _rows.insert(_rows.begin() + at, std::move(moved));
            endMoveRows();
        }
        const QList<int> roles = changedRoles(_rows[size_t(at)], wantedRow);
        _rows[size_t(at)] = std::move(wantedRow);
        if (!roles.isEmpty()) {
            const QModelIndex changed = index(int(at));
            Q_EMIT dataChanged(changed, changed, roles);
        }
        ++at;
    }
}

void DeviceListModel::_updateEmptyState() {
    const AppLocalizations* strings = _catalogue();
    DeviceListEmptyState empty =
        strings ? deviceListEmptyState(_cloudMode, _source.advertising(), *strings) : DeviceListEmptyState{};
    if (!(empty == _empty)) {
        _empty = std::move(empty);
        Q_EMIT emptyStateChanged();
    }
}

std::optional<DeviceRow> DeviceListModel::row(DeviceRowKind kind, const QString& deviceId) const {
    for (DeviceRow& row : _build(_catalogue())) {
        if (row.kind == kind && row.deviceId == deviceId) {
            return std::move(row);
        }
    }
    return std::nullopt;
}

std::optional<DeviceRow> DeviceListModel::row(const QString& kind, const QString& deviceId) const {
    const std::optional<DeviceRowKind> known = deviceRowKindFromName(kind);
    return known ? row(*known, deviceId) : std::nullopt;
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.parent().isValid() || index.model() != this || index.row() < 0 ||
        size_t(index.row()) >= _rows.size()) {
        return {};
    }
    const DeviceRow& row = _rows[size_t(index.row())];
    switch (role) {
        case KindRole:
            return deviceRowKindName(row.kind);
        case DeviceIdRole:
            return row.deviceId;
        case Qt::DisplayRole:
        case NameRole:
            return row.name;
        case PlatformRole:
            return row.platform;
        case PlatformIconRole:
            return row.platformIcon;
        case LocalRole:
            return row.local;
        case PillTextRole:
            return row.pillText;
        case SubtitleRole:
            return row.subtitle;
        case StarredRole:
            return row.starred;
        case StarTooltipRole:
            return row.starTooltip;
        case AccessibleNameRole:
            return row.accessibleName;
        case ImpostorRole:
            return row.impostor;
        default:
            return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{KindRole, "kind"},
            {DeviceIdRole, "deviceId"},
            {NameRole, "name"},
            {PlatformRole, "platform"},
            {PlatformIconRole, "platformIcon"},
            {LocalRole, "local"},
            {PillTextRole, "pillText"},
            {SubtitleRole, "subtitle"},
            {StarredRole, "starred"},
            {StarTooltipRole, "starTooltip"},
            {AccessibleNameRole, "accessibleName"},
            {ImpostorRole, "impostor"}};
}

}  // namespace kovra
