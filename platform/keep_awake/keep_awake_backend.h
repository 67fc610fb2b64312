#pragma once

#include <QString>
#include <functional>

namespace kovra::platform {

// Asks the desktop to keep the system awake, and withdraws that again. Calls
// are handled in the order they are made; `done` runs once per call, with an
// empty text on success and the error otherwise.
class KeepAwakeBackend {
public:
    using Done = std::function<void(const QString& error)>;

    virtual ~KeepAwakeBackend() = default;
    virtual void enable(Done done) = 0;
    virtual void disable(Done done) = 0;

    // org.freedesktop.ScreenSaver on the session bus.
    static KeepAwakeBackend& system();
};

}  // namespace kovra::platform
