#include "program/app_lifecycle.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "window/window_control.h"

namespace kovra {

namespace {

QPointer<AppLifecycle>& current() {
    static QPointer<AppLifecycle> lifecycle;
    return lifecycle;
}

}  // namespace

QString lifecycleStateName(LifecycleState state) {
    switch (state) {
        case LifecycleState::unknown:
            return QStringLiteral("unknown");
        case LifecycleState::resumed:
            return QStringLiteral("resumed");
        case LifecycleState::inactive:
            return QStringLiteral("inactive");
        case LifecycleState::hidden:
            return QStringLiteral("hidden");
        case LifecycleState::paused:
            return QStringLiteral("paused");
        case LifecycleState::detached:
            return QStringLiteral("detached");
    }
    return QStringLiteral("unknown");
}

AppLifecycle::AppLifecycle(platform::WindowControl* window, QObject* parent)
    : QObject(parent), _window(window) {
    current() = this;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::_onApplicationState);
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { setState(LifecycleState::detached); });
    }
    if (_window) {
        connect(_window, &platform::WindowControl::visibilityChanged, this, [this](bool visible) {
            if (!visible) {
                setState(LifecycleState::hidden);
            } else if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
                setState(LifecycleState::resumed);
            }
        });
        connect(_window, &platform::WindowControl::minimized, this,
                [this] { setState(LifecycleState::hidden); });
    }
}

AppLifecycle::~AppLifecycle() = default;

AppLifecycle* AppLifecycle::instance() {
    return current();
}

void AppLifecycle::setState(LifecycleState state) {
    if (state == _state) {
        return;
    }
    _state = state;
    Q_EMIT stateChanged(state);
}

void AppLifecycle::_onApplicationState(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            setState(LifecycleState::resumed);
            break;
        case Qt::ApplicationInactive:
            // A window the user hid or minimised stays hidden, not merely unfocused.
            if (!_window || (_window->isVisible() && !_window->isMinimized())) {
                setState(LifecycleState::inactive);
            } else {
                setState(LifecycleState::hidden);
            }
            break;
        case Qt::ApplicationHidden:
            setState(LifecycleState::hidden);
            break;
        case Qt::ApplicationSuspended:
            setState(LifecycleState::paused);
            break;
    }
}

}  // namespace kovra
