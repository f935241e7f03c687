#include "commands/report.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "app_harness.hpp"
#include "command_context.hpp"
#include "db/models/user.hpp"
#include "http_recorder.hpp"

using namespace kelvaro;
using test::context_of;
using namespace std::chrono_literals;
using test::AppHarness;
namespace fs = std::filesystem;

namespace {

class LogTail : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dir = tmp / "logs";
  fs::file_time_type base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  void SetUp() override { fs::create_directories(dir); }
  // A file whose modification time is `age_rank` hours after the base (higher: newer).
  void put(const std::string& name, const std::string& data, int age_rank) {
    std::ofstream(dir / name, std::ios::binary) << data;
    fs::last_write_time(dir / name, base + std::chrono::hours(age_rank));
  }
};

TEST_F(LogTail, PicksTheTwoNewestLogFilesOlderFirst) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, int>> files;
    std::optional<std::pair<std::string, std::string>> expected;  // file name, bytes
  };
  const Case cases[] = {
      {"one file", {{"Kelvaro.log", std::string(100, 'a'), 1}}, std::pair{"Kelvaro.log", std::string(100, 'a')}},
      {"three files",
       {{"a.log", "oldest", 1}, {"b.log", "middle|", 2}, {"c.log", "newest", 3}},
       std::pair{"c.log", std::string("middle|newest")}},
      {"names that are not logs",
       {{"trace.txt", "t", 5},
        {"app.LOG", "u", 6},
        {"app.log.1", "v", 7},
        {".log", "w", 8},
        {"Kelvaro.log", "kept", 1}},
       std::pair{"Kelvaro.log", std::string("kept")}},
      {"no log file", {{"trace.txt", "t", 1}}, std::nullopt},
      {"only empty logs", {{"a.log", "", 1}, {"b.log", "", 2}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, data, rank] : c.files) put(name, data, rank);
    auto got = commands::read_recent_log_attachment(dir);
    if (!c.expected) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->filename, c.expected->first);
    EXPECT_EQ(got->data, c.expected->second);
    EXPECT_EQ(got->content_type, "text/plain");
  }
  EXPECT_FALSE(commands::read_recent_log_attachment(tmp / "missing"));
}

TEST_F(LogTail, KeepsTheLastFiveMebibytesOfTheJoinedFiles) {
  const std::size_t cap = commands::kLogTailBytes;
  // Exactly the cap: whole. One byte more: the first byte goes.
  put("old.log", "X" + std::string(cap / 2 - 1, 'o'), 1);
  put("new.log", std::string(cap / 2, 'n'), 2);
  auto whole = commands::read_recent_log_attachment(dir);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data.size(), cap);
  EXPECT_EQ(whole->data.front(), 'X');

  put("old.log", "XY" + std::string(cap / 2 - 1, 'o'), 1);
  auto cut = commands::read_recent_log_attachment(dir);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->data.size(), cap);
  EXPECT_EQ(cut->data.substr(0, 2), "Yo");
  EXPECT_EQ(cut->data.back(), 'n');
  EXPECT_EQ(cut->filename, "new.log");
}

TEST_F(LogTail, CredentialsInTheLogsAreNotAttached) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl";
  put("Kelvaro.log",
      "GET /me Authorization: Bearer tok-planted-123\n"
      "login {\"email\":\"a@b.c\",\"password\":\"hunter2-secret\"}\n"
      "refresh access_token=acc-planted-456&refresh_token=ref-planted-789\n"
      "token seen " +
          jwt + " end\n",
      1);
  auto got = commands::read_recent_log_attachment(dir);
  ASSERT_TRUE(got);
  for (const char* secret : {"tok-planted-123", "hunter2-secret", "acc-planted-456", "ref-planted-789", jwt.c_str()})
    EXPECT_EQ(got->data.find(secret), std::string::npos) << secret << " in " << got->data;
  EXPECT_NE(got->data.find("GET /me Authorization: Bearer [Filtered]"), std::string::npos) << got->data;
}

TEST(ReportConfig, KeysSortedAndDefaults) {
  EXPECT_EQ(json::dump(commands::config_extra("1.0.33", "", "", TrackingSettings{})),
            R"({"appVersion":"1.0.33","orgId":"","os":"linux x86_64","settings":{"amountOfScreenshotsPerInterval":3,)"
            R"("appTrackingEnabled":true,"fullUrlTrackingEnabled":false,"idleDetectionEnabled":true,)"
            R"("idleTimeoutSeconds":300,"keepIdleMode":"Prompt","requireNotes":false,"screenshotsEnabled":true},)"
            R"("userRemoteId":""})");
}

const std::string kKey = "0123456789abcdef0123456789abcdef";

