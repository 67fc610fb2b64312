#pragma once

#include <QUrl>

namespace kovra::platform {

// Opens a link with the desktop's program for its scheme (the browser, the
// mail program). On Linux the answer only says whether that program could
// be started, not whether it showed the link.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual bool openUrl(const QUrl& url) = 0;

    // The desktop's launcher (needs the GUI application).
    static UrlLauncher& system();
};

}  // namespace kovra::platform
