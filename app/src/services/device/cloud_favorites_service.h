#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "models/cloud_favorite_device.h"

namespace kovra {

class Clock;
class SecureKeyStore;

inline constexpr char kCloudFavoritesStoreKey[] = "kovra_cloud_favorite_devices";

// The devices this installation trusts, kept in the secure store. Every
// change is written through at once, then `changed` is emitted; a failed
// write is raised after the in-memory list has changed, without `changed`.
// Runs on the UI thread.
class CloudFavoritesService : public QObject {
    Q_OBJECT
public:
    // Reads the stored list: an entry that does not read is skipped and
    // logged; a list that is not a JSON array fails the load. Nothing stored
    // changes until the next write.
    static QCoro::Task<std::unique_ptr<CloudFavoritesService>> load(SecureKeyStore& store,
                                                                    const Clock& clock);
    static QCoro::Task<std::unique_ptr<CloudFavoritesService>> load(SecureKeyStore& store);

    // Sorted by lower-cased name; a new list on every call.
    QList<CloudFavoriteDevice> devices() const;

    // Drops any favourite with the same id or the same identity key first,
    // so neither is ever shared by two entries.
    QCoro::Task<void> add(CloudFavoriteDevice favorite);
    QCoro::Task<void> remove(QString deviceId);
    QCoro::Task<void> addSignedLan(SignedLanDiscovery peer);
    QCoro::Task<void> addSignedLan(CloudDevice peer);
    // By id only.
    QCoro::Task<void> toggleSignedLan(SignedLanDiscovery peer);
    QCoro::Task<void> toggleSignedLan(CloudDevice peer);

    bool contains(const QString& deviceId) const;
    // A favourite with this id or with this identity key.
    bool containsDevice(const QString& deviceId, const QString& identityKey) const;
    // The test before anything is accepted without asking: one favourite
    // whose id and identity key both match. An id alone is what a server or
    // another device can claim.
    bool isTrustedFavourite(const QString& deviceId, const QString& identityKey) const;

Q_SIGNALS:
    void changed();

private:
    CloudFavoritesService(SecureKeyStore& store, const Clock& clock,
                          std::vector<CloudFavoriteDevice> entries);
    QCoro::Task<void> _saveAndNotify();

    SecureKeyStore& _store;
    const Clock& _clock;
    std::vector<CloudFavoriteDevice> _entries;  // insertion order
};

}  // namespace kovra
