#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace kovra::platform {

// One entry of the tray's context menu; an empty key is a separator.
struct TrayMenuItem {
    QString key;
    QString label;
    bool operator==(const TrayMenuItem&) const = default;
};

// The desktop's tray icon. Calls are synchronous; a failure throws
// KovraException. The menu reports clicks by item key.
class TrayBackend : public QObject {
    Q_OBJECT
public:
    enum class Click { left, right };

    using QObject::QObject;
    ~TrayBackend() override = default;

    // False when the desktop has no tray host: an icon set then is never seen.
    virtual bool isAvailable() const = 0;
    virtual void setIcon(const QString& iconPath) = 0;
    virtual void setMenu(const QList<TrayMenuItem>& items) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void popUpMenu() = 0;
    virtual void remove() = 0;

signals:
    void clicked(kovra::platform::TrayBackend::Click button);
    void menuItemClicked(const QString& key);
};

}  // namespace kovra::platform