class Submit : public ::testing::Test, public AppHarness {
 protected:
  test::HttpRecorder service;
  void use_service() {
    auto dsn = crash::parse_dsn("http://" + kKey + "@127.0.0.1:" + std::to_string(service.port()) + "/42");
    ASSERT_TRUE(dsn);
    app.reporter = crash::make_client(*dsn, {.release = "Kelvaro@1.0.33", .pending_dir = {}});
  }
};

TEST_F(Submit, OneScopedMessageReachesTheService) {
  use_service();
  register_pool();
  db::User u;
  u.remote_id = "remote-7";
  u.email = "m@example.com";
  u.role = "USER";
  u.created_at = "2026-01-01T00:00:00Z";
  u.access_token = "access-" + u.remote_id;
  u.refresh_token = "refresh-" + u.remote_id;
  u.org_id = "org-9";
  ASSERT_TRUE(db::User::save_as_current(pool, u));
  SharedTrackingSettings settings;
  settings.with([](TrackingSettings& s) { s.keep_idle_mode = IdleKeepMode::Never; });
  app.registry->tracking_settings.set(settings);
  const auto logs_dir = app::log_dir(app.data_dir);
  fs::create_directories(logs_dir);
  std::ofstream(logs_dir / "Kelvaro.log", std::ios::binary) << "line one\nAuthorization: Bearer planted-bearer-999\n";

  log::Capture logs;
  ASSERT_TRUE(commands::cmd_submit_error_report(context_of(app), "  crash on start \n"));
  EXPECT_EQ(logs.messages("kelvaro_lib::report::commands"),
            (std::vector<std::string>{"[report] user error report submitted (len=14, log_attached=true)"}));
  ASSERT_TRUE(app.reporter->flush(5s));
  ASSERT_TRUE(service.wait_for(1, 5s));
  // A later message carries none of the report's scope.
  (void)app.reporter->capture_message("later", crash::Level::Info);
  ASSERT_TRUE(service.wait_for(2, 5s));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find(R"("message":{"formatted":"User error report: crash on start"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(body.find(R"("report_type":"user_error_report")"), std::string::npos);
  EXPECT_NE(body.find(R"("config":{"appVersion":"1.0.33","orgId":"org-9","os":"linux x86_64","settings":{)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("keepIdleMode":"Never")"), std::string::npos);
  EXPECT_NE(body.find(R"("userRemoteId":"remote-7"})"), std::string::npos);
  EXPECT_NE(body.find(R"("filename":"Kelvaro.log")"), std::string::npos);
  EXPECT_NE(body.find("line one\n"), std::string::npos);
  EXPECT_EQ(body.find("planted-bearer-999"), std::string::npos);
  const std::string& later = requests[1].body;
  EXPECT_EQ(later.find("user_error_report"), std::string::npos) << later;
  EXPECT_EQ(later.find("\"type\":\"attachment\""), std::string::npos) << later;
}

TEST_F(Submit, CredentialsInTheDescriptionAreNotSent) {
  use_service();
  ASSERT_TRUE(commands::cmd_submit_error_report(
      context_of(app),
      "sign-in fails with password=planted-pass-31\nthe request had Authorization: Bearer planted-bearer-32"));
  ASSERT_TRUE(service.wait_for(1, 5s));
  const std::string body = service.requests()[0].body;
  EXPECT_NE(body.find("sign-in fails with password="), std::string::npos) << body;
  EXPECT_EQ(body.find("planted-pass-31"), std::string::npos) << body;
  EXPECT_EQ(body.find("planted-bearer-32"), std::string::npos) << body;
}

TEST_F(Submit, RefusalsSendNothing) {
  log::Capture logs;
  // A build without a crash-report address: refused instead of pretending it was sent.
  app.reporter = crash::make_noop_reporter();
  EXPECT_EQ(commands::cmd_submit_error_report(context_of(app), "it broke").error().message,
            commands::kNoReportServiceText);
  app.reporter = nullptr;
  EXPECT_EQ(commands::cmd_submit_error_report(context_of(app), "it broke").error().message,
            commands::kNoReportServiceText);

  use_service();
  EXPECT_EQ(commands::cmd_submit_error_report(context_of(app), " \t\n\r ").error().message,
            "Please describe the error.");
  EXPECT_TRUE(logs.messages("kelvaro_lib::report::commands").empty());
  EXPECT_TRUE(app.reporter->flush(1s));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Submit, NobodySignedInAndNoLogsStillSends) {
  use_service();
  log::Capture logs;
  ASSERT_TRUE(commands::cmd_submit_error_report(context_of(app), "\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(logs.messages("kelvaro_lib::report::commands"),
            (std::vector<std::string>{"[report] user error report submitted (len=3, log_attached=false)"}));
  ASSERT_TRUE(service.wait_for(1, 5s));
  const std::string body = service.requests()[0].body;
  EXPECT_NE(body.find(R"("orgId":"")"), std::string::npos);
  EXPECT_NE(body.find(R"("userRemoteId":"")"), std::string::npos);
}

}  // namespace
