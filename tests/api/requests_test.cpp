#include <gtest/gtest.h>

#include "api/root.hpp"
#include "api/sync.hpp"
#include "platform/base/json.hpp"

namespace kelvaro::api {
namespace {

sync::SyncTimeEntry bare_entry() {
  sync::SyncTimeEntry e;
  e.project_id = "p";
  e.started_at = "2026-01-01T08:00:00Z";
  e.ended_at = "2026-01-01T08:10:00Z";
  e.duration_seconds = 600;
  e.activity_percent = 50;
  e.keyboard_activity_percent = 20;
  e.mouse_activity_percent = 30;
  e.type = "WORK";
  return e;
}

TEST(SyncRequestJson, OptionalKeysAreLeftOutOrNull) {
  const sync::SyncClientContext ctx{"dev", "1.0.33", "linux"};
  EXPECT_EQ(json::dump(sync::sync_request_json(ctx, {})),
            R"({"deviceId":"dev","clientVersion":"1.0.33","os":"linux","entries":[]})");

  EXPECT_EQ(json::dump(sync::to_json(bare_entry())),
            R"({"projectId":"p","startedAt":"2026-01-01T08:00:00Z","endedAt":"2026-01-01T08:10:00Z",)"
            R"("durationSeconds":600,"activityPercent":50,"keyboardActivityPercent":20,"mouseActivityPercent":30,)"
            R"("appActivity":[],"type":"WORK"})");

  auto full = bare_entry();
  full.started_at_local_date = "2026-01-01";
  full.client_id = "c-1";
  full.app_activity.push_back({"Editor", "main.cpp", std::nullopt, 60, "2026-01-01T08:00:00.000000+00:00"});
  full.app_activity.push_back({"Browser", "Docs", "docs.example", -1, "t"});
  full.network = sync::SyncNetwork{std::nullopt, std::nullopt, "feature_disabled"};
  EXPECT_EQ(json::dump(sync::to_json(full)),
            R"({"projectId":"p","startedAt":"2026-01-01T08:00:00Z","endedAt":"2026-01-01T08:10:00Z",)"
            R"("startedAtLocalDate":"2026-01-01","durationSeconds":600,"activityPercent":50,)"
            R"("keyboardActivityPercent":20,"mouseActivityPercent":30,"appActivity":[)"
            R"({"appName":"Editor","windowTitle":"main.cpp","url":null,"durationSeconds":60,)"
            R"("startedAt":"2026-01-01T08:00:00.000000+00:00"},)"
            R"({"appName":"Browser","windowTitle":"Docs","url":"docs.example","durationSeconds":-1,"startedAt":"t"}],)"
            R"("clientId":"c-1","type":"WORK","network":{"unavailabilityReason":"feature_disabled"}})");

  EXPECT_EQ(json::dump(sync::to_json(sync::SyncNetwork{})), "{}");
  EXPECT_EQ(json::dump(sync::to_json(sync::SyncNetwork{"203.0.113.9", "aa", "x"})),
            R"({"ip":"203.0.113.9","mac":"aa","unavailabilityReason":"x"})");
}

TEST(ScreenshotForm, FileNamesAndTypes) {
  struct Case {
    const char* path;
    const char* name;
    const char* mime;
  };
  const Case cases[] = {
      {"/data/screens/shot.jpeg", "shot.jpeg", "image/jpeg"},
      {"/data/screens/shot.jpg", "shot.jpg", "image/jpeg"},
      {"/data/screens/shot.JPG", "shot.JPG", "image/png"},
      {"/data/screens/shot.png", "shot.png", "image/png"},
      {"/data/screens/..", "", "image/png"},
      {"/data/screens/dir/", "dir", "image/png"},
      {"relative.jpg", "relative.jpg", "image/jpeg"},
      {"/data/bad\xff.jpg", "bad\xEF\xBF\xBD.jpg", "image/jpeg"},
  };
  for (const auto& c : cases) {
    const auto name = sync::screenshot_file_name(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(sync::screenshot_mime_type(name), c.mime) << c.path;
  }
}

TEST(ApiRootForms, HostsAndLoopback) {
  EXPECT_EQ(ApiRoot::for_host("tracker.example.com")->url(), "https://tracker.example.com/api/v1");
  EXPECT_EQ(ApiRoot::for_host("https://tracker.example.com/")->url(), "https://tracker.example.com/api/v1");
  EXPECT_EQ(ApiRoot::for_host("127.0.0.1:8443")->url(), "https://127.0.0.1:8443/api/v1");
  EXPECT_EQ(ApiRoot::for_host("[::1]:8443")->url(), "https://[::1]:8443/api/v1");
  for (const char* bad : {"", "http://tracker.example.com", "tracker.example.com/path", "a b", "host:0", "host:70000",
                          "user@host", "host:", "[::1"}) {
    EXPECT_FALSE(ApiRoot::for_host(bad)) << bad;
  }
  EXPECT_EQ(ApiRoot::loopback(4242)->url(), "http://127.0.0.1:4242/api/v1");
  EXPECT_EQ(ApiRoot::loopback(4242)->url("/users/x"), "http://127.0.0.1:4242/api/v1/users/x");
  EXPECT_FALSE(ApiRoot::loopback(0));
  EXPECT_TRUE(ApiRoot::loopback(4242)->is_loopback());
  EXPECT_FALSE(ApiRoot::for_host("127.0.0.1:8443")->is_loopback());
  if (ApiRoot::is_development_build()) {
    EXPECT_FALSE(ApiRoot::built_in());
    EXPECT_EQ(ApiRoot::built_in(4242), ApiRoot::loopback(4242));
  } else {
    EXPECT_TRUE(ApiRoot::built_in());
  }
}

}  // namespace
}  // namespace kelvaro::api
