#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace kovra::test {

// The exception of type E that `run` raises; any other outcome fails the test.
template <typename E, typename F>
E expectThrows(F&& run) {
    try {
        run();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no exception";
    throw std::runtime_error("no exception");
}

}  // namespace kovra::test
