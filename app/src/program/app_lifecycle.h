#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

namespace kovra {

namespace platform {
class WindowControl;
}

enum class LifecycleState { unknown, resumed, inactive, hidden, paused, detached };

QString lifecycleStateName(LifecycleState state);

// The application's lifecycle as the screens and the start-up coordinator
// see it, from Qt's application state and the root window. It stays
// "unknown" until the first real change: under a bare X server Qt may never
// report the application active, and that must not count as background.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    explicit AppLifecycle(platform::WindowControl* window = nullptr, QObject* parent = nullptr);
    ~AppLifecycle() override;

    // The one the program made (the newest alive), or null.
    static AppLifecycle* instance();

    LifecycleState state() const { return _state; }
    // Tests and the platform layer report a change directly.
    void setState(LifecycleState state);

Q_SIGNALS:
    void stateChanged(kovra::LifecycleState state);

private:
    void _onApplicationState(Qt::ApplicationState state);

    QPointer<platform::WindowControl> _window;
    LifecycleState _state = LifecycleState::unknown;
};

}  // namespace kovra
