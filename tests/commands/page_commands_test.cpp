// The page commands as the pages reach them through the dispatcher: argument refusals before any body runs, and
// answers with their keys in order.
#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "program/dispatcher.hpp"

using namespace kelvaro;
using test::AppHarness;

namespace {

struct Answer {
  std::mutex mu;
  std::optional<std::pair<bool, std::string>> value;  // ok, the value as the page receives it
};

class PageCommands : public ::testing::Test, public AppHarness {
 protected:
  program::Program program;
  void SetUp() override { program.app = app; }

  std::pair<bool, std::string> call(const std::string& command, const std::string& args = "{}") {
    auto answer = std::make_shared<Answer>();
    shell::Responder reply([answer](bool ok, nlohmann::ordered_json value) {
      std::lock_guard lock(answer->mu);
      answer->value.emplace(ok, json::dump(value));
    });
    EXPECT_TRUE(program::dispatch(program, {"main", command, nlohmann::json::parse(args)}, reply)) << command;
    std::optional<std::pair<bool, std::string>> got;
    EXPECT_TRUE(test::wait_until([&] {
      std::lock_guard lock(answer->mu);
      got = answer->value;
      return got.has_value();
    })) << command;
    return got.value_or(std::pair<bool, std::string>{false, "no answer"});
  }
};

TEST_F(PageCommands, ArgumentMisfitsAreRefusedBeforeTheBody) {
  struct Case {
    const char* command;
    const char* args;
    const char* refusal;
  };
  const Case cases[] = {
      {"cmd_set_compact_mode", R"({"compact":"true"})",
       "invalid args `compact` for command `cmd_set_compact_mode`: invalid type: string, expected a boolean"},
      {"cmd_set_ui_prefs", "{}",
       "invalid args `patch` for command `cmd_set_ui_prefs`: command cmd_set_ui_prefs missing required key patch"},
      {"cmd_set_ui_prefs",
       R"({"patch":{"always_on_top":null,"notify_on_screenshot":true,"notify_sound":true,"notify_on_timer_toggle":true,
          "dock_icon_mode":"dock_only","reminders":{}}})",
       "invalid args `patch` for command `cmd_set_ui_prefs`: invalid type for `always_on_top`: expected a boolean"},
      {"cmd_add_note", R"({"content":"x"})",
       "invalid args `projectId` for command `cmd_add_note`: command cmd_add_note missing required key projectId"},
      {"cmd_add_note", R"({"projectId":"p"})",
       "invalid args `content` for command `cmd_add_note`: command cmd_add_note missing required key content"},
      {"cmd_set_preference", R"({"key":"k","value":1})",
       "invalid args `value` for command `cmd_set_preference`: invalid type: number, expected a string"},
      {"cmd_submit_error_report", "{}",
       "invalid args `description` for command `cmd_submit_error_report`: command cmd_submit_error_report missing "
       "required key description"},
  };
  for (const auto& c : cases) {
    const auto [ok, value] = call(c.command, c.args);
    EXPECT_FALSE(ok) << c.command;
    EXPECT_EQ(value, json::dump(json::OrderedJson(c.refusal))) << c.command;
  }
  // Nothing was stored and nothing announced.
  EXPECT_FALSE(std::filesystem::exists(app::manifest_path(tmp.path())));
  EXPECT_TRUE(events.emitted().empty());
}

TEST_F(PageCommands, AnswersKeepTheirKeyOrder) {
  register_all();
  timer.current_project.set(std::string("p-1"));
  EXPECT_EQ(call("cmd_get_timer_state"),
            (std::pair<bool, std::string>{true, R"({"is_running":false,"project_id":"p-1","on_break":false})"}));
  const auto prefs = call("cmd_get_client_prefs");
  ASSERT_TRUE(prefs.first);
  EXPECT_EQ(
      prefs.second.rfind(R"({"autostart_enabled":false,"privacy_accepted_version":null,"always_on_top":false,)", 0), 0u)
      << prefs.second;
  EXPECT_EQ(call("cmd_get_today_secs"), (std::pair<bool, std::string>{true, "0"}));
  EXPECT_EQ(call("cmd_open_accessibility_settings"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("cmd_open_screen_recording_settings"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("cmd_list_session_notes", R"({"since":""})"), (std::pair<bool, std::string>{true, "[]"}));
  EXPECT_EQ(call("cmd_add_note", R"({"projectId":"p","content":"x"})"),
            (std::pair<bool, std::string>{false, R"("no active profile")"}));
}

}  // namespace
