#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "models/cloud_records.h"
#include "models/discovery_message.h"
#include "utilities/json_parse.h"

namespace kovra {

// A device the user trusts, as stored.
struct CloudFavoriteDevice {
    QString id;
    QString name;
    QString platform;
    QString identity;        // base64url Ed25519 public key
    qint64 favoritedAt = 0;  // ms since the epoch

    Json toJson() const;
    static CloudFavoriteDevice fromJson(const Json& map);
    // The peer's id, name, platform and identity, favourited at `nowMs`.
    static CloudFavoriteDevice fromSignedLan(const SignedLanDiscovery& peer, qint64 nowMs);
    static CloudFavoriteDevice fromSignedLan(const CloudDevice& peer, qint64 nowMs);

    bool operator==(const CloudFavoriteDevice&) const = default;
};

QString encodeCloudFavoriteDeviceList(const QList<CloudFavoriteDevice>& favorites);

// The stored list as read back: an element that is not a valid favourite is
// left out with its reason, so one bad entry cannot stop every service at
// start. Text that is not a JSON array still raises FormatException "Cloud
// favorite device list must be an array".
struct StoredCloudFavorites {
    QList<CloudFavoriteDevice> favorites;
    QList<QString> unreadable;  // "<index>: <reason>"
};
StoredCloudFavorites readStoredCloudFavoriteDevices(const QString& text);
QCoro::Task<StoredCloudFavorites> decodeCloudFavoriteDeviceListInBackground(QString text);

}  // namespace kovra
