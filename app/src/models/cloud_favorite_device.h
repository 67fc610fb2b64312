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
// A JSON array of favourites, else FormatException "Cloud favorite device list
// must be an array"; an element that is not an object is a TypeError.
QList<CloudFavoriteDevice> parseCloudFavoriteDeviceList(const QString& text);
QCoro::Task<QList<CloudFavoriteDevice>> decodeCloudFavoriteDeviceListInBackground(QString text);

}  // namespace kovra
