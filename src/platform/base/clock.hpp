#pragma once
// The time seam. Production code never calls std::chrono clocks directly; it asks a Clock, so tests can run a
// ten-minute slot, a midnight or a DST change in milliseconds.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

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

// A clock that only moves when told. `advance` moves both the wall clock and the monotonic clock; `set_utc` jumps
// the wall clock alone (a user changing the time); `suspend` moves the wall clock and the monotonic clock by the
// same amount, as a machine waking from sleep looks to the program.
class TestClock final : public Clock {
 public:
  explicit TestClock(UtcTime start = UtcTime{} + std::chrono::seconds(1'767'225'600))  // 2026-01-01T00:00:00Z
      : utc_(start), mono_(MonoTime{} + std::chrono::hours(1000)) {}
  UtcTime utc_now() const override {
    std::lock_guard lock(mu_);
    return utc_;
  }
  MonoTime mono_now() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    utc_ += std::chrono::duration_cast<UtcTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  void set_utc(UtcTime t) {
    std::lock_guard lock(mu_);
    utc_ = t;
  }

 private:
  mutable std::mutex mu_;
  UtcTime utc_;
  MonoTime mono_;
};

}  // namespace kelvaro
