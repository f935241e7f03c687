// Which organisation's settings a caller wants: the preferred id, else the user's own, in any standard UUID form and
// exactly as given; the settings commands name what they pass over.
#include "settings/organisation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/log.hpp"

using namespace kelvaro;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* kValidOther = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kLog = "kelvaro_lib::commands::settings";

TEST(SettingsOrg, ActiveFirstThenTheUsersOwnWhenAUuid) {
  struct Case {
    std::optional<std::string> active, user;
    std::optional<std::string> chosen;
  };
  const std::string a = "0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d";
  const Case cases[] = {
      {a, kValidOther, a},
      {"not-a-uuid", kValidOther, kValidOther},
      {std::nullopt, kValidOther, kValidOther},
      {"not-a-uuid", "also-not", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", a, a},
      // Every standard form is an organisation id, kept as given.
      {"0F8E2B7C-6A43-4D1E-8C3B-7E9F1A2B3C4D", kValidOther, "0F8E2B7C-6A43-4D1E-8C3B-7E9F1A2B3C4D"},
      {"0f8e2b7c6a434d1e8c3b7e9f1a2b3c4d", kValidOther, "0f8e2b7c6a434d1e8c3b7e9f1a2b3c4d"},
      {"{" + a + "}", kValidOther, "{" + a + "}"},
      {"urn:uuid:" + a, kValidOther, "urn:uuid:" + a},
      {std::nullopt, "{" + a + "}", "{" + a + "}"},
      {"{" + a, kValidOther, kValidOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::choose_org(c.active, c.user), c.chosen)
        << c.active.value_or("(none)") << " / " << c.user.value_or("(none)");
  }
}

// The background pickers look every few seconds: only a labelled choice logs what it passes over.
TEST(SettingsOrg, OnlyALabelledChoiceLogsTheInvalidValues) {
  log::Capture capture;
  EXPECT_EQ(settings::choose_org("bad\n1", "bad 2"), std::nullopt);
  EXPECT_THAT(capture.records(), IsEmpty());

  EXPECT_EQ(settings::choose_org("bad\n1", "bad 2", "cmd_apply_project_settings.org_id"), std::nullopt);
  EXPECT_THAT(capture.messages(kLog),
              ElementsAre("[settings] ignoring invalid cmd_apply_project_settings.org_id='bad\\n1' while resolving "
                          "organization settings",
                          "[settings] ignoring invalid user.org_id='bad 2' while resolving organization settings"));

  capture.clear();
  EXPECT_EQ(settings::choose_org(std::nullopt, kValidOther, "active_settings_org_id"), kValidOther);
  EXPECT_THAT(capture.records(), IsEmpty());
}

}  // namespace
