#include <gtest/gtest.h>

#include "fake_clock.h"
#include "utilities/transfer_rate.h"

using namespace kovra;

TEST(TransferRateMeter, MeasuresAtMostEvery250MsAndSmoothsAfterTheFirst) {
    test::FakeClock clock;
    TransferRateMeter meter(clock);

    clock.advance(100);
    EXPECT_FALSE(meter.sample(500));
    EXPECT_EQ(meter.rateBps(), 0);

    // First measurement is taken as it is: 1000 bytes in 0.25 s.
    clock.advance(150);
    EXPECT_TRUE(meter.sample(1000));
    EXPECT_DOUBLE_EQ(meter.rateBps(), 32000);

    // 2000 more bytes in 0.25 s is 64000 b/s, blended 0.85/0.15.
    clock.advance(250);
    EXPECT_TRUE(meter.sample(3000));
    EXPECT_DOUBLE_EQ(meter.rateBps(), 0.85 * 32000 + 0.15 * 64000);

    // Forced with no time elapsed: reported, rate unchanged.
    EXPECT_TRUE(meter.sample(3000, true));
    EXPECT_DOUBLE_EQ(meter.rateBps(), 36800);

    // Forced early: measured over the 100 ms since the last measurement.
    clock.advance(100);
    EXPECT_TRUE(meter.sample(3500, true));
    EXPECT_DOUBLE_EQ(meter.rateBps(), 0.85 * 36800 + 0.15 * 40000);

    EXPECT_NEAR(meter.averageBps(3500), 3500 * 8 / 0.6, 1e-6);

    // Fewer bytes than last time (a file that grew while it was sent, then
    // counted at its picked size): the rate stays, and the next measurement
    // starts from the lower count.
    const double before = meter.rateBps();
    clock.advance(250);
    EXPECT_TRUE(meter.sample(3400, true));
    EXPECT_DOUBLE_EQ(meter.rateBps(), before);
    clock.advance(250);
    EXPECT_TRUE(meter.sample(4400));
    EXPECT_DOUBLE_EQ(meter.rateBps(), 0.85 * before + 0.15 * 32000);
}

TEST(TransferRateMeter, AStallBeforeAnyBytesKeepsZeroUntilTheFirstRealRate) {
    test::FakeClock clock;
    TransferRateMeter meter(clock);
    EXPECT_EQ(meter.averageBps(1000), 0);
    clock.advance(250);
    EXPECT_TRUE(meter.sample(0));
    EXPECT_EQ(meter.rateBps(), 0);
    clock.advance(500);
    EXPECT_TRUE(meter.sample(1000));
    EXPECT_DOUBLE_EQ(meter.rateBps(), 16000);
}
