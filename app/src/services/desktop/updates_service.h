#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include "models/updates.h"

namespace kovra {

inline constexpr qint64 kUpdateManifestMaxBytes = 64 * 1024;
inline constexpr int kUpdateCheckTimeoutMs = 30'000;

// The update check: one GET of the manifest the maker publishes for this
// platform on its own web site.
class UpdatesService {
public:
    // Status 200: the manifest; any other status raises "Failed to check for
    // updates: <status>"; network and parse errors pass on.
    static QCoro::Task<UpdatesInfo> checkForUpdates();
    static QCoro::Task<UpdatesInfo> checkForUpdates(QUrl manifestAddress);

    // Only a download on the maker's own site over https may be offered.
    static bool isValidUpdateUrl(const QString& url);
    static bool isValidUpdateUrl(const QString& url, const QString& webOrigin);
};

}  // namespace kovra
