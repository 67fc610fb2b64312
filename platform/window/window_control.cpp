/*
 * Controls one top-level window and reports what happens to it. The window is held in a QPointer,
 * which becomes null when the widget is destroyed, so methods check it before use. An event filter
 * installed by attach() turns close, minimise, show and hide events into signals, and only an
 * intercepted close is kept from the window.
 */
#include "window/window_control.h"

#include <QCloseEvent>
#include <QEvent>
#include <QWindowStateChangeEvent>

namespace kovra::platform {

WindowControl::WindowControl(QObject* parent) : QObject(parent) {}

WindowControl::~WindowControl() {
    if (_window) {
        _window->removeEventFilter(this);
    }
}

void WindowControl::attach(QWidget* window) {
    if (_window) {
        _window->removeEventFilter(this);
    }
    // A child widget resolves to its top-level window, which is the one that receives the close
    // event; null only detaches.
    _window = window != nullptr ? window->window() : nullptr;
    if (_window) {
        _window->installEventFilter(this);
    }
}

void WindowControl::setSizes(QSize size, QSize minimum) {
    if (!_window) {
        return;
    }
    _window->setMinimumSize(minimum);
    _window->resize(size);
}

void WindowControl::show() {
    if (!_window) {
        return;
    }
    if (_window->isMinimized()) {
        _window->showNormal();
    } else {
        _window->show();
    }
}

void WindowControl::hide() {
    if (_window) {
        _window->hide();
    }
}

void WindowControl::focus() {
    if (!_window) {
        return;
    }
    if (_window->isMinimized()) {
        _window->showNormal();
    }
    _window->raise();
    _window->activateWindow();
}

bool WindowControl::isVisible() const {
    // Qt still counts a minimised window as visible, so that case is excluded here.
    return _window && _window->isVisible() && !_window->isMinimized();
}

bool WindowControl::isMinimized() const {
    return _window && _window->isMinimized();
}

void WindowControl::setInterceptClose(bool intercept) {
    _interceptClose = intercept;
}

bool WindowControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _window) {
        return false;
    }
    switch (event->type()) {
        case QEvent::Close:
            if (_interceptClose) {
                // ignore() tells Qt the close was refused, and returning true keeps the event from
                // the window's own closeEvent().
                event->ignore();
                emit closeRequested();
                return true;
            }
            // Reported after the window has gone, so a listener that ends
            // the program sees it closed.
            QMetaObject::invokeMethod(this, &WindowControl::closeRequested, Qt::QueuedConnection);
            return false;
        case QEvent::WindowStateChange: {
            auto* change = static_cast<QWindowStateChangeEvent*>(event);
            // Only the step into the minimised state counts: maximised to minimised emits once,
            // while a further change with the flag already in oldState() emits nothing.
            if (_window->isMinimized() && !(change->oldState() & Qt::WindowMinimized)) {
                emit minimized();
            }
            return false;
        }
        case QEvent::Show:
            emit visibilityChanged(true);
            return false;
        case QEvent::Hide:
            emit visibilityChanged(false);
            return false;
        default:
            return false;
    }
}

}  // namespace kovra::platform
