#include "platform/base/clock.hpp"

#include <time.h>

namespace kelvaro {

BootTime SystemClock::boot_now() const {
  timespec ts{};
  // CLOCK_BOOTTIME exists on every kernel this program runs on; should it fail, the monotonic clock is the closest
  // answer (a suspend then looks like a stall, which the wall-clock gap still treats as sleep).
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return BootTime{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
}

std::shared_ptr<Clock> SystemClock::shared() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace kelvaro
