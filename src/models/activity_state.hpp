#pragma once
// The shared cells through which keyboard and mouse activity reaches the rest of the program. Each cell is its own
// reference-counted atomic: there is no lock and no consistency between cells. Copying an ActivityState clones the
// handles (every copy sees the same cells).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace kelvaro::models {

template <class T>
using Cell = std::shared_ptr<std::atomic<T>>;

template <class T>
Cell<T> make_cell(T initial = T{}) {
  return std::make_shared<std::atomic<T>>(initial);
}

// The counters a slot takes when it is stored.
struct ActivityCounts {
  std::uint32_t active_seconds = 0;
  std::uint32_t keyboard_active_seconds = 0;
  std::uint32_t mouse_active_seconds = 0;
  std::uint32_t total_seconds = 0;
};

// Whether anything reads the input now: the timer raises it while a session records or a paused one waits for the
// member to come back. While it is down the listener waits for input with no limit; raising it ends that wait.
class InputWanted {
 public:
  bool get() const;
  void set(bool wanted);
  // A token that is stopped once the input is wanted: at once when it is now.
  std::stop_token until_wanted() const;

 private:
  mutable std::mutex mu_;
  bool wanted_ = false;
  std::stop_source rise_;
};

struct ActivityState {
  Cell<bool> any_input = make_cell(false);       // input seen since the flag was last taken
  Cell<bool> keyboard_input = make_cell(false);  // a key was down since last taken
  Cell<bool> mouse_input = make_cell(false);     // a button was down or the pointer moved since last taken
  Cell<std::uint32_t> active_seconds = make_cell<std::uint32_t>(0);
  Cell<std::uint32_t> keyboard_active_seconds = make_cell<std::uint32_t>(0);
  Cell<std::uint32_t> mouse_active_seconds = make_cell<std::uint32_t>(0);
  Cell<std::uint32_t> total_seconds = make_cell<std::uint32_t>(0);
  Cell<std::uint64_t> last_activity_secs = make_cell<std::uint64_t>(0);  // UNIX seconds of the last input; 0 = none yet
  Cell<bool> skip_next_tick = make_cell(false);                          // the next counted second is discarded
  Cell<bool> fast_poll = make_cell(false);                               // poll every 100 ms instead of 1 s
  std::shared_ptr<InputWanted> input_wanted = std::make_shared<InputWanted>();

  // A slot takes the counters: swaps the four counters to 0 (returning what they held) and lowers the three input
  // flags. Called by the timer actor only.
  ActivityCounts take_counters() const;
};

}  // namespace kelvaro::models
