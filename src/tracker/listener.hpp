#pragma once
// The "activity-listener" thread: polls the X11 pointer and keyboard through xcb and raises the input flags of
// ActivityState. Failures of the display never end the thread: a display that cannot be opened is retried every
// 30 s (logged once, "input-display-missing" to the windows at every try), and a poll that fails (a lost X
// connection included) closes the device and reopens it after 30 s.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "platform/base/clock.hpp"
#include "platform/crash/crash.hpp"
#include "tracker/models.hpp"

namespace kelvaro::tracker {

struct PointerState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t mask = 0;  // X key-and-button mask; Button1..Button5 are bits 8 to 12
};

struct InputSample {
  PointerState pointer;
  bool key_down = false;
};

// How a wait for input ended.
enum class InputWake {
  queued,  // input had come since the last request, or the device cannot tell: poll at the usual pace
  input,   // input came during the wait: poll at once
  quiet,   // the wait's limit passed, or the stop was requested
};

// The keyboard and pointer state. Every read throws on a failed or lost connection.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual PointerState read_pointer() = 0;
  virtual bool any_key_down() = 0;
  // The pointer, then the keyboard. A device that can ask both at once overrides this to wait for one round trip
  // instead of two.
  virtual InputSample read() {
    const PointerState p = read_pointer();
    return InputSample{p, any_key_down()};
  }
  // A sample in two halves, so that the poll loop can ask before it sleeps and take the answer when it wakes,
  // without waiting for the server: `request` asks and returns at once, the next `collect` returns the state as it
  // was when the request reached the device; a request not collected is dropped by the next. The defaults read
  // everything in `collect`, for devices that cannot ask ahead.
  virtual void request() {}
  virtual InputSample collect() { return read(); }
  // Blocks until new input comes (any since the last request counts), at most `limit`, and ends promptly when
  // `stop` is requested. The default returns at once: a device that cannot see input between samples is polled at
  // the usual pace.
  virtual InputWake wait_for_input(std::chrono::milliseconds /*limit*/, const std::stop_token& /*stop*/) {
    return InputWake::queued;
  }
};

// Thrown when no display can be opened.
struct DisplayUnavailable : std::runtime_error {
  DisplayUnavailable() : std::runtime_error("Could not connect to a X display") {}
};

// Opens the display named by DISPLAY over xcb (pointer query and keymap query on its first screen's root); `read`
// sends both queries before it waits for the replies, and `request` sends them for the next `collect`. With
// XInput 2.1 or later it takes the raw key, button and motion events of the root window, so that `wait_for_input`
// can wait for them; without, it waits for nothing.
std::unique_ptr<InputDevice> open_x11_input();

// The pointer counts as moved once it is at least sqrt(5) px from the reference point; small moves add up because
// the reference only follows a counted move.
class MotionTracker {
 public:
  void reset(std::int32_t x, std::int32_t y) { ref_x_ = x, ref_y_ = y; }
  bool moved(std::int32_t x, std::int32_t y);

 private:
  std::int32_t ref_x_ = 0;
  std::int32_t ref_y_ = 0;
};

inline constexpr std::uint16_t kButtonMask = 0x1F00;  // Button1Mask .. Button5Mask

struct ListenerEnv {
  std::function<std::unique_ptr<InputDevice>()> open_device = open_x11_input;
  EventSinkPtr events;                             // may be null
  std::shared_ptr<crash::CrashReporter> reporter;  // null: a failed poll is only logged
  std::shared_ptr<Clock> clock;                    // last_activity_secs, a sample's age; SystemClock when null
  std::chrono::milliseconds reopen_delay{30'000};  // after a failed open or a failed poll
  std::chrono::milliseconds fast_interval{100};
  std::chrono::milliseconds slow_interval{1000};
  // Once a sample shows nothing held and no input came during the interval before it, the next poll waits for
  // input, but no longer than this: input the device cannot see coming (a pointer warped by another client) is
  // then found this late.
  std::chrono::milliseconds quiet_limit{5000};
  // While nothing reads the input (`input_wanted` down), the wait ends only with input, with the rise, or after
  // this long.
  std::chrono::milliseconds unwanted_limit{3'600'000};
};

// The open-and-poll loop on the calling thread. Returns only when `stop` is requested (tests).
void run_listener(ListenerEnv env, models::ActivityState state, std::stop_token stop);

// The whole body of the "activity-listener" thread; never returns.
void start_listener(EventSinkPtr events, models::ActivityState state, std::shared_ptr<crash::CrashReporter> reporter);

// The listener thread with the flag its watchdog tests. Never joined: dropping it detaches the thread.
struct ListenerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  ListenerThread() = default;
  ListenerThread(ListenerThread&&) = default;
  ListenerThread& operator=(ListenerThread&& other) noexcept {
    if (thread.joinable()) thread.detach();
    thread = std::move(other.thread);
    finished = std::move(other.finished);
    return *this;
  }
  ~ListenerThread() {
    if (thread.joinable()) thread.detach();
  }
};

// Starts "activity-listener" running `body` (the program's is start_listener). Throws std::system_error when the
// thread cannot be started; the set-up hook stops with "failed to spawn activity listener thread".
ListenerThread spawn_listener_thread(EventSinkPtr events, models::ActivityState state,
                                     std::function<void(EventSinkPtr, models::ActivityState)> body);

// The listener watchdog: checks the thread at every `period` tick (the first tick, at once, is not checked); once
// it has finished, logs, emits "listener-died" to all windows, releases the thread without joining and ends.
boost::asio::awaitable<void> listener_watchdog(ListenerThread listener, EventSinkPtr events,
                                               std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace kelvaro::tracker
