// The listener loop with a scripted input device, and the watchdog.
#include "tracker/listener.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/log.hpp"
#include "shell_fakes.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::tracker {
namespace {

using namespace std::chrono_literals;

TEST(MotionTracker, SmallMovesAddUpToTheThreshold) {
  struct Step {
    std::int32_t x, y;
    bool moved;
  };
  // From (0,0): 2 right is 4 (< 5), one more down makes 5 from the unchanged reference; then the reference moves.
  const Step steps[] = {{2, 0, false}, {2, 1, true},  {3, 1, false}, {4, 1, false},
                        {4, 2, true},  {2, 2, false}, {2, 3, true},  {-2000000000, 2'000'000'000, true}};
  MotionTracker m;
  m.reset(0, 0);
  for (const auto& s : steps) EXPECT_EQ(m.moved(s.x, s.y), s.moved) << s.x << "," << s.y;
}

// One poll of the scripted device: pointer and keys; `fail` throws as a lost connection would.
struct Poll {
  PointerState pointer;
  bool key = false;
  bool fail = false;
};

struct Script {
  std::mutex mu;
  std::deque<Poll> polls;
  int opens_failing = 0;
  int opened = 0;
};

class ScriptedDevice final : public InputDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  PointerState read_pointer() override {
    std::lock_guard lock(s_->mu);
    if (s_->polls.empty()) return last_;
    current_ = s_->polls.front();
    s_->polls.pop_front();
    if (current_.fail) throw std::runtime_error("connection lost");
    last_ = current_.pointer;
    return current_.pointer;
  }
  bool any_key_down() override { return current_.key; }

 private:
  std::shared_ptr<Script> s_;
  Poll current_;
  PointerState last_;
};

// The keyboard of a device that asks ahead, as the X device does: `collect` answers with the keys as they were at
// the `request` before it. With `sleep_after_press`, the machine is suspended for 5 s right after a request that
// saw the key down, and the key is up when it wakes.
struct AheadKeys {
  std::mutex mu;
  std::shared_ptr<TestClock> clock;
  bool key = false;
  bool sleep_after_press = false;
  std::chrono::seconds wall_jump_after_press{0};  // the wall clock moves on right after a request that saw a press
  bool slept = false;
  int collects = 0;
  int collects_after_sleep = 0;
};

class AheadDevice final : public InputDevice {
 public:
  explicit AheadDevice(std::shared_ptr<AheadKeys> k) : k_(std::move(k)) {}
  PointerState read_pointer() override { return {}; }
  bool any_key_down() override {
    std::lock_guard lock(k_->mu);
    return k_->key;
  }
  void request() override {
    std::lock_guard lock(k_->mu);
    asked_ = k_->key;
    if (k_->key && k_->sleep_after_press && !k_->slept) {
      k_->clock->suspend(5s);
      k_->key = false;
      k_->slept = true;
    }
    if (k_->key && k_->wall_jump_after_press.count() != 0) {
      k_->clock->set_utc(k_->clock->utc_now() + k_->wall_jump_after_press);
      k_->wall_jump_after_press = {};
      k_->key = false;  // a single press: no later sample sees it
    }
  }
  InputSample collect() override {
    std::lock_guard lock(k_->mu);
    ++k_->collects;
    if (k_->slept) ++k_->collects_after_sleep;
    return InputSample{{}, asked_};
  }

 private:
  std::shared_ptr<AheadKeys> k_;
  bool asked_ = false;
};

// A device that sees input come, as the X device does with raw events. The test sets what it shows and ends its
// waits; every call the listener makes is written down, and how each wait ended.
struct Desk {
  std::mutex mu;
  std::condition_variable cv;
  bool can_wait = true;
  InputSample shows;
  bool input_since_request = false;
  bool streaming = false;  // input keeps coming: some after every request
  std::optional<InputWake> wake;
  bool waiting = false;
  std::chrono::milliseconds limit{};
  std::vector<std::string> calls;

  void set(const std::function<void(Desk&)>& change) {
    std::lock_guard lock(mu);
    change(*this);
    cv.notify_all();
  }
  // Input comes; the wait in progress ends with `how`.
  void input(const std::function<void(InputSample&)>& change, InputWake how = InputWake::input) {
    set([&](Desk& d) {
      change(d.shows);
      if (how == InputWake::input) d.input_since_request = true;
      d.wake = how;
    });
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  long count(const std::string& call) {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), call);
  }
  bool is_waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

class WaitingDevice final : public InputDevice {
 public:
  explicit WaitingDevice(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
  PointerState read_pointer() override {
    std::lock_guard lock(d_->mu);
    d_->calls.push_back("pointer");
    return d_->shows.pointer;
  }
  bool any_key_down() override {
    std::lock_guard lock(d_->mu);
    return d_->shows.key_down;
  }
  InputSample read() override {
    std::lock_guard lock(d_->mu);
    d_->calls.push_back("read");
    d_->input_since_request = d_->streaming;
    return d_->shows;
  }
  void request() override {
    std::lock_guard lock(d_->mu);
    d_->calls.push_back("request");
    asked_ = d_->shows;
    d_->input_since_request = d_->streaming;
  }
  InputSample collect() override {
    std::lock_guard lock(d_->mu);
    d_->calls.push_back("collect");
    return asked_;
  }
  InputWake wait_for_input(std::chrono::milliseconds limit, const std::stop_token& stop) override {
    if (!d_->can_wait) return InputDevice::wait_for_input(limit, stop);
    std::stop_callback on_stop(stop, [d = d_] {
      std::lock_guard lock(d->mu);
      d->cv.notify_all();
    });
    std::unique_lock lock(d_->mu);
    d_->limit = limit;
    if (d_->input_since_request) {
      d_->calls.push_back("queued");
      return InputWake::queued;
    }
    d_->waiting = true;
    d_->wake.reset();
    d_->cv.wait(lock, [&] { return d_->wake || stop.stop_requested(); });
    d_->waiting = false;
    const InputWake how = d_->wake.value_or(InputWake::quiet);
    d_->calls.push_back(stop.stop_requested() ? "stopped" : how == InputWake::input ? "input" : "quiet");
    return how;
  }

 private:
  std::shared_ptr<Desk> d_;
  InputSample asked_;
};

class ListenerTest : public ::testing::Test {
 protected:
  // As while a session records: the waits end after the quiet limit.
  ListenerTest() { state_.input_wanted->set(true); }
  // Polls the scripted device unless given another.
  void start(std::function<std::unique_ptr<InputDevice>()> open = {}) {
    ListenerEnv env;
    env.open_device = open ? std::move(open) : [s = script_]() -> std::unique_ptr<InputDevice> {
      std::lock_guard lock(s->mu);
      if (s->opens_failing > 0) {
        --s->opens_failing;
        throw DisplayUnavailable();
      }
      ++s->opened;
      return std::make_unique<ScriptedDevice>(s);
    };
    env.events = events_;
    env.clock = clock_;
    env.reopen_delay = 5ms;
    env.fast_interval = 1ms;
    env.slow_interval = 1ms;
    env.quiet_limit = 4321ms;
    env.unwanted_limit = 98765ms;
    thread_ = std::jthread([env, state = state_](std::stop_token stop) { run_listener(env, state, stop); });
  }
  void start_desk() {
    start([d = desk_] { return std::make_unique<WaitingDevice>(d); });
  }
  bool script_done() {
    std::lock_guard lock(script_->mu);
    return script_->polls.empty();
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
  std::shared_ptr<test::FakeEventSink> events_ = std::make_shared<test::FakeEventSink>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  models::ActivityState state_;
  log::Capture capture_;
  std::jthread thread_;
};

TEST_F(ListenerTest, InputRaisesTheFlagsAndStampsTheTime) {
  script_->polls = {{{0, 0, 0}}, {{1, 0, 0}}};  // reference point, then a move below the threshold
  start();
  ASSERT_TRUE(test::wait_until([&] { return script_done(); }));
  EXPECT_FALSE(state_.any_input->load());
  EXPECT_EQ(state_.last_activity_secs->load(), 0u);  // nothing seen yet

  {
    std::lock_guard lock(script_->mu);
    script_->polls = {{{1, 0, 0}, true}};  // a key held
  }
  ASSERT_TRUE(test::wait_until([&] { return state_.keyboard_input->load(); }));
  EXPECT_TRUE(state_.any_input->load());
  EXPECT_FALSE(state_.mouse_input->load());
  EXPECT_EQ(state_.last_activity_secs->load(), 1'767'225'600u);

  state_.any_input->store(false);
  {
    std::lock_guard lock(script_->mu);
    script_->polls = {{{1, 0, 0x100}}};  // Button1 held, no movement
  }
  ASSERT_TRUE(test::wait_until([&] { return state_.mouse_input->load(); }));
  EXPECT_TRUE(state_.any_input->load());
}

TEST_F(ListenerTest, ASampleAskedBeforeASleepCountsUnlessTheMachineSleptMeanwhile) {
  for (const bool machine_sleeps : {false, true}) {
    SCOPED_TRACE(machine_sleeps ? "suspended after the request" : "awake");
    auto keys = std::make_shared<AheadKeys>();
    keys->clock = clock_;
    keys->sleep_after_press = machine_sleeps;
    state_ = models::ActivityState{};
    start([keys] { return std::make_unique<AheadDevice>(keys); });
    ASSERT_TRUE(test::wait_until([&] {  // polling ahead, past the first sample read at once
      std::lock_guard lock(keys->mu);
      return keys->collects >= 1;
    }));
    {
      std::lock_guard lock(keys->mu);
      keys->key = true;
    }
    if (machine_sleeps) {
      // The sample that saw the key was asked before the sleep; the key was up by the time the listener woke.
      ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(keys->mu);
        return keys->collects_after_sleep >= 3;
      }));
      EXPECT_FALSE(state_.keyboard_input->load());
    } else {
      ASSERT_TRUE(test::wait_until([&] { return state_.keyboard_input->load(); }));
    }
    thread_.request_stop();
    thread_.join();
  }
}

TEST_F(ListenerTest, InputIsStampedWithTheTimeItsSampleWasAskedFor) {
  auto keys = std::make_shared<AheadKeys>();
  keys->clock = clock_;
  keys->wall_jump_after_press = 2s;  // the answer is looked at two seconds after the state it shows
  start([keys] { return std::make_unique<AheadDevice>(keys); });
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(keys->mu);
    return keys->collects >= 1;
  }));
  {
    std::lock_guard lock(keys->mu);
    keys->key = true;
  }
  ASSERT_TRUE(test::wait_until([&] { return state_.keyboard_input->load(); }));
  EXPECT_EQ(state_.last_activity_secs->load(), 1'767'225'600u);
}

