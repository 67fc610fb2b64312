#pragma once

#include <QString>
#include <optional>

namespace kovra::platform {

// The user's standard folders. A folder is given only when it exists or could
// be created, so callers can write into whatever they get.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;

    virtual std::optional<QString> downloads() = 0;
    virtual std::optional<QString> documents() = 0;
    virtual QString temp() = 0;
    virtual std::optional<QString> appData() = 0;

    static KnownFolders& system();
};

}  // namespace kovra::platform
