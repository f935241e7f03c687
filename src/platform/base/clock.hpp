#pragma once
// The time seam. Production code never calls std::chrono clocks directly; it asks a Clock, so tests can run a
// ten-minute slot, a midnight or a DST change in milliseconds.
#include <atomic>
#include <chrono>
#include <memory>

namespace kelvaro {

using UtcTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Thread-safe: any thread may call.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime utc_now() const = 0;
  virtual MonoTime mono_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  static std::shared_ptr<Clock> shared();
};

}  // namespace kelvaro
