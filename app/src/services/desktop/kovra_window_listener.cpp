#include "services/desktop/kovra_window_listener.h"

#include <QCoreApplication>

#include "services/desktop/system_tray_service.h"

namespace kovra {

KovraWindowListener::KovraWindowListener(platform::WindowControl& window, SystemTrayService& tray,
                                         std::function<void(int)> exit, QObject* parent)
    : QObject(parent), _tray(&tray), _exit(std::move(exit)) {
    if (!_exit) {
        _exit = [](int code) { QCoreApplication::exit(code); };
    }
    connect(&window, &platform::WindowControl::closeRequested, this, &KovraWindowListener::onWindowClose);
    connect(&window, &platform::WindowControl::minimized, this, &KovraWindowListener::onWindowMinimize);
}

void KovraWindowListener::onWindowClose() {
    if (_tray && _tray->isEnabled()) {
        _tray->hideToTray();
        return;
    }
    _exit(0);
}

void KovraWindowListener::onWindowMinimize() {
    if (_tray && _tray->isEnabled()) {
        _tray->hideToTray();
    }
}

}  // namespace kovra
