#include "launcher/url_launcher.h"

#include <QDesktopServices>

namespace kovra::platform {

namespace {

class QtUrlLauncher final : public UrlLauncher {
public:
    bool openUrl(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

}  // namespace

UrlLauncher& UrlLauncher::system() {
    static QtUrlLauncher launcher;
    return launcher;
}

}  // namespace kovra::platform
