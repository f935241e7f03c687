// Preferences: the member's own, and the installation's client preferences with their effect on the windows.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "command_context.hpp"
#include "commands/arguments.hpp"
#include "commands/prefs.hpp"
#include "platform/base/json.hpp"

using namespace kelvaro;
using test::context_of;
using test::refused;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

class Prefs : public ::testing::Test, public test::AppHarness {};

TEST_F(Prefs, PerUserPreferences) {
  register_pool();
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "last_project_id"), json::OrderedJson(nullptr));
  EXPECT_EQ(commands::cmd_set_preference(context_of(app), {"k", "v"}), refused("not logged in"));

  sign_in("u-1");
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "k"), json::OrderedJson(nullptr));
  ASSERT_TRUE(commands::cmd_set_preference(context_of(app), {"k", "first"}));
  ASSERT_TRUE(commands::cmd_set_preference(context_of(app), {"k", ""}));
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "k"), json::OrderedJson(""));

  sign_in("u-2");  // another member on the same installation sees nothing of the first one's
  EXPECT_EQ(commands::cmd_get_preference(context_of(app), "k"), json::OrderedJson(nullptr));
}

TEST_F(Prefs, FreshInstallationClientPrefs) {
  auto prefs = commands::cmd_get_client_prefs(context_of(app), {});
  ASSERT_TRUE(prefs);
  EXPECT_EQ(json::dump(*prefs),
            R"({"autostart_enabled":false,"privacy_accepted_version":null,"always_on_top":false,)"
            R"("notify_on_screenshot":true,"notify_sound":true,"notify_on_timer_toggle":true,)"
            R"("dock_icon_mode":"dock_and_menu_bar","reminders":{"enabled":false,"from_minutes":540,)"
            R"("to_minutes":1020,"days":[false,true,true,true,true,true,false],"idle_threshold_minutes":30},)"
            R"("compact_mode":false})");
}

nlohmann::json full_patch() {
  return nlohmann::json::parse(R"({"always_on_top":true,"notify_on_screenshot":false,"notify_sound":false,
    "notify_on_timer_toggle":false,"dock_icon_mode":"dock_only","reminders":{"enabled":true,"days":
    [true,true,true,true,true,true,true]}})");
}

TEST(UiPrefsPatch, ReadsAllSixAndRefusesWithTheReason) {
  auto ok = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->always_on_top);
  EXPECT_EQ(ok->dock_icon_mode, app::DockIconMode::DockOnly);
  EXPECT_TRUE(ok->reminders.enabled);
  EXPECT_EQ(ok->reminders.from_minutes, 540);  // a key missing inside `reminders` keeps its default

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"reminders missing", [](auto& j) { j.erase("reminders"); }, "missing field `reminders`"},
      {"dock mode missing", [](auto& j) { j.erase("dock_icon_mode"); }, "missing field `dock_icon_mode`"},
      {"sound missing", [](auto& j) { j.erase("notify_sound"); }, "missing field `notify_sound`"},
      {"on top null", [](auto& j) { j["always_on_top"] = nullptr; },
       "invalid type for `always_on_top`: expected a boolean"},
      {"toggle as text", [](auto& j) { j["notify_on_timer_toggle"] = "true"; },
       "invalid type for `notify_on_timer_toggle`: expected a boolean"},
      {"unknown mode", [](auto& j) { j["dock_icon_mode"] = "tray"; },
       "unknown variant `tray`, expected one of `dock_and_menu_bar`, `menu_bar_only`, `dock_only`"},
      {"six days", [](auto& j) { j["reminders"]["days"] = {true, true, true, true, true, true}; },
       "invalid length 6 for `days`, expected 7"},
      {"minutes past 16 bits", [](auto& j) { j["reminders"]["from_minutes"] = 70000; },
       "value of `from_minutes` out of range"},
      {"reminders null", [](auto& j) { j["reminders"] = nullptr; }, "invalid type for `reminders`: expected an object"},
  };
  for (const auto& c : cases) {
    auto j = full_patch();
    c.change(j);
    auto r = commands::ui_prefs_patch_from_json(j);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.reason) << c.name;
  }
}

