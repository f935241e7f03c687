// The idle protocol of a wlroots compositor as the desktop's idle time: sway on its headless backend (Debian's sway
// speaks org_kde_kwin_idle), with input typed through its virtual keyboard protocol by wtype, as a member's keys
// reach the compositor.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "sway.hpp"
#include "test_support.hpp"
#include "tracker/desktop_idle.hpp"

namespace kelvaro::tracker {
namespace {

using namespace std::chrono_literals;

class WaylandIdle : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sway_.socket().empty());
    ::setenv("WAYLAND_DISPLAY", sway_.socket().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("WAYLAND_DISPLAY"); }
  bool type(const std::string& text) { return test::run_command({"wtype", text}, tmp_ / "wtype.out").has_value(); }

  test::Sway sway_{"output HEADLESS-1 mode 320x240\n"};
  test::TempDir tmp_;
};

TEST_F(WaylandIdle, TheCompositorsIdleTimeFollowsTheVirtualKeyboard) {
  auto clock = open_wayland_idle();
  ASSERT_TRUE(clock) << clock.error().message;
  EXPECT_EQ((*clock)->name(), "org_kde_kwin_idle");
  auto idle = [&] {
    auto r = (*clock)->idle_for();
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(0ms);
  };
  // Nobody types: once a step has passed the compositor says so, and the idle time grows from there.
  ASSERT_TRUE(test::wait_until([&] { return idle() >= kWaylandIdleStep + 200ms; }));

  ASSERT_TRUE(type("kelvaro"));
  ASSERT_TRUE(test::wait_until([&] { return idle() < kWaylandIdleStep; }));
  // Quiet again.
  ASSERT_TRUE(test::wait_until([&] { return idle() > kWaylandIdleStep; }));
}

// A member who types for several answers of the loop: the answers while the keys come count, and the last input
// follows the keys.
TEST_F(WaylandIdle, TheLoopCountsTypingThatOnlyTheCompositorSees) {
  models::ActivityState state;
  state.input_wanted->set(true);
  DesktopIdleEnv env;
  env.open = open_wayland_idle;
  env.interval = 200ms;
  std::jthread loop([&](std::stop_token stop) { run_desktop_idle(env, state, stop); });
  // Each time the counter takes the flag, the next keys raise it again.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(test::wait_until([&] {
      EXPECT_TRUE(type("work"));
      return state.any_input->exchange(false);
    }));
  }
  const auto now_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_GE(state.last_activity_secs->load() + 2, now_secs);
}

}  // namespace
}  // namespace kelvaro::tracker
