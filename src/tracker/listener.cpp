#include "tracker/listener.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <boost/asio/this_coro.hpp>

#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/sleeper.hpp"

namespace kelvaro::tracker {
namespace {

constexpr std::string_view kListenerTarget = "kelvaro_lib::tracker::listener";

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

class XcbInput final : public InputDevice {
 public:
  XcbInput() {
    int screen_number = 0;
    c_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c_) != 0) {
      xcb_disconnect(c_);
      throw DisplayUnavailable();
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c_);
      throw DisplayUnavailable();
    }
    root_ = it.data->root;
    select_raw_events();
  }
  ~XcbInput() override {
    xcb_disconnect(c_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  XcbInput(const XcbInput&) = delete;
  XcbInput& operator=(const XcbInput&) = delete;

  PointerState read_pointer() override {
    std::unique_ptr<xcb_query_pointer_reply_t, FreeDeleter> r(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!r) throw std::runtime_error("pointer query failed");
    return PointerState{r->root_x, r->root_y, r->mask};
  }

  bool any_key_down() override { return keys_down(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr)); }

  InputSample read() override {
    request();
    return collect();
  }

  void request() override {
    // Input before this request shows in its answer; events that come after it stay queued for the next wait.
    if (wake_fd_ >= 0) drain_events();
    if (pending_) {  // never left queued on the connection
      xcb_discard_reply(c_, pointer_.sequence);
      xcb_discard_reply(c_, keymap_.sequence);
    }
    pointer_ = xcb_query_pointer(c_, root_);
    keymap_ = xcb_query_keymap(c_);
    pending_ = true;
    // Sent now, so that the replies are waiting by the time they are collected. A lost connection shows there, as
    // missing replies.
    (void)xcb_flush(c_);
  }

  InputSample collect() override {
    if (!pending_) request();
    pending_ = false;
    std::unique_ptr<xcb_query_pointer_reply_t, FreeDeleter> p(xcb_query_pointer_reply(c_, pointer_, nullptr));
    // The keymap reply is taken even when the pointer's failed, so that no reply is left queued on the connection.
    const bool keys = keys_down(xcb_query_keymap_reply(c_, keymap_, nullptr));
    if (!p) throw std::runtime_error("pointer query failed");
    return InputSample{PointerState{p->root_x, p->root_y, p->mask}, keys};
  }

  InputWake wait_for_input(std::chrono::milliseconds limit, const std::stop_token& stop) override {
    if (wake_fd_ < 0) return InputWake::queued;
    if (take_event()) return InputWake::queued;  // xcb's queue first: its file descriptor does not show those
    std::stop_callback on_stop(stop, [fd = wake_fd_] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "input wait failed");
      if (n > 0 && fds[1].revents != 0) {  // the stop, or a wait's earlier one: taken, so the next wait blocks
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      // Readable with only a part of an event so far: wait on. A closed connection makes take_event throw.
      if (n > 0 && fds[0].revents != 0 && take_event()) return InputWake::input;
    }
    return InputWake::quiet;
  }

 private:
  // From XInput 2.1 on, raw events selected on the root window reach this client whichever window has the focus or
  // a grab. Without them the device waits for nothing and is polled at the usual pace.
  void select_raw_events() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_input_id);
    if (ext == nullptr || ext->present == 0) return;
    std::unique_ptr<xcb_input_xi_query_version_reply_t, FreeDeleter> version(
        xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 1), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1)) return;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
               XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(
        xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, root_, 1, &mask.head)));
    if (error) {
      ::close(fd);
      return;
    }
    wake_fd_ = fd;
  }

  // Takes one event, read from the connection when none is queued; throws when the connection is lost.
  bool take_event() {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> e(xcb_poll_for_event(c_));
    if (!e && xcb_connection_has_error(c_) != 0) throw std::runtime_error("X connection lost");
    return e != nullptr;
  }

  // What is queued, and what the connection holds now: one read, so that events streaming in cannot keep it going.
  void drain_events() {
    auto drop_queued = [this] {
      while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) std::free(e);
    };
    drop_queued();
    if (take_event()) drop_queued();
  }

  // Takes the reply; throws when there is none.
  static bool keys_down(xcb_query_keymap_reply_t* reply) {
    std::unique_ptr<xcb_query_keymap_reply_t, FreeDeleter> r(reply);
    if (!r) throw std::runtime_error("keymap query failed");
    // Keycodes start at 8; every key the server reports down counts.
    for (int code = 8; code < 256; ++code) {
      if ((r->keys[code / 8] >> (code % 8)) & 1) return true;
    }
    return false;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  bool pending_ = false;
  int wake_fd_ = -1;  // written when the wait's stop is requested; -1 without raw events
  xcb_query_pointer_cookie_t pointer_{};
  xcb_query_keymap_cookie_t keymap_{};
};

