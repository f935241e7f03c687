#pragma once
// A Sleeper on a TestClock: tasks that sleep wait until the test moves the clock past their deadline, so a loop with
// a 1800 s period runs in milliseconds.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "app/periodic.hpp"
#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::test {

class ManualSleeper final : public app::Sleeper {
 public:
  explicit ManualSleeper(std::shared_ptr<TestClock> clock) : clock_(std::move(clock)), origin_(clock_->mono_now()) {}

  MonoTime now() const override { return clock_->mono_now(); }

  rt::Task<void> sleep_until(MonoTime deadline) override {
    auto wake = std::make_shared<rt::Notify>();
    {
      std::lock_guard lock(mu_);
      requested_.push_back(deadline);
      if (clock_->mono_now() >= deadline) co_return;
      waiting_.push_back({deadline, wake});
    }
    co_await wake->wait();
  }

  // Every deadline asked for so far, as seconds after the clock's time at construction.
  std::vector<double> requested() const {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (auto t : requested_) out.push_back(std::chrono::duration<double>(t - origin_).count());
    return out;
  }
  // Waits (real time, bounded) until `n` sleeps have been asked for.
  bool wait_requests(std::size_t n) const {
    return wait_until([&] {
      std::lock_guard lock(mu_);
      return requested_.size() >= n;
    });
  }
  // Waits until a task sleeps, moves the clock to the earliest deadline and wakes every sleeper that is due.
  bool advance_to_next() {
    if (!wait_until([&] {
          std::lock_guard lock(mu_);
          return !waiting_.empty();
        })) {
      return false;
    }
    std::lock_guard lock(mu_);
    auto earliest = std::min_element(waiting_.begin(), waiting_.end(),
                                     [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
    if (earliest->deadline > clock_->mono_now()) clock_->advance(earliest->deadline - clock_->mono_now());
    const auto now = clock_->mono_now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->deadline <= now) {
        it->wake->notify_one();
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }
  // Seconds of the test clock since construction.
  double elapsed() const { return std::chrono::duration<double>(clock_->mono_now() - origin_).count(); }

 private:
  struct Waiting {
    MonoTime deadline;
    std::shared_ptr<rt::Notify> wake;
  };
  std::shared_ptr<TestClock> clock_;
  MonoTime origin_;
  mutable std::mutex mu_;
  std::vector<MonoTime> requested_;
  std::vector<Waiting> waiting_;
};

}  // namespace kelvaro::test
