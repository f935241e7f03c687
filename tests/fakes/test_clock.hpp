#pragma once
#include <chrono>
#include <mutex>

#include "platform/base/clock.hpp"

namespace kelvaro {

// A clock that only moves when told. `advance` moves the wall, monotonic and boot-time clocks together (time
// passing while the machine runs); `suspend` moves the wall and boot-time clocks only (the machine asleep);
// `set_utc` jumps the wall clock alone (a user or a time service changing the time).
class TestClock final : public Clock {
 public:
  explicit TestClock(UtcTime start = UtcTime{} + std::chrono::seconds(1'767'225'600))  // 2026-01-01T00:00:00Z
      : utc_(start), mono_(MonoTime{} + std::chrono::hours(1000)), boot_(BootTime{} + std::chrono::hours(1000)) {}
  UtcTime utc_now() const override {
    std::lock_guard lock(mu_);
    return utc_;
  }
  MonoTime mono_now() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  BootTime boot_now() const override {
    std::lock_guard lock(mu_);
    return boot_;
  }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    utc_ += std::chrono::duration_cast<UtcTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
    boot_ += std::chrono::duration_cast<BootTime::duration>(d);
  }
  template <class Rep, class Period>
  void suspend(std::chrono::duration<Rep, Period> d) {
    std::lock_guard lock(mu_);
    utc_ += std::chrono::duration_cast<UtcTime::duration>(d);
    boot_ += std::chrono::duration_cast<BootTime::duration>(d);
  }
  void set_utc(UtcTime t) {
    std::lock_guard lock(mu_);
    utc_ = t;
  }

 private:
  mutable std::mutex mu_;
  UtcTime utc_;
  MonoTime mono_;
  BootTime boot_;
};

}  // namespace kelvaro
