#include "backend/backend.h"

#include <memory>

#include "utilities/async.h"

namespace kovra::platform {

namespace {

bool ready = false;

QCoro::Task<void> initialize() {
    ready = true;
    co_return;
}

}  // namespace

QCoro::Task<void> initializeBackend() {
    static std::shared_ptr<SharedTask<void>> flight;
    if (!flight) {
        flight = std::make_shared<SharedTask<void>>(initialize());
    }
    auto pending = flight;
    co_await pending->get();
}

bool isBackendReady() {
    return ready;
}

}  // namespace kovra::platform
