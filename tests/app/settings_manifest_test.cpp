#include "app/settings_manifest.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kelvaro::app;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Manifest : public ::testing::Test {
 protected:
  kelvaro::test::TempDir tmp;
  fs::path path = manifest_path(tmp.path());
};

}  // namespace

TEST_F(Manifest, MissingFileGivesDefaultsAndWritesNothing) {
  auto m = load_from_path(path);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m, SettingsManifest{});
  EXPECT_EQ(m->version, 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Manifest, WritesEveryKeyInOrderPrettyPrintedWithoutTrailingNewline) {
  SettingsManifest m;
  m.active_profile_id = 3;
  m.active_user_remote_id = "u-1";
  ASSERT_TRUE(save_to_path(path, m));
  EXPECT_EQ(read_file(path), R"({
  "version": 1,
  "active_profile_id": 3,
  "active_user_remote_id": "u-1",
  "device_id": null,
  "client": {
    "autostart_enabled": false,
    "privacy_accepted_version": null,
    "always_on_top": false,
    "notify_on_screenshot": true,
    "notify_sound": true,
    "notify_on_timer_toggle": true,
    "dock_icon_mode": "dock_and_menu_bar",
    "reminders": {
      "enabled": false,
      "from_minutes": 540,
      "to_minutes": 1020,
      "days": [
        false,
        true,
        true,
        true,
        true,
        true,
        false
      ],
      "idle_threshold_minutes": 30
    },
    "compact_mode": false
  }
})");
  auto back = load_from_path(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// Content that must make the whole file unreadable: it is set aside as settings.json.corrupt and defaults return.
TEST_F(Manifest, DamagedContentIsQuarantinedAndDefaultsReturned) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"white space only", "  \n\t "},
      {"truncated", R"({"version": 1, "client": {)"},
      {"no version", R"({"device_id": "d"})"},
      {"six days", R"({"version":1,"client":{"reminders":{"days":[true,true,true,true,true,true]}}})"},
      {"eight days", R"({"version":1,"client":{"reminders":{"days":[true,true,true,true,true,true,true,true]}}})"},
      {"null boolean", R"({"version":1,"client":{"compact_mode":null}})"},
      {"null client", R"({"version":1,"client":null})"},
      {"dock mode case", R"({"version":1,"client":{"dock_icon_mode":"Dock_Only"}})"},
      {"duplicate key", R"({"version":1,"version":1})"},
      {"trailing text", R"({"version":1} x)"},
      {"fraction", R"({"version":1.5})"},
      {"exponent", R"({"version":1e0})"},
      {"negative unsigned", R"({"version":1,"client":{"reminders":{"from_minutes":-1}}})"},
      {"u16 out of range", R"({"version":1,"client":{"reminders":{"to_minutes":65536}}})"},
      {"array root", R"([1])"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(path, text);
    kelvaro::log::Capture capture;
    auto m = load_from_path(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, SettingsManifest{});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(tmp / "settings.json.corrupt"), text);
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, kelvaro::log::Level::Error);
    EXPECT_EQ(records.back().message.rfind("[settings] settings.json was unreadable (", 0), 0u)
        << records.back().message;
  }
}