using Calls = std::vector<std::string>;

TEST_F(ListenerTest, AQuietListenerWaitsAndInputWakesAPollAtOnce) {
  start_desk();
  // The first sample, one paced poll, then a wait, as long as the quiet limit.
  ASSERT_TRUE(test::wait_until([&] { return desk_->is_waiting(); }));
  EXPECT_EQ(desk_->take_calls(), (Calls{"pointer", "read", "request", "collect"}));
  EXPECT_EQ(desk_->limit, 4321ms);

  // A move: polled at once, then at the usual pace before the next wait, though the sample showed nothing held.
  desk_->input([](InputSample& s) { s.pointer.x = 10; });
  ASSERT_TRUE(test::wait_until([&] { return state_.mouse_input->load() && desk_->is_waiting(); }));
  EXPECT_EQ(desk_->take_calls(), (Calls{"input", "read", "request", "collect"}));
  EXPECT_FALSE(state_.keyboard_input->load());

  // The quiet limit: polled at once and waiting again; a pointer warped without an event is seen there.
  desk_->input([](InputSample& s) { s.pointer.y = 50; }, InputWake::quiet);
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("read") == 1 && desk_->is_waiting(); }));
  EXPECT_EQ(desk_->take_calls(), (Calls{"quiet", "read"}));
  state_.mouse_input->store(false);
  desk_->input([](InputSample&) {}, InputWake::quiet);
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("read") == 1 && desk_->is_waiting(); }));
  EXPECT_FALSE(state_.mouse_input->load());  // the warp was counted once

  // The stop ends a wait, and nothing is polled after it.
  desk_->take_calls();
  thread_.request_stop();
  thread_.join();
  EXPECT_EQ(desk_->take_calls(), Calls{"stopped"});
}

