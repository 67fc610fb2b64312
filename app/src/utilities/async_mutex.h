#pragma once

#include "utilities/async_semaphore.h"

namespace kovra {

// A first-come, first-served lock for coroutines on one thread: callers that
// arrive while the holder is suspended wait in order.
class AsyncMutex {
public:
    using Guard = AsyncSemaphore::Guard;

    AsyncSemaphore::AcquireAwaiter lock() { return _permit.acquire(); }

private:
    AsyncSemaphore _permit{1};
};

}  // namespace kovra
