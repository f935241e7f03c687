#pragma once
// A wall-clock alarm that the test rings: when its test clock reaches the armed instant, or when the clock was set
// or the zone changed.
#include <functional>
#include <mutex>
#include <optional>

#include "timer/wall_alarm.hpp"

namespace kelvaro::test {

class FakeWallAlarm final : public timer::WallAlarm {
 public:
  void arm(UtcTime at, std::function<void()> ring) override {
    std::lock_guard lock(mu_);
    at_ = at;
    ring_ = std::move(ring);
    ++arms_;
  }
  void disarm() override {
    std::lock_guard lock(mu_);
    at_.reset();
    ring_ = nullptr;
  }
  std::optional<UtcTime> armed() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  int arms() const {
    std::lock_guard lock(mu_);
    return arms_;
  }
  // The wall clock reads `now`: rings when that is the armed instant or later.
  void reach(UtcTime now) {
    ring_if([&](UtcTime at) { return now >= at; });
  }
  // The wall clock was set, or the zone changed.
  void change() {
    ring_if([](UtcTime) { return true; });
  }

 private:
  void ring_if(const std::function<bool(UtcTime)>& due) {
    std::function<void()> ring;
    {
      std::lock_guard lock(mu_);
      if (!at_ || !due(*at_)) return;
      at_.reset();
      ring = std::exchange(ring_, nullptr);
    }
    if (ring) ring();
  }

  mutable std::mutex mu_;
  std::optional<UtcTime> at_;
  std::function<void()> ring_;
  int arms_ = 0;
};

}  // namespace kelvaro::test
