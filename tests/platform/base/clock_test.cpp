#include "platform/base/clock.hpp"

#include <gtest/gtest.h>

#include "test_clock.hpp"

using namespace std::chrono_literals;

TEST(TestClock, AdvanceMovesWallAndMonotonicTogether) {
  kelvaro::TestClock clock;
  const auto u0 = clock.utc_now();
  const auto m0 = clock.mono_now();
  clock.advance(600s);
  EXPECT_EQ(clock.utc_now() - u0, 600s);
  EXPECT_EQ(clock.mono_now() - m0, 600s);
  clock.set_utc(u0);
  EXPECT_EQ(clock.utc_now(), u0);
  EXPECT_EQ(clock.mono_now() - m0, 600s);
}
