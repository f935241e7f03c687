#pragma once
// What a stopped timer waits on instead of ticking every second: its day check can only come out differently once
// the wall clock reaches the next change of the local date, or when the wall clock is set or the local time zone
// changes. The alarm rings for any of these.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::timer {

class WallAlarm {
 public:
  virtual ~WallAlarm() = default;
  // Calls `ring` once: at `at` by the wall clock (a machine asleep through it rings when it wakes), or sooner when
  // the wall clock is set or the zone may have changed. Arming again replaces the last arming. `ring` may be called
  // on any thread, also after a disarm that raced with it.
  virtual void arm(UtcTime at, std::function<void()> ring) = 0;
  virtual void disarm() = 0;
};

// The system's: a real-time timer the kernel cancels when the clock is set, and a watch on the zone file (its
// directory's entry and the file it names), with their waits on `ex`. Null when either cannot be had.
std::shared_ptr<WallAlarm> system_wall_alarm(rt::Executor ex, std::filesystem::path zone_file = "/etc/localtime");

}  // namespace kelvaro::timer
