#pragma once
// The time seam. Production code never calls std::chrono clocks directly; it asks a Clock, so tests can run a
// ten-minute slot, a midnight or a DST change in milliseconds.
#include <atomic>
#include <chrono>
#include <memory>

namespace kelvaro {

using UtcTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// The boot-time clock: like the monotonic clock, but it also counts the time the machine was suspended. Comparing
// the two tells a suspend (boot time ran on, monotonic time did not) from a wall-clock change (neither ran).
struct BootClockTag {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  static constexpr bool is_steady = true;
};
using BootTime = std::chrono::time_point<BootClockTag>;

// Thread-safe: any thread may call.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime utc_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  virtual BootTime boot_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  BootTime boot_now() const override;
  static std::shared_ptr<Clock> shared();
};

}  // namespace kelvaro
