#include "platform/base/clock.hpp"

#include <gtest/gtest.h>

#include "test_clock.hpp"

using namespace std::chrono_literals;

TEST(TestClock, RunningSleepingAndSettingMoveTheirOwnClocks) {
  kelvaro::TestClock clock;
  const auto u0 = clock.utc_now();
  const auto m0 = clock.mono_now();
  const auto b0 = clock.boot_now();
  clock.advance(600s);
  EXPECT_EQ(clock.utc_now() - u0, 600s);
  EXPECT_EQ(clock.mono_now() - m0, 600s);
  EXPECT_EQ(clock.boot_now() - b0, 600s);
  clock.suspend(3600s);  // asleep: the monotonic clock stands
  EXPECT_EQ(clock.utc_now() - u0, 4200s);
  EXPECT_EQ(clock.mono_now() - m0, 600s);
  EXPECT_EQ(clock.boot_now() - b0, 4200s);
  clock.set_utc(u0);  // a clock change: only the wall clock moves
  EXPECT_EQ(clock.utc_now(), u0);
  EXPECT_EQ(clock.mono_now() - m0, 600s);
  EXPECT_EQ(clock.boot_now() - b0, 4200s);
}

TEST(SystemClock, BootTimeRunsWithTheMonotonicClockWhileAwake) {
  const kelvaro::SystemClock clock;
  const auto b0 = clock.boot_now();
  const auto m0 = clock.mono_now();
  // Boot time includes every suspend since boot, so it is never behind the monotonic clock's count.
  EXPECT_GE(b0.time_since_epoch(), std::chrono::duration_cast<std::chrono::nanoseconds>(m0.time_since_epoch()) - 1ms);
  const auto until = m0 + 20ms;
  while (clock.mono_now() < until) {
  }
  const auto boot_ran = clock.boot_now() - b0;
  const auto mono_ran = clock.mono_now() - m0;
  EXPECT_GE(boot_ran, 20ms);
  // Both count the same running time; a difference of more than a few milliseconds would mean a suspend.
  EXPECT_LT(std::chrono::abs(boot_ran - std::chrono::duration_cast<std::chrono::nanoseconds>(mono_ran)), 5ms);
}