// Stopped or on a break nothing reads the input: the waits have no quiet limit, and a pointer warped meanwhile is not
// counted once the input is wanted again. The rise ends the wait at once.
TEST_F(ListenerTest, WhileNothingReadsTheInputOnlyInputOrTheRiseEndsAWait) {
  state_.input_wanted->set(false);
  start_desk();
  ASSERT_TRUE(test::wait_until([&] { return desk_->is_waiting(); }));
  EXPECT_EQ(desk_->limit, 98765ms);
  desk_->take_calls();

  // Input still wakes a poll (the counter's flags are the timer's to clear).
  desk_->input([](InputSample& s) { s.pointer.x = 10; });
  ASSERT_TRUE(test::wait_until([&] { return state_.mouse_input->load() && desk_->is_waiting(); }));
  EXPECT_EQ(desk_->take_calls(), (Calls{"input", "read", "request", "collect"}));
  EXPECT_EQ(desk_->limit, 98765ms);
  state_.mouse_input->store(false);
  const auto stamped = state_.last_activity_secs->load();

  desk_->set([](Desk& d) { d.shows.pointer.y = 300; });  // warped, no event
  clock_->advance(10s);
  state_.input_wanted->set(true);
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("read") == 1 && desk_->is_waiting(); }));
  EXPECT_EQ(desk_->take_calls(), (Calls{"stopped", "read"}));
  EXPECT_EQ(desk_->limit, 4321ms);
  EXPECT_FALSE(state_.mouse_input->load());
  EXPECT_EQ(state_.last_activity_secs->load(), stamped);

  // Lowered again: the wait under way keeps its limit, the next one has none.
  state_.input_wanted->set(false);
  desk_->input([](InputSample& s) { s.pointer.x = 40; });
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("collect") == 1 && desk_->is_waiting(); }));
  EXPECT_EQ(desk_->limit, 98765ms);
  EXPECT_TRUE(state_.mouse_input->load());
}

