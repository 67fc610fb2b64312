#pragma once

#include "keep_awake/keep_awake_backend.h"

namespace kovra::test {

// A keep-awake backend that answers at once and holds nothing.
struct NoKeepAwake final : platform::KeepAwakeBackend {
    void enable(Done done) override { done({}); }
    void disable(Done done) override { done({}); }
};

}  // namespace kovra::test