// A sample asked for before a sleep is taken when the thread wakes. Asked longer ago than this beyond the sleep (a
// suspended machine, a stalled thread), it is no longer the state at the poll, and a fresh one is read instead.
constexpr std::chrono::seconds kSampleSlack{1};

void emit_listener_event(const EventSinkPtr& events, const char* event) {
  if (!events) return;
  try {
    (void)events->emit_all(event, nullptr);
  } catch (...) {
  }
}

void poll(ListenerEnv& env, models::ActivityState& state, InputDevice& device, Sleeper& sleeper,
          const std::stop_token& stop) {
  MotionTracker motion;
  const PointerState first = device.read_pointer();
  motion.reset(first.x, first.y);
  // The input a sample shows is stamped with the time it was asked for: the server answers with the state as it is
  // when the request arrives, up to one interval before the listener looks at the answer.
  auto asked_at = env.clock->utc_now();
  InputSample sample = device.read();
  // Waiting for input starts after a paced poll: the poll that input woke is followed by one, so that input that
  // streams in wakes the thread once an interval rather than once an event.
  bool may_wait = false;
  while (!stop.stop_requested()) {
    const auto [p, keyboard] = sample;
    const bool buttons = (p.mask & kButtonMask) != 0;
    const bool mouse = motion.moved(p.x, p.y) || buttons;
    if (keyboard || mouse) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(asked_at.time_since_epoch());
      if (secs.count() > 0) {
        state.any_input->store(true);
        state.last_activity_secs->store(static_cast<std::uint64_t>(secs.count()));
        if (keyboard) state.keyboard_input->store(true);
        if (mouse) state.mouse_input->store(true);
      }
    }
    // The next sample is asked for now and taken after the sleep: the thread then wakes once per poll instead of
    // also waiting for the server's replies.
    const std::chrono::milliseconds interval = state.fast_poll->load() ? env.fast_interval : env.slow_interval;
    // Nothing held: the next sample can only differ after new input, so unless some came meanwhile the poll waits
    // for it.
    if (may_wait && !keyboard && !buttons) {
      // While nothing reads the input (the timer stopped or on a break), only input or the rise ends the wait: a
      // pointer warped meanwhile is nobody's input.
      const std::stop_token wanted = state.input_wanted->until_wanted();
      const bool unwanted = !wanted.stop_requested();
      InputWake wake = InputWake::quiet;
      if (unwanted) {
        std::stop_source either;
        const std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
        const std::stop_callback on_rise(wanted, [&either] { either.request_stop(); });
        wake = device.wait_for_input(env.unwanted_limit, either.get_token());
      } else {
        wake = device.wait_for_input(env.quiet_limit, stop);
      }
      if (stop.stop_requested()) break;
      if (wake != InputWake::queued) {
        may_wait = wake == InputWake::quiet;
        asked_at = env.clock->utc_now();
        sample = device.read();
        if (unwanted && wake == InputWake::quiet) motion.reset(sample.pointer.x, sample.pointer.y);
        continue;
      }
    }
    may_wait = true;
    const BootTime asked = env.clock->boot_now();
    asked_at = env.clock->utc_now();
    device.request();
    sleeper.sleep_for(interval, stop);
    if (stop.stop_requested()) break;
    sample = device.collect();
    if (env.clock->boot_now() - asked > interval + kSampleSlack) {
      asked_at = env.clock->utc_now();
      sample = device.read();
    }
  }
}

}  // namespace

bool MotionTracker::moved(std::int32_t x, std::int32_t y) {
  const std::int64_t dx = static_cast<std::int64_t>(x) - ref_x_;
  const std::int64_t dy = static_cast<std::int64_t>(y) - ref_y_;
  if (dx * dx + dy * dy < 5) return false;
  reset(x, y);
  return true;
}

