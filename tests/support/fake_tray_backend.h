#pragma once

#include <QList>
#include <QString>
#include <stdexcept>

#include "tray/tray_backend.h"
#include "utilities/errors.h"

namespace kovra::test {

// A tray that records what the service set up. `available` false is a
// desktop without a tray host; `failIcon` makes setting the icon throw.
class FakeTrayBackend final : public platform::TrayBackend {
public:
    bool available = true;
    bool failIcon = false;
    bool iconShown = false;
    QString iconPath;
    QString toolTip;
    QList<platform::TrayMenuItem> menu;
    int menuPopUps = 0;
    int removals = 0;

    void reset() {
        available = true;
        failIcon = false;
        iconShown = false;
        iconPath.clear();
        toolTip.clear();
        menu.clear();
        menuPopUps = 0;
        removals = 0;
    }

    bool isAvailable() const override { return available; }
    void setIcon(const QString& path) override {
        if (failIcon) {
            throw KovraException(QStringLiteral("icon refused"));
        }
        iconPath = path;
        iconShown = true;
    }
    void setMenu(const QList<platform::TrayMenuItem>& items) override { menu = items; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void popUpMenu() override { ++menuPopUps; }
    void remove() override {
        iconShown = false;
        menu.clear();
        ++removals;
    }

    void click(Click button) { emit clicked(button); }
    void choose(const QString& key) { emit menuItemClicked(key); }
};

}  // namespace kovra::test
