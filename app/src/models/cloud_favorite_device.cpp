/*
 * Converts favourite devices to the JSON text that is stored and back again. Writing passes each
 * device through toJson into one array, which becomes the text. Reading parses that array and
 * hands each element to fromJson, collecting failures per element instead of ending at the first.
 * New favourites are copied from either kind of peer record, with the time supplied by the caller.
 */
#include "models/cloud_favorite_device.h"

#include <nlohmann/json.hpp>

#include "utilities/errors.h"
#include "utilities/safe_compute.h"

namespace kovra {

Json CloudFavoriteDevice::toJson() const {
    Json out = Json::object();
    out["id"] = utf8(id);
    out["name"] = utf8(name);
    out["platform"] = utf8(platform);
    out["identity"] = utf8(identity);
    out["favoritedAt"] = favoritedAt;
    return out;
}

CloudFavoriteDevice CloudFavoriteDevice::fromJson(const Json& map) {
    CloudFavoriteDevice device;
    device.id = requireNonEmptyString(map, "id");
    device.name = requireNonEmptyString(map, "name");
    device.platform = requireNonEmptyString(map, "platform");
    device.identity = requireNonEmptyString(map, "identity");
    device.favoritedAt = requireInt(map, "favoritedAt");
    return device;
}

CloudFavoriteDevice CloudFavoriteDevice::fromSignedLan(const SignedLanDiscovery& peer, qint64 nowMs) {
    // The first four initialisers are all strings matched by position, so reordering those members
    // in the struct would still compile and mix them up.
    return {peer.id, peer.name, peer.platform, peer.identity, nowMs};
}

CloudFavoriteDevice CloudFavoriteDevice::fromSignedLan(const CloudDevice& peer, qint64 nowMs) {
    return {peer.id, peer.name, peer.platform, peer.identity, nowMs};
}

QString encodeCloudFavoriteDeviceList(const QList<CloudFavoriteDevice>& favorites) {
    Json list = Json::array();
    for (const CloudFavoriteDevice& favorite : favorites) {
        list.push_back(favorite.toJson());
    }
    return QString::fromUtf8(toJsonBytes(list));
}

StoredCloudFavorites readStoredCloudFavoriteDevices(const QString& text) {
    const Json list = parseJson(text.toUtf8());
    if (!list.is_array()) {
        throw FormatException(QStringLiteral("Cloud favorite device list must be an array"));
    }
    StoredCloudFavorites stored;
    stored.favorites.reserve(qsizetype(list.size()));
    qsizetype index = 0;
    for (const Json& item : list) {
        // The try covers a single element, and only a KovraException is turned into a reason;
        // other exceptions leave the function.
        try {
            stored.favorites.append(
                CloudFavoriteDevice::fromJson(requireObjectItem(item, "favorites[]", JsonFailure::typed())));
        } catch (const KovraException& e) {
            stored.unreadable.append(QString::number(index) + QStringLiteral(": ") + e.message());
        }
        // Unreadable elements are counted too, so a reason gives the position in the stored array:
        // a bad second element of three is reported as "1: ..." while favorites holds two entries.
        ++index;
    }
    return stored;
}

QCoro::Task<StoredCloudFavorites> decodeCloudFavoriteDeviceListInBackground(QString text) {
    co_return co_await safeCompute(&readStoredCloudFavoriteDevices, std::move(text),
                                   QStringLiteral("parseCloudFavoriteDeviceList"));
}

}  // namespace kovra
