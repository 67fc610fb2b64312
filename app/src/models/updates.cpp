#include "models/updates.h"

#include <nlohmann/json.hpp>

#include "utilities/errors.h"

namespace kovra {

UpdatesInfo UpdatesInfo::fromJson(const Json& map) {
    const JsonFailure typed = JsonFailure::typed();
    return UpdatesInfo{optionalString(map, "version", typed).value_or(QString()),
                       optionalString(map, "url", typed).value_or(QString())};
}

UpdatesInfo decodeUpdatesInfo(const QByteArray& body) {
    const Json json = parseJson(body);
    if (!json.is_object()) {
        throw TypeError(QStringLiteral("Update manifest is not a JSON object"));
    }
    return UpdatesInfo::fromJson(json);
}

}  // namespace kovra
