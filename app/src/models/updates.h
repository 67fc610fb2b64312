#pragma once

#include <QString>

#include "utilities/json_parse.h"

namespace kovra {

// What the maker's update manifest says: the newest version and where to get it.
struct UpdatesInfo {
    QString version;
    QString url;

    // Absent or null members read as ""; a member of another type is a TypeError.
    static UpdatesInfo fromJson(const Json& map);
    bool operator==(const UpdatesInfo&) const = default;
};

// The manifest body: JSON that must be an object (else a TypeError).
UpdatesInfo decodeUpdatesInfo(const QByteArray& body);

}  // namespace kovra