TEST_F(Prefs, SetUiPrefsStoresTheSixAndPutsThemIntoEffect) {
  ASSERT_TRUE(app::modify(app::manifest_path(tmp.path()), [](app::SettingsManifest& m) {
    m.version = 0;
    m.device_id = "dev";
    m.client.autostart_enabled = true;
    m.client.privacy_accepted_version = 1;
    m.client.compact_mode = true;
  }));
  create_main(true);
  ASSERT_TRUE(build_tray());
  auto patch = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(patch);
  patch->always_on_top = false;  // takes the main window off the top although the compact layout is on

  ASSERT_TRUE(commands::cmd_set_ui_prefs(context_of(app), *patch));
  const auto m = manifest();
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.device_id, "dev");
  EXPECT_TRUE(m.client.autostart_enabled);
  EXPECT_EQ(m.client.privacy_accepted_version, 1u);
  EXPECT_TRUE(m.client.compact_mode);
  EXPECT_FALSE(m.client.notify_sound);
  EXPECT_EQ(m.client.dock_icon_mode, app::DockIconMode::DockOnly);
  EXPECT_TRUE(m.client.reminders.enabled);
  EXPECT_FALSE(windows.state("main")->options.always_on_top);
  EXPECT_FALSE(tray->visible());
  ASSERT_EQ(events.named("client-prefs-changed").size(), 1u);
  EXPECT_EQ(events.named("client-prefs-changed")[0].text(), "null");

  patch->dock_icon_mode = app::DockIconMode::MenuBarOnly;
  ASSERT_TRUE(commands::cmd_set_ui_prefs(context_of(app), *patch));
  EXPECT_TRUE(tray->visible());
}

TEST_F(Prefs, SetUiPrefsThatCannotSaveChangesNothingElse) {
  create_main(true);
  fs::create_directories(app::manifest_path(tmp.path()));  // a directory where the file should be
  auto patch = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(patch);
  EXPECT_FALSE(commands::cmd_set_ui_prefs(context_of(app), *patch));
  EXPECT_TRUE(events.emitted().empty());
  EXPECT_FALSE(windows.state("main")->options.always_on_top);
}

TEST_F(Prefs, CompactModeIsStoredThenApplied) {
  // No main window: stored, success, no event.
  ASSERT_TRUE(commands::cmd_set_compact_mode(context_of(app), true));
  EXPECT_TRUE(manifest().client.compact_mode);
  EXPECT_TRUE(events.emitted().empty());

  create_main(true);
  windows.clear_calls();
  ASSERT_TRUE(commands::cmd_set_compact_mode(context_of(app), true));
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 320x132", "set_max_size main 320x132", "set_size main 320x132",
                                      "set_resizable main false", "set_always_on_top main true"}));
  EXPECT_EQ(events.named("compact-mode-changed").back().text(), "true");

  // A failing middle step ends the layout change there: the stored value stays, no event.
  events.clear();
  windows.clear_calls();
  windows.fail_call("set_max_size main 410x580", "max refused");
  EXPECT_EQ(commands::cmd_set_compact_mode(context_of(app), false), refused("max refused"));
  EXPECT_EQ(changes("main"), (Strings{"set_min_size main 300x300", "set_max_size main 410x580"}));
  EXPECT_FALSE(manifest().client.compact_mode);
  EXPECT_TRUE(events.emitted().empty());
}

// Two commands writing their own fields of the manifest at the same time keep both changes.
TEST_F(Prefs, ConcurrentPreferenceWritersLoseNothing) {
  auto patch = commands::ui_prefs_patch_from_json(full_patch());
  ASSERT_TRUE(patch);
  std::thread a([&] {
    for (int i = 0; i < 30; ++i) {
      patch->reminders.idle_threshold_minutes = static_cast<std::uint32_t>(i);
      ASSERT_TRUE(commands::cmd_set_ui_prefs(context_of(app), *patch));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(commands::cmd_set_compact_mode(context_of(app), i % 2 == 0));
  });
  a.join();
  b.join();
  const auto m = manifest();
  EXPECT_EQ(m.client.reminders.idle_threshold_minutes, 29u);
  EXPECT_FALSE(m.client.compact_mode);
  EXPECT_FALSE(m.client.notify_sound);
}

}  // namespace
