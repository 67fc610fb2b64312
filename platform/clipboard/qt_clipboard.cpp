#include "clipboard/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QList>
#include <QMimeData>
#include <QUrl>

namespace kovra::platform {

namespace {

class QtClipboard final : public Clipboard {
public:
    void setText(const QString& text) override { QGuiApplication::clipboard()->setText(text); }

    void setFiles(const QStringList& paths) override {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& path : paths) {
            urls.append(QUrl::fromLocalFile(path));
        }
        mime->setUrls(urls);
        mime->setText(paths.join(QLatin1Char('\n')));
        // The clipboard takes the data over.
        QGuiApplication::clipboard()->setMimeData(mime);
    }
};

}  // namespace

Clipboard& Clipboard::system() {
    static QtClipboard clipboard;
    return clipboard;
}

}  // namespace kovra::platform
