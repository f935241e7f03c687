// The listener loop with a scripted input device, and the watchdog.
#include "tracker/listener.hpp"

#include <deque>
#include <mutex>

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

class ListenerTest : public ::testing::Test {
 protected:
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
    thread_ = std::jthread([env, state = state_](std::stop_token stop) { run_listener(env, state, stop); });
  }
  bool script_done() {
    std::lock_guard lock(script_->mu);
    return script_->polls.empty();
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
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

TEST_F(ListenerTest, AMissingDisplayIsRetriedAndAFailedPollReopens) {
  script_->opens_failing = 2;
  script_->polls = {{{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}, false, true}};
  start();
  ASSERT_TRUE(test::wait_until([&] { return events_->count("accessibility-granted") >= 2; }));
  thread_.request_stop();
  thread_.join();
  const auto names = events_->names();
  const std::vector<std::string> expected = {"accessibility-needs-restart", "accessibility-needs-restart",
                                             "accessibility-granted", "accessibility-required",
                                             "accessibility-granted"};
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

TEST(Listener, NoDisplayAsksForARestart) {
  ::setenv("DISPLAY", ":65001", 1);  // nothing listens there
  auto events = std::make_shared<test::FakeEventSink>();
  log::Capture capture;
  models::ActivityState state;
  ListenerEnv env;  // the real xcb device
  env.events = events;
  env.reopen_delay = 5ms;
  std::jthread t([&](std::stop_token stop) { run_listener(env, state, stop); });
  ASSERT_TRUE(test::wait_until([&] { return events->count("accessibility-needs-restart") >= 2; }));
  t.request_stop();
  t.join();
  EXPECT_EQ(events->count("accessibility-granted"), 0u);
  EXPECT_FALSE(state.any_input->load());
  bool warned = false;
  for (const auto& r : capture.records()) {
    warned =
        warned || (r.level == log::Level::Warn && r.message.starts_with("[tracker] opening the input device failed"));
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kelvaro::tracker