TEST_F(ListenerTest, InputThatKeepsComingOrAnythingHeldIsPolledAtThePaceWithoutWaiting) {
  start_desk();
  ASSERT_TRUE(test::wait_until([&] { return desk_->is_waiting(); }));
  desk_->take_calls();
  // Input comes after every request: each wait finds it queued and the polls go on at the pace, none at once.
  desk_->set([](Desk& d) { d.streaming = true; });
  desk_->input([](InputSample&) {});
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("queued") >= 3; }));
  desk_->set([](Desk& d) { d.streaming = false; });
  ASSERT_TRUE(test::wait_until([&] { return desk_->is_waiting(); }));
  Calls calls = desk_->take_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 2), (Calls{"input", "read"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read"), 1);
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"request", "collect"}));

  struct Held {
    const char* name;
    bool key;
    std::uint16_t mask;
  };
  for (const Held& held :
       {Held{"key", true, 0}, Held{"button 1", false, 0x100}, Held{"button 5 and a key", true, 0x1000}}) {
    SCOPED_TRACE(held.name);
    desk_->input([&](InputSample& s) { s.key_down = held.key, s.pointer.mask = held.mask; });
    ASSERT_TRUE(test::wait_until([&] { return desk_->count("collect") >= 5; }));
    // Released: no event comes for that, and the next sample that shows nothing held waits.
    desk_->set([](Desk& d) { d.shows.key_down = false, d.shows.pointer.mask = 0; });
    ASSERT_TRUE(test::wait_until([&] { return desk_->is_waiting(); }));
    calls = desk_->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "queued"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "input"), 1);
  }
  // The mask's other bits do not hold the pace: Num Lock on is Mod2, for hours.
  desk_->input([](InputSample& s) { s.pointer.mask = 0x0010; });
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("input") == 1 && desk_->is_waiting(); }));
  EXPECT_EQ(desk_->take_calls(), (Calls{"input", "read", "request", "collect"}));
}

