#include "utilities/wakeup.h"

#include "utilities/async.h"

namespace kovra {

Wakeup::Wakeup() {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Wakeup::fire);
}

Wakeup::~Wakeup() {
    // A coroutine still parked here must not hang forever; it re-checks its
    // condition (and finds its owner closed) when it runs.
    if (_handle) {
        resumeLater(std::exchange(_handle, {}));
    }
}

bool Wakeup::Awaiter::await_ready() noexcept {
    if (wakeup->_pending) {
        wakeup->_pending = false;
        return true;
    }
    return false;
}

void Wakeup::Awaiter::await_suspend(std::coroutine_handle<> h) {
    wakeup->_handle = h;
    if (timeoutMs >= 0) {
        wakeup->_timer.start(timeoutMs);
    }
}

void Wakeup::notify() {
    if (_handle) {
        fire();
    } else {
        _pending = true;
    }
}

void Wakeup::fire() {
    _timer.stop();
    if (_handle) {
        resumeLater(std::exchange(_handle, {}));
    }
}

}  // namespace kovra
