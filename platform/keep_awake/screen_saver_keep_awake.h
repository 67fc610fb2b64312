#pragma once

#include <QDBusConnection>
#include <deque>
#include <optional>

#include "keep_awake/keep_awake_backend.h"

namespace kovra::platform {

// Inhibit/UnInhibit of org.freedesktop.ScreenSaver, which desktops treat as an
// idle inhibit (so the machine does not suspend while it holds). The calls
// are asynchronous and run one at a time: a disable that arrives while the
// Inhibit reply is outstanding waits for the cookie and then withdraws it,
// instead of leaving an inhibit nobody can release.
class ScreenSaverKeepAwake final : public KeepAwakeBackend {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");

    explicit ScreenSaverKeepAwake(QDBusConnection bus);

    void enable(Done done) override;
    void disable(Done done) override;

private:
    struct Call {
        bool enable;
        Done done;
    };
    void _next();
    void _finish(const Call& call, const QString& error);

    QDBusConnection _bus;
    std::deque<Call> _queue;
    bool _busy = false;
    std::optional<uint> _cookie;
};

}  // namespace kovra::platform
