#include "services/device/cloud_favorites_service.h"

#include <QPointer>
#include <algorithm>

#include "services/device/secure_key_store.h"
#include "utilities/clock.h"
#include "utilities/logging.h"

namespace kovra {

QCoro::Task<std::unique_ptr<CloudFavoritesService>> CloudFavoritesService::load(SecureKeyStore& store,
                                                                                const Clock& clock) {
    xPrint(QStringLiteral("CloudFavoritesService: load"));
    auto reading = store.read(QString::fromLatin1(kCloudFavoritesStoreKey));
    const std::optional<QString> stored = co_await std::move(reading);
    std::vector<CloudFavoriteDevice> entries;
    if (stored && !stored->isEmpty()) {
        const StoredCloudFavorites read = co_await decodeCloudFavoriteDeviceListInBackground(*stored);
        for (const QString& reason : read.unreadable) {
            xPrint(QStringLiteral("CloudFavoritesService: load: skipped unreadable favourite ") + reason);
        }
        for (const CloudFavoriteDevice& favorite : read.favorites) {
            auto same = std::find_if(entries.begin(), entries.end(),
                                     [&](const CloudFavoriteDevice& e) { return e.id == favorite.id; });
            if (same != entries.end()) {
                *same = favorite;
            } else {
                entries.push_back(favorite);
            }
        }
    }
    co_return std::unique_ptr<CloudFavoritesService>(
        new CloudFavoritesService(store, clock, std::move(entries)));
}

QCoro::Task<std::unique_ptr<CloudFavoritesService>> CloudFavoritesService::load(SecureKeyStore& store) {
    co_return co_await load(store, Clock::system());
}

CloudFavoritesService::CloudFavoritesService(SecureKeyStore& store, const Clock& clock,
                                             std::vector<CloudFavoriteDevice> entries)
    : _store(store), _clock(clock), _entries(std::move(entries)) {}

QList<CloudFavoriteDevice> CloudFavoritesService::devices() const {
    QList<std::pair<QString, CloudFavoriteDevice>> keyed;
    keyed.reserve(qsizetype(_entries.size()));
    for (const CloudFavoriteDevice& favorite : _entries) {
        keyed.append({favorite.name.toLower(), favorite});
    }
    // QString's operator< compares UTF-16 code units.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<CloudFavoriteDevice> sorted;
    sorted.reserve(keyed.size());
    for (auto& entry : keyed) {
        sorted.append(std::move(entry.second));
    }
    return sorted;
}

QCoro::Task<void> CloudFavoritesService::add(CloudFavoriteDevice favorite) {
    xPrint(QStringLiteral("CloudFavoritesService: add: id=%1 name=%2").arg(favorite.id, favorite.name));
    std::erase_if(_entries, [&](const CloudFavoriteDevice& e) {
        return e.id == favorite.id || e.identity == favorite.identity;
    });
    _entries.push_back(std::move(favorite));
    co_await _saveAndNotify();
}

QCoro::Task<void> CloudFavoritesService::remove(QString deviceId) {
    xPrint(QStringLiteral("CloudFavoritesService: remove: id=") + deviceId);
    if (std::erase_if(_entries, [&](const CloudFavoriteDevice& e) { return e.id == deviceId; }) == 0) {
        co_return;
    }
    co_await _saveAndNotify();
}

QCoro::Task<void> CloudFavoritesService::addSignedLan(SignedLanDiscovery peer) {
    xPrint(QStringLiteral("CloudFavoritesService: addSignedLan: id=") + peer.id);
    auto adding = add(CloudFavoriteDevice::fromSignedLan(peer, _clock.nowMs()));
    co_await std::move(adding);
}

QCoro::Task<void> CloudFavoritesService::addSignedLan(CloudDevice peer) {
    xPrint(QStringLiteral("CloudFavoritesService: addSignedLan: id=") + peer.id);
    auto adding = add(CloudFavoriteDevice::fromSignedLan(peer, _clock.nowMs()));
    co_await std::move(adding);
}

QCoro::Task<void> CloudFavoritesService::toggleSignedLan(SignedLanDiscovery peer) {
    xPrint(QStringLiteral("CloudFavoritesService: toggleSignedLan: id=") + peer.id);
    // An announcement is self-signed: one that claims a favourite's id with
    // another key is not that favourite, so its star adds it rather than
    // removing the device it imitates.
    if (isTrustedFavourite(peer.id, peer.identity)) {
        co_await remove(peer.id);
    } else {
        co_await addSignedLan(std::move(peer));
    }
}

QCoro::Task<void> CloudFavoritesService::toggleSignedLan(CloudDevice peer) {
    xPrint(QStringLiteral("CloudFavoritesService: toggleSignedLan: id=") + peer.id);
    if (contains(peer.id)) {
        co_await remove(peer.id);
    } else {
        co_await addSignedLan(std::move(peer));
    }
}

bool CloudFavoritesService::contains(const QString& deviceId) const {
    return std::any_of(_entries.begin(), _entries.end(),
                       [&](const CloudFavoriteDevice& e) { return e.id == deviceId; });
}

bool CloudFavoritesService::containsDevice(const QString& deviceId, const QString& identityKey) const {
    return std::any_of(_entries.begin(), _entries.end(), [&](const CloudFavoriteDevice& e) {
        return e.id == deviceId || e.identity == identityKey;
    });
}

bool CloudFavoritesService::isTrustedFavourite(const QString& deviceId, const QString& identityKey) const {
    if (deviceId.isEmpty() || identityKey.isEmpty()) {
        return false;
    }
    return std::any_of(_entries.begin(), _entries.end(), [&](const CloudFavoriteDevice& e) {
        return e.id == deviceId && e.identity == identityKey;
    });
}

QCoro::Task<void> CloudFavoritesService::_saveAndNotify() {
    QPointer<CloudFavoritesService> self(this);
    auto writing =
        _store.write(QString::fromLatin1(kCloudFavoritesStoreKey), encodeCloudFavoriteDeviceList(devices()));
    co_await std::move(writing);
    if (self) {
        Q_EMIT changed();
    }
}

}  // namespace kovra
