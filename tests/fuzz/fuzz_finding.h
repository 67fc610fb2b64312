#pragma once

// How a target reports: a finding in the code under test, or a fault of the
// harness itself. Both stop the run with a message libFuzzer keeps.
#include <cstdio>
#include <cstdlib>

namespace kovra::fuzz {

// A rule of the code under test was broken: the input is a finding.
[[noreturn]] inline void finding(const char* rule) {
    std::fprintf(stderr, "fuzz finding: %s\n", rule);
    std::abort();
}

// A fault of the harness itself, not a finding in the code under test.
[[noreturn]] inline void harnessFailure(const char* what) {
    std::fprintf(stderr, "fuzz harness: %s\n", what);
    std::abort();
}

}  // namespace kovra::fuzz
