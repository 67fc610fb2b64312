/*
 * Drives a tray icon and its menu through QSystemTrayIcon. The icon object is created by the first
 * setter that needs it, which also wires its activations to the clicked signal, while menu entries
 * report their key through menuItemClicked. After remove() a later setter starts again with a
 * fresh icon, hidden until setIcon() shows it.
 */
#include "tray/system_tray_backend.h"

#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "utilities/errors.h"

namespace kovra::platform {

SystemTrayBackend::SystemTrayBackend(QObject* parent) : TrayBackend(parent) {}

SystemTrayBackend::~SystemTrayBackend() = default;

bool SystemTrayBackend::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QSystemTrayIcon& SystemTrayBackend::_icon() {
    if (!_tray) {
        _tray = std::make_unique<QSystemTrayIcon>();
        connect(_tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) {
                        emit clicked(Click::left);
                    } else if (reason == QSystemTrayIcon::Context) {
                        emit clicked(Click::right);
                    }
                });
    }
    return *_tray;
}

void SystemTrayBackend::setIcon(const QString& iconPath) {
    QIcon icon(iconPath);
    // A QIcon made from a missing file can still be non-null, so the sizes are checked too.
    // Throwing before _icon() runs leaves the current icon unchanged.
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        throw KovraException(QStringLiteral("tray icon not found: ") + iconPath);
    }
    _icon().setIcon(icon);
    _icon().show();
}

void SystemTrayBackend::setMenu(const QList<TrayMenuItem>& items) {
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem& item : items) {
        if (item.key.isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        connect(action, &QAction::triggered, this, [this, key = item.key] { emit menuItemClicked(key); });
    }
    // setContextMenu() takes no ownership. The new menu is attached before the move destroys the
    // old one, so the icon is not left with a deleted menu.
    _icon().setContextMenu(menu.get());
    _menu = std::move(menu);
}

void SystemTrayBackend::setToolTip(const QString& text) {
    _icon().setToolTip(text);
}

void SystemTrayBackend::popUpMenu() {
    // The menu is attached to the icon, and Qt opens an attached menu on the
    // context click itself (over DBusMenu for a StatusNotifierItem).
}

void SystemTrayBackend::remove() {
    if (_tray) {
        _tray->hide();
        _tray->setContextMenu(nullptr);
        _tray.reset();
    }
    _menu.reset();
}

}  // namespace kovra::platform
