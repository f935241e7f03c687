// Start at login: the command follows the plug-in's entry and keeps the preference with it.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "command_context.hpp"
#include "commands/arguments.hpp"
#include "commands/autostart.hpp"

using namespace kelvaro;
using test::context_of;
using test::refused;

namespace {

class Autostart : public ::testing::Test, public test::AppHarness {};

TEST_F(Autostart, AutostartFollowsTheEntry) {
  // The handle as it is at the call (the test swaps the plug-in).
  auto ctx = [&] { return context_of(app); };
  EXPECT_FALSE(commands::cmd_autostart_enable(ctx(), {}));  // no plug-in in this process
  test::FakeAutostart entry;
  app.autostart = &entry;

  ASSERT_TRUE(commands::cmd_autostart_enable(ctx(), {}));
  EXPECT_TRUE(manifest().client.autostart_enabled);
  EXPECT_EQ(commands::cmd_autostart_is_enabled(ctx(), {}), json::OrderedJson(true));

  // The entry removed by hand: the query says so and the preference follows.
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(commands::cmd_autostart_is_enabled(ctx(), {}), json::OrderedJson(false));
  EXPECT_FALSE(manifest().client.autostart_enabled);

  // A failing plug-in is the error, and the preference keeps its value.
  entry.fail("no autostart directory");
  EXPECT_EQ(commands::cmd_autostart_enable(ctx(), {}), refused("no autostart directory"));
  EXPECT_FALSE(manifest().client.autostart_enabled);
  ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()), [](auto& m) { m.client.autostart_enabled = true; }));
  EXPECT_EQ(commands::cmd_autostart_disable(ctx(), {}), refused("no autostart directory"));
  EXPECT_TRUE(manifest().client.autostart_enabled);
}

}  // namespace