std::unique_ptr<InputDevice> open_x11_input() {
  return std::make_unique<XcbInput>();
}

void run_listener(ListenerEnv env, models::ActivityState state, std::stop_token stop) {
  if (!env.clock) env.clock = SystemClock::shared();
  log::info(kListenerTarget, "[tracker] listener thread started");
  Sleeper sleeper;
  bool missing_logged = false;
  while (!stop.stop_requested()) {
    std::unique_ptr<InputDevice> device;
    std::string why;
    try {
      device = env.open_device();
      if (!device) throw DisplayUnavailable();
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown error";
    }
    if (!device) {
      // No permission stands in the way on Linux: there is no X display to read. The page says so every time, so
      // that a window opened later learns it too; the log says it once until a display opens.
      if (!missing_logged) {
        log::warn(kListenerTarget,
                  "[tracker] no X display ({}): the keyboard and the pointer cannot be read through X11; trying again "
                  "every {}s",
                  why, std::chrono::duration_cast<std::chrono::seconds>(env.reopen_delay).count());
        missing_logged = true;
      }
      emit_listener_event(env.events, "input-display-missing");
      sleeper.sleep_for(env.reopen_delay, stop);
      continue;
    }
    missing_logged = false;
    log::info(kListenerTarget, "[tracker] activity listener running");
    emit_listener_event(env.events, "accessibility-granted");
    try {
      poll(env, state, *device, sleeper, stop);
    } catch (const std::exception& e) {
      // Unlike a failed open, a failed poll is unexpected and reaches the crash reporter.
      if (env.reporter) {
        env.reporter->capture_message(std::string("activity listener poll failed: ") + e.what(), crash::Level::Error);
      }
      log::warn(kListenerTarget, "[tracker] poll panicked (accessibility revoked?) — restarting in {}s",
                std::chrono::duration_cast<std::chrono::seconds>(env.reopen_delay).count());
      emit_listener_event(env.events, "accessibility-required");
      sleeper.sleep_for(env.reopen_delay, stop);
    } catch (...) {
      log::warn(kListenerTarget, "[tracker] poll panicked (accessibility revoked?) — restarting in {}s",
                std::chrono::duration_cast<std::chrono::seconds>(env.reopen_delay).count());
      emit_listener_event(env.events, "accessibility-required");
      sleeper.sleep_for(env.reopen_delay, stop);
    }
    device.reset();  // closes the X connection before the next open
  }
}

void start_listener(EventSinkPtr events, models::ActivityState state, std::shared_ptr<crash::CrashReporter> reporter) {
  ListenerEnv env;
  env.events = std::move(events);
  env.reporter = std::move(reporter);
  run_listener(std::move(env), std::move(state), std::stop_token{});
}

ListenerThread spawn_listener_thread(EventSinkPtr events, models::ActivityState state,
                                     std::function<void(EventSinkPtr, models::ActivityState)> body) {
  ListenerThread t;
  t.thread = std::thread(
      [finished = t.finished, events = std::move(events), state = std::move(state), body = std::move(body)]() mutable {
        // The kernel keeps 15 characters of a thread name: "activity-listen".
        pthread_setname_np(pthread_self(), "activity-listen");
        struct MarkFinished {
          std::shared_ptr<std::atomic<bool>> flag;
          ~MarkFinished() { flag->store(true); }
        } mark{finished};
        try {
          body(std::move(events), std::move(state));
        } catch (...) {
          // An escape from the caught regions ends the thread; the watchdog reports it.
        }
      });
  return t;
}

boost::asio::awaitable<void> listener_watchdog(ListenerThread listener, EventSinkPtr events,
                                               std::chrono::milliseconds period) {
  rt::Interval interval(co_await boost::asio::this_coro::executor, period);
  co_await interval.tick();  // the first tick completes at once and is not checked
  for (;;) {
    co_await interval.tick();
    if (!listener.finished->load()) continue;
    log::error(kListenerTarget, "[tracker] activity-listener thread has exited unexpectedly");
    emit_listener_event(events, "listener-died");
    listener.thread.detach();
    co_return;
  }
}

}  // namespace kelvaro::tracker
