/*
 * Declares the tray backend, which owns its icon and menu separately because QSystemTrayIcon does
 * not own its context menu.
 */
#pragma once

#include <QPointer>
#include <memory>

#include "tray/tray_backend.h"

class QMenu;
class QSystemTrayIcon;

namespace kovra::platform {

// QSystemTrayIcon: StatusNotifierItem where the session has a host, XEmbed
// otherwise.
class SystemTrayBackend final : public TrayBackend {
    Q_OBJECT
public:
    explicit SystemTrayBackend(QObject* parent = nullptr);
    // Defined in the .cpp, where the forward-declared Qt types are complete, as unique_ptr needs
    // to delete them.
    ~SystemTrayBackend() override;

    bool isAvailable() const override;
    void setIcon(const QString& iconPath) override;
    void setMenu(const QList<TrayMenuItem>& items) override;
    void setToolTip(const QString& text) override;
    void popUpMenu() override;
    void remove() override;

private:
    QSystemTrayIcon& _icon();

    std::unique_ptr<QSystemTrayIcon> _tray;
    std::unique_ptr<QMenu> _menu;
};

}  // namespace kovra::platform