TEST_F(Manifest, LenientReadingRules) {
  struct Case {
    std::string name, text;
    std::function<void(const SettingsManifest&)> check;
  };
  const std::vector<Case> cases = {
      {"version 0 reads as 1", R"({"version":0})", [](auto& m) { EXPECT_EQ(m.version, 1u); }},
      {"version 7 is kept", R"({"version":7})", [](auto& m) { EXPECT_EQ(m.version, 7u); }},
      {"missing notify_sound defaults to true", R"({"version":1,"client":{"notify_sound":false,"compact_mode":true}})",
       [](auto& m) {
         EXPECT_FALSE(m.client.notify_sound);
         EXPECT_TRUE(m.client.compact_mode);
         EXPECT_TRUE(m.client.notify_on_screenshot);
       }},
      {"unknown keys at every level", R"({"version":1,"x":1,"client":{"y":[1],"reminders":{"z":{}}}})",
       [](auto& m) { EXPECT_EQ(m.client, ClientPrefs{}); }},
      {"negative profile id", R"({"version":1,"active_profile_id":-4,"active_user_remote_id":""})",
       [](auto& m) {
         EXPECT_EQ(m.active_profile_id, -4);
         EXPECT_EQ(m.active_user_remote_id, "");
       }},
      {"missing reminders object takes defaults", R"({"version":1,"client":{"always_on_top":true}})",
       [](auto& m) { EXPECT_EQ(m.client.reminders, ReminderPrefs{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    auto m = load_from_path(path);
    ASSERT_TRUE(m) << m.error().message;
    c.check(*m);
    EXPECT_TRUE(fs::exists(path));
  }
}

TEST_F(Manifest, WriterCycleStoresVersionOneAndDropsUnknownKeys) {
  write_file(path, R"({"version":7,"mystery":true,"device_id":"dev","client":{"secret":1}})");
  ASSERT_TRUE(set_autostart_enabled(tmp.path(), true));
  const auto text = read_file(path);
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  auto m = load_from_path(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->device_id, "dev");
  EXPECT_TRUE(m->client.autostart_enabled);
}

TEST_F(Manifest, PrivacyAcceptedMeansAnyNonZeroVersion) {
  EXPECT_EQ(get_privacy_accepted(tmp.path()), false);
  for (auto [text, expected] :
       std::vector<std::pair<std::string, bool>>{{R"({"version":1,"client":{"privacy_accepted_version":0}})", false},
                                                 {R"({"version":1,"client":{"privacy_accepted_version":null}})", false},
                                                 {R"({"version":1,"client":{"privacy_accepted_version":1}})", true},
                                                 {R"({"version":1,"client":{"privacy_accepted_version":2}})", true}}) {
    write_file(path, text);
    EXPECT_EQ(get_privacy_accepted(tmp.path()), expected) << text;
  }
}

TEST_F(Manifest, SyncActiveProfileSetsAndClearsOnlyItsKeys) {
  ASSERT_TRUE(modify(path, [](SettingsManifest& m) {
    m.device_id = "dev-1";
    m.client.compact_mode = true;
  }));
  ASSERT_TRUE(sync_active_profile(tmp.path(), ActiveProfile{5, "remote-5"}));
  auto m = load_from_path(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->active_profile_id, 5);
  EXPECT_EQ(m->active_user_remote_id, "remote-5");
  ASSERT_TRUE(sync_active_profile(tmp.path(), std::nullopt));
  m = load_from_path(path);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->active_profile_id);
  EXPECT_FALSE(m->active_user_remote_id);
  EXPECT_EQ(m->device_id, "dev-1");
  EXPECT_TRUE(m->client.compact_mode);
}

TEST_F(Manifest, SaveCreatesTheDirectoryAndLeavesNoTemporaryFiles) {
  const auto nested = tmp / "new" / "io.kelvaro.app" / "settings.json";
  ASSERT_TRUE(save_to_path(nested, SettingsManifest{}));
  ASSERT_TRUE(save_to_path(nested, SettingsManifest{}));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(nested.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(Manifest, SweepDeletesTemporaryFilesAnHourOldOrMore) {
  const auto young = tmp / "settings.1.0.tmp";
  const auto old = tmp / "settings.1.1.tmp";
  const auto other = tmp / "other.1.1.tmp";
  for (auto& p : {young, old, other}) write_file(p, "x");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(young, now - std::chrono::seconds(3590));
  fs::last_write_time(old, now - std::chrono::seconds(3600));
  fs::last_write_time(other, now - std::chrono::seconds(7200));
  ASSERT_TRUE(save_to_path(path, SettingsManifest{}));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(Manifest, UnreadableFileIsAnErrorAndLeftInPlace) {
  fs::create_directory(path);  // a directory where the file should be
  auto m = load_from_path(path);
  EXPECT_FALSE(m);
  EXPECT_TRUE(fs::is_directory(path));

  fs::remove(path);
  write_file(path, std::string("{\"version\":1,\"device_id\":\"\xff\"}"));
  m = load_from_path(path);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message.find("UTF-8"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(set_autostart_enabled(tmp.path(), true));
}

// Writers of different keys running at the same time must not lose each other's change.
TEST_F(Manifest, ConcurrentWritersKeepBothKeys) {
  constexpr int kRounds = 40;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(modify(path, [&](SettingsManifest& m) { m.client.reminders.idle_threshold_minutes = 100 + i; }));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(modify(path, [&](SettingsManifest& m) { m.active_profile_id = i; }));
    }
  });
  a.join();
  b.join();
  auto m = load_from_path(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->client.reminders.idle_threshold_minutes, 100u + kRounds - 1);
  EXPECT_EQ(m->active_profile_id, kRounds - 1);
}

// A save that arrives while a writer's cycle is between its load and its save waits for that cycle: it lands after
// it and is not overwritten by the cycle's older copy.
TEST_F(Manifest, SaveDuringACycleWaitsForTheCycle) {
  SettingsManifest direct;
  direct.device_id = "from-the-direct-save";
  std::future<kelvaro::Result<void>> other;
  ASSERT_TRUE(modify(path, [&](SettingsManifest& m) {
    m.client.compact_mode = true;
    other = std::async(std::launch::async, [&] { return save_to_path(path, direct); });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }));
  ASSERT_TRUE(other.get());
  auto m = load_from_path(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device_id, "from-the-direct-save");
}
