#include <gtest/gtest.h>

#include <vector>

#include "fake_clock.h"
#include "utilities/replay_cache.h"

using namespace kovra;

namespace {

enum class Op { remember, seen, unseen };

struct Step {
    qint64 advanceMs;  // before the step
    Op op;
    const char* key;
};

struct Scenario {
    const char* name;
    qint64 windowMs;
    int capacity;
    std::vector<Step> steps;
};

}  // namespace

// Each scenario runs on a fresh cache and clock, in virtual time.
TEST(ReplayCache, RemembersKeysForTheWindowWithinTheCapacity) {
    constexpr qint64 kYearMs = 365LL * 24 * 3600 * 1000;
    const Scenario scenarios[] = {
        {"fresh keys are unseen until remembered",
         1000,
         8,
         {{0, Op::unseen, "a"}, {0, Op::remember, "a"}, {0, Op::seen, "a"}, {0, Op::unseen, "b"}}},
        {"a replay within the window is seen, up to its last millisecond",
         1000,
         8,
         {{0, Op::remember, "a"}, {999, Op::seen, "a"}}},
        {"a replay after the window is not",
         1000,
         8,
         {{0, Op::remember, "a"}, {1000, Op::unseen, "a"}, {0, Op::remember, "a"}, {999, Op::seen, "a"}}},
        {"remembering again starts the window again",
         1000,
         8,
         {{0, Op::remember, "a"},
          {600, Op::remember, "a"},
          {600, Op::seen, "a"},
          {399, Op::seen, "a"},
          {1, Op::unseen, "a"}}},
        {"a full cache lets the oldest go first",
         1000,
         3,
         {{0, Op::remember, "a"},
          {1, Op::remember, "b"},
          {1, Op::remember, "c"},
          {1, Op::remember, "d"},
          {0, Op::unseen, "a"},
          {0, Op::seen, "b"},
          {0, Op::seen, "c"},
          {0, Op::seen, "d"},
          // b seen again becomes the newest: c goes next.
          {1, Op::remember, "b"},
          {1, Op::remember, "e"},
          {0, Op::unseen, "c"},
          {0, Op::seen, "b"},
          {0, Op::seen, "d"},
          {0, Op::seen, "e"}}},
        {"expired keys leave room for as many new ones",
         100,
         2,
         {{0, Op::remember, "a"},
          {0, Op::remember, "b"},
          {100, Op::remember, "c"},
          {0, Op::remember, "d"},
          {0, Op::seen, "c"},
          {0, Op::seen, "d"},
          {0, Op::unseen, "a"},
          {0, Op::unseen, "b"},
          // An expired key comes back as a fresh one.
          {0, Op::remember, "a"},
          {0, Op::seen, "a"},
          {0, Op::unseen, "c"}}},
        {"without a window only the capacity forgets",
         ReplayCache::kForever,
         2,
         {{0, Op::remember, "a"},
          {kYearMs, Op::seen, "a"},
          {0, Op::remember, "b"},
          {0, Op::remember, "c"},
          {0, Op::unseen, "a"},
          {kYearMs, Op::seen, "b"}}},
    };
    for (const Scenario& s : scenarios) {
        test::FakeClock clock;
        clock.advance(5000);  // ages must not depend on the clock starting at 0
        ReplayCache cache(clock, s.windowMs, s.capacity);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            clock.advance(step.advanceMs);
            const QString key = QString::fromLatin1(step.key);
            if (step.op == Op::remember) {
                cache.remember(key);
            } else {
                EXPECT_EQ(cache.contains(key), step.op == Op::seen) << s.name << ", step " << i;
            }
        }
    }
}
