#pragma once
// Timing of the program's periodic background jobs (update checks, refreshers): the per-installation phase, a
// fixed-grid schedule that skips missed ticks, and the sleep seam the loops wait through, so a test drives a
// 1800 s period on a test clock in milliseconds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::app {

// FNV-1a 64-bit over the bytes of `text`.
constexpr std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The start offset of a periodic job: fnv1a_64(text) modulo the period, in whole seconds.
std::chrono::seconds phase_of(std::string_view text, std::chrono::seconds period);

// Ticks on a fixed grid first + k * period. The first tick is due at `first`. A tick taken late (the caller was
// busy past the next due time, or the machine slept) fires once at once, and the grid then continues at the next
// multiple of the period after that moment: missed ticks are never made up in a burst. Pure; one owner.
class PeriodicSchedule {
 public:
  PeriodicSchedule(MonoTime first, std::chrono::steady_clock::duration period)
      : first_(first), period_(period), due_(first) {}
  // When the next tick is due.
  MonoTime due() const { return due_; }
  // Takes the tick at `now` (not before due()) and moves on to the following due time.
  void fire(MonoTime now);

 private:
  MonoTime first_;
  std::chrono::steady_clock::duration period_;
  MonoTime due_;
};

// What the periodic loops wait through. The program's sleeper is real time (steady clock); tests move a test clock.
// Used from runtime tasks; thread-safe.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual MonoTime now() const = 0;
  // Resumes at `deadline` or later (at once when it has passed).
  virtual rt::Task<void> sleep_until(MonoTime deadline) = 0;
};

// Real time on the steady clock, waiting on the executor of the task that sleeps.
std::shared_ptr<Sleeper> real_sleeper();

// The loop both periodic refreshers and the update check run: waits `phase`, then serves a `period` schedule whose
// first tick is due at once. `pass(n)` runs for tick n (0 for the first, taken at once) and is awaited to its end
// before the next tick, so a loop never has two passes at once. A pass that throws ends only that pass (it is logged
// under `name`). Runs until the process ends.
rt::Task<void> run_periodic(std::string name, std::shared_ptr<Sleeper> sleeper,
                            std::chrono::steady_clock::duration phase, std::chrono::steady_clock::duration period,
                            std::function<rt::Task<void>(std::uint64_t)> pass);

}  // namespace kelvaro::app
