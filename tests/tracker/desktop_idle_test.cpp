// The desktop's idle time as a source of activity: which answers count as input in the second they cover, and the
// loop that asks a source while the input is wanted, reopens a lost one and logs each failure once.
#include "tracker/desktop_idle.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "shell_fakes.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"

namespace kelvaro::tracker {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(NoteIdleTime, InputWithinTheSpanCountsAtItsSecond) {
  const TestClock clock;  // 2026-01-01T00:00:00Z
  const std::uint64_t now = 1'767'225'600;
  struct Case {
    milliseconds idle, span;
    bool counts;
    std::uint64_t last;  // last_activity_secs after it (starting at 0)
  } cases[] = {
      {0ms, 1000ms, true, now},        {999ms, 1000ms, true, now - 1},  // 0.999 s ago lies in the second before
      {1000ms, 1000ms, false, 0},  // the input was before the span: the previous answer counted it
      {1500ms, 2000ms, true, now - 2}, {300'000ms, 1000ms, false, 0},
      {-5ms, 1000ms, false, 0},  // a service's nonsense is no input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idle.count() << " ms idle over " << c.span.count() << " ms");
    models::ActivityState state;
    EXPECT_EQ(note_idle_time(state, clock.utc_now(), c.idle, c.span), c.counts);
    EXPECT_EQ(state.any_input->load(), c.counts);
    EXPECT_EQ(state.last_activity_secs->load(), c.last);
    // The keyboard and mouse split is X11's alone.
    EXPECT_FALSE(state.keyboard_input->load());
    EXPECT_FALSE(state.mouse_input->load());
  }
}

TEST(NoteIdleTime, NeverMovesTheLastInputBack) {
  const TestClock clock;
  models::ActivityState state;
  state.last_activity_secs->store(1'767'225'600);  // the X11 listener saw input this second
  EXPECT_TRUE(note_idle_time(state, clock.utc_now(), 900ms, 1000ms));
  EXPECT_EQ(state.last_activity_secs->load(), 1'767'225'600u);
}

// A source whose answers the test gives; an error ends it, as a vanished service does.
struct Script {
  std::mutex mu;
  std::deque<Result<milliseconds>> answers;  // an empty queue answers `steady`
  Result<milliseconds> steady = milliseconds(0);
  std::atomic<int> asked{0};
  std::atomic<int> opened{0};
  std::atomic<int> open_failures_left{0};
};

class ScriptedClock final : public IdleClock {
 public:
  explicit ScriptedClock(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<milliseconds> idle_for() override {
    ++s_->asked;
    std::lock_guard lock(s_->mu);
    if (s_->answers.empty()) return s_->steady;
    auto a = s_->answers.front();
    s_->answers.pop_front();
    return a;
  }
  std::string name() const override { return "scripted"; }

 private:
  std::shared_ptr<Script> s_;
};

class DesktopIdleLoop : public testing::Test {
 protected:
  void start() {
    DesktopIdleEnv env;
    env.open = [s = script_]() -> Result<std::unique_ptr<IdleClock>> {
      if (s->open_failures_left.load() > 0) {
        --s->open_failures_left;
        return fail("org.gnome.Mutter.IdleMonitor.GetIdletime: no such name");
      }
      ++s->opened;
      return std::unique_ptr<IdleClock>(std::make_unique<ScriptedClock>(s));
    };
    env.events = events_;
    env.interval = 5ms;
    env.reopen_delay = 5ms;
    thread_ = std::jthread([this, env](std::stop_token stop) { run_desktop_idle(env, state_, stop); });
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.level == log::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  log::Capture capture_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<test::FakeEventSink> events_ = std::make_shared<test::FakeEventSink>();
  models::ActivityState state_;
  std::jthread thread_;
};

TEST_F(DesktopIdleLoop, AsksOnlyWhileTheInputIsWanted) {
  start();
  ASSERT_TRUE(test::wait_until([&] { return script_->opened.load() == 1; }));
  ASSERT_TRUE(test::wait_until([&] { return events_->count("desktop-idle-available") == 1; }));
  // Stopped timer: nothing asks, however long.
  const int before = script_->asked.load();
  EXPECT_FALSE(test::wait_until([&] { return script_->asked.load() > before; }, 100ms));
  EXPECT_FALSE(state_.any_input->load());

  state_.input_wanted->set(true);
  ASSERT_TRUE(test::wait_until([&] { return state_.any_input->load(); }));
  EXPECT_GT(state_.last_activity_secs->load(), 0u);

  // The member away: answers keep coming and none counts.
  {
    std::lock_guard lock(script_->mu);
    script_->steady = milliseconds(600'000);
  }
  const int asked = script_->asked.load();
  ASSERT_TRUE(test::wait_until([&] { return script_->asked.load() > asked + 1; }));
  state_.any_input->store(false);
  const int later = script_->asked.load();
  ASSERT_TRUE(test::wait_until([&] { return script_->asked.load() > later + 3; }));
  EXPECT_FALSE(state_.any_input->load());
}

TEST_F(DesktopIdleLoop, AMissingSourceIsLoggedOnceAndALostOneReopens) {
  script_->open_failures_left = 3;
  state_.input_wanted->set(true);
  {
    std::lock_guard lock(script_->mu);
    script_->answers = {milliseconds(20'000), fail("org.gnome.Mutter.IdleMonitor.GetIdletime: the name has no owner")};
  }
  start();
  ASSERT_TRUE(test::wait_until([&] { return script_->opened.load() >= 2; }));
  thread_.request_stop();
  thread_.join();
  // Every failed open tells the windows; the log says it once.
  EXPECT_EQ(events_->count("desktop-idle-missing"), 3u);
  EXPECT_GE(events_->count("desktop-idle-available"), 2u);
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "[tracker] the desktop offers no idle time (org.gnome.Mutter.IdleMonitor.GetIdletime: no such name); only "
            "input that X11 sees counts");
  EXPECT_EQ(lines[1],
            "[tracker] the desktop's idle time is lost (org.gnome.Mutter.IdleMonitor.GetIdletime: the name has no "
            "owner); asking again in 0s");
}

}  // namespace
}  // namespace kelvaro::tracker
