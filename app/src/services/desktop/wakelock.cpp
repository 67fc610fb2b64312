#include "services/desktop/wakelock.h"

#include <QString>

#include "keep_awake/keep_awake_backend.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

struct WakelockState {
    int count = 0;
    platform::KeepAwakeBackend* backend = nullptr;
};

WakelockState& state() {
    static WakelockState s;
    return s;
}

platform::KeepAwakeBackend& backend() {
    WakelockState& s = state();
    return s.backend ? *s.backend : platform::KeepAwakeBackend::system();
}

}  // namespace

WakelockHold::WakelockHold(WakelockHold&& other) noexcept : _released(other._released) {
    other._released = true;
}

WakelockHold& WakelockHold::operator=(WakelockHold&& other) noexcept {
    if (this != &other) {
        release();
        _released = other._released;
        other._released = true;
    }
    return *this;
}

WakelockHold::~WakelockHold() {
    release();
}

void WakelockHold::release() {
    if (_released) {
        return;
    }
    _released = true;
    Wakelock::_release();
}

WakelockHold Wakelock::acquire() {
    WakelockState& s = state();
    if (++s.count == 1) {
        backend().enable([](const QString& error) {
            if (!error.isEmpty()) {
                xPrint(QStringLiteral("Wakelock: enable failed: ") + error);
            }
        });
    }
    return WakelockHold();
}

int Wakelock::count() {
    return state().count;
}

void Wakelock::_release() {
    WakelockState& s = state();
    if (s.count == 0) {
        return;
    }
    if (--s.count == 0) {
        backend().disable([](const QString& error) {
            if (!error.isEmpty()) {
                xPrint(QStringLiteral("Wakelock: disable failed: ") + error);
            }
        });
    }
}

void Wakelock::setBackendForTest(platform::KeepAwakeBackend* backend) {
    WakelockState& s = state();
    s.backend = backend;
    s.count = 0;
}

}  // namespace kovra
