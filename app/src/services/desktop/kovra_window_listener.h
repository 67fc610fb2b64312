#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "window/window_control.h"

namespace kovra {

class SystemTrayService;

// Decides what the window's close and minimise do: with the tray on both
// hide the window; otherwise closing ends the program and minimising is
// left to the desktop.
class KovraWindowListener : public QObject {
    Q_OBJECT
public:
    // `exit` ends the process; by default the event loop's exit with that code.
    KovraWindowListener(platform::WindowControl& window, SystemTrayService& tray,
                        std::function<void(int)> exit = {}, QObject* parent = nullptr);

    void onWindowClose();
    void onWindowMinimize();

private:
    QPointer<SystemTrayService> _tray;
    std::function<void(int)> _exit;
};

}  // namespace kovra