TEST_F(ListenerTest, ADeviceThatCannotWaitIsPolledAtThePace) {
  desk_->can_wait = false;
  start_desk();
  ASSERT_TRUE(test::wait_until([&] { return desk_->count("collect") >= 5; }));
  thread_.request_stop();
  thread_.join();
  const Calls calls = desk_->take_calls();
  for (std::size_t i = 2; i + 1 < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], "request") << i;
    EXPECT_EQ(calls[i + 1], "collect") << i;
  }
}

TEST_F(ListenerTest, AMissingDisplayIsRetriedAndAFailedPollReopens) {
  script_->opens_failing = 2;
  script_->polls = {{{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}, false, true}};
  start();
  ASSERT_TRUE(test::wait_until([&] { return events_->count("accessibility-granted") >= 2; }));
  thread_.request_stop();
  thread_.join();
  const auto names = events_->names();
  const std::vector<std::string> expected = {"input-display-missing", "input-display-missing", "accessibility-granted",
                                             "accessibility-required", "accessibility-granted"};
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), expected);
  for (const auto& e : events_->emitted()) {
    EXPECT_EQ(e.target, "*");
    EXPECT_TRUE(e.payload.is_null());
  }
  const auto lines = capture_.messages("kelvaro_lib::tracker::listener");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[tracker] listener thread started"), 1);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "[tracker] poll panicked (accessibility revoked?) — restarting in 0s"), 1);
}

TEST(ListenerWatchdog, ReportsAnEndedThreadOnceAtItsNextTick) {
  auto events = std::make_shared<test::FakeEventSink>();
  std::atomic<bool> may_end{false};
  auto listener = spawn_listener_thread(events, models::ActivityState{}, [&](EventSinkPtr, models::ActivityState) {
    while (!may_end) std::this_thread::sleep_for(1ms);
  });
  boost::asio::io_context io;
  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await listener_watchdog(std::move(listener), events, 20ms);
        done = true;
      },
      boost::asio::detached);
  std::jthread runner([&] { io.run(); });
  may_end = true;
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  runner.join();
  EXPECT_EQ(events->names(), std::vector<std::string>{"listener-died"});
}

TEST(Listener, NoDisplayIsAStateOfItsOwnLoggedOnce) {
  ::setenv("DISPLAY", ":65001", 1);  // nothing listens there
  auto events = std::make_shared<test::FakeEventSink>();
  log::Capture capture;
  models::ActivityState state;
  ListenerEnv env;  // the real xcb device
  env.events = events;
  env.reopen_delay = 5ms;
  std::jthread t([&](std::stop_token stop) { run_listener(env, state, stop); });
  ASSERT_TRUE(test::wait_until([&] { return events->count("input-display-missing") >= 3; }));
  t.request_stop();
  t.join();
  EXPECT_EQ(events->count("accessibility-granted"), 0u);
  EXPECT_EQ(events->count("accessibility-needs-restart"), 0u);  // no permission to grant, no restart that mends it
  EXPECT_FALSE(state.any_input->load());
  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[tracker] no X display (Could not connect to a X display): ")) << warnings[0];
}

}  // namespace
}  // namespace kelvaro::tracker
