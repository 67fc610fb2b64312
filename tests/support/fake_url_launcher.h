#pragma once

#include <QList>
#include <QUrl>

#include "launcher/url_launcher.h"

namespace kovra::test {

// Keeps the links it was asked to open and opens none; `answer` is what it
// reports, as the desktop would when no program takes the link.
class FakeUrlLauncher final : public platform::UrlLauncher {
public:
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return answer;
    }

    QList<QUrl> opened;
    bool answer = true;
};

}  // namespace kovra::test
