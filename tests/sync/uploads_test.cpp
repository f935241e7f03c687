// Screenshot and idle-period uploads with the scripted seam: how each outcome settles the row and the file.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "sync/idle_periods.hpp"
#include "sync/screenshots.hpp"

namespace kelvaro::sync::test {
namespace {

using api::ApiError;

api::sync::ScreenshotResponse shot_reply(std::string url) {
  api::sync::ScreenshotResponse r;
  r.url = std::move(url);
  return r;
}
api::sync::IdlePeriodResponse idle_reply(std::optional<std::string> id = std::nullopt) {
  api::sync::IdlePeriodResponse r;
  r.idle_period_id = std::move(id);
  return r;
}

TEST(ScreenshotErrorTexts, FallIntoTheirClasses) {
  struct Case {
    const char* text;
    bool not_found;
    bool busy;
    bool transient;
  };
  const Case cases[] = {
      {"No such file or directory (os error 2)", true, false, false},
      {"failed: os error 2", true, false, false},
      {"Is a directory (os error 21)", false, false, false},
      {"os error 21 then os error 2)", true, false, false},
      {"The system cannot find the path specified. (os error 3)", true, false, false},
      {"Broken pipe (os error 32)", false, true, true},
      {"os error 320", false, false, false},
      {"error sending request for url (http://127.0.0.1:1/api/v1/x): Couldn't connect to server", false, false, true},
      {"Error Sending Request for url (x)", false, false, true},
      {"Operation timed out after 30000 milliseconds", false, false, true},
      {"Connection reset by peer", false, false, true},
      {"500 INTERNAL", false, false, false},
      {"missing field `url`", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_file_not_found(c.text), c.not_found);
    EXPECT_EQ(is_file_temporarily_unavailable(c.text), c.busy);
    EXPECT_EQ(is_transient_network_error(c.text), c.transient);
  }
}

class UploadTest : public SyncFixture {
 protected:
  void SetUp() override { sign_in(); }
  Cycle make_cycle() { return Cycle{engine, api::sync::SyncClientContext{.device_id = "device-1"}, "at-1", 1}; }
};

TEST_F(UploadTest, ScreenshotOutcomesSettleRowAndFile) {
  struct Case {
    const char* name;
    sync::ApiResult<api::sync::ScreenshotResponse> answer;
    std::string row;  // synced|sync_attempts afterwards
    bool file_left;
    std::size_t reports;
  };
  const api::sync::ScreenshotResponse ok = shot_reply("https://files/1");
  const Case cases[] = {
      {"uploaded", ok, "1|0", false, 0},
      {"409 counts as uploaded", tl::unexpected(server_error(409, "DUPLICATE")), "1|0", false, 0},
      {"plan refusal", tl::unexpected(server_error(403, "PLAN_FEATURE_REQUIRED")), "3|0", false, 0},
      {"other 403", tl::unexpected(server_error(403, "FORBIDDEN")), "0|1", true, 1},
      {"file missing", tl::unexpected(ApiError::other("No such file or directory (os error 2)")), "3|0", true, 0},
      {"file busy", tl::unexpected(ApiError::other("Broken pipe (os error 32)")), "0|0", true, 0},
      {"transport", tl::unexpected(ApiError::other("error sending request for url (x): reset")), "0|0", true, 0},
      {"server error", tl::unexpected(server_error(503, "UNAVAILABLE")), "0|0", true, 0},
      {"404", tl::unexpected(ApiError::status_only(404)), "0|1", true, 1},
      // A local failure says the same on every attempt: it is reported once, when the row is given up.
      {"unreadable reply", tl::unexpected(ApiError::other("missing field `url`")), "0|1", true, 0},
      {"unreadable file", tl::unexpected(ApiError::other("Permission denied (os error 13)")), "0|1", true, 0},
      // A success without the stored file's url confirms nothing: the file stays.
      {"reply without a url", shot_reply(""), "0|1", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM time_slots");
    const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1, "entry-1");
    const std::int64_t shot = insert_screenshot(slot, "2026-01-01T09:01:00.000000+00:00");
    const std::string file = screenshot_path(shot);
    const std::size_t reports = reporter->messages().size();
    net->push_screenshot(c.answer);
    Cycle cycle = make_cycle();
    upload_slot_screenshots(cycle, slot, "entry-1");
    EXPECT_EQ(one("SELECT synced || '|' || sync_attempts AS v FROM screenshots"), c.row);
    EXPECT_EQ(std::filesystem::exists(file), c.file_left);
    EXPECT_EQ(reporter->messages().size() - reports, c.reports);
  }
  EXPECT_EQ(reporter->messages().back(), "warning Screenshot upload failed: 404");
}

// After its last attempt a screenshot is settled as skipped (its file left where it is), so that the slot it holds
// can leave the store; a failure that is the program's own is reported then, once.
TEST_F(UploadTest, ScreenshotIsGivenUpAtTheTwentiethFailedAttempt) {
  struct Case {
    const char* name;
    ApiError error;
    const char* report;
  };
  const Case cases[] = {
      {"refused by the server", ApiError::status_only(404), "warning Screenshot upload failed: 404"},
      {"file cannot be read", ApiError::other("Permission denied (os error 13)"),
       "warning Screenshot upload failed: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM time_slots");
    const std::size_t reports = reporter->messages().size();
    const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1, "entry-1");
    const std::int64_t shot = insert_screenshot(slot, "2026-01-01T09:01:00.000000+00:00", 19);
    const std::size_t calls = net->screenshot_calls().size();
    net->push_screenshot(tl::unexpected(c.error));
    Cycle cycle = make_cycle();
    upload_slot_screenshots(cycle, slot, "entry-1");
    EXPECT_TRUE(lines(log::Level::Warn)
                    .back()
                    .starts_with("[sync] screenshot upload abandoned after 20 attempts \u2014 file retained, marked "
                                 "skipped: "));
    EXPECT_EQ(one("SELECT synced || '|' || sync_attempts AS v FROM screenshots"), "3|20");
    EXPECT_TRUE(std::filesystem::exists(screenshot_path(shot)));
    EXPECT_EQ(reporter->messages().size() - reports, 1u);
    EXPECT_EQ(reporter->messages().back(), c.report);
    upload_slot_screenshots(cycle, slot, "entry-1");
    EXPECT_EQ(net->screenshot_calls().size() - calls, 1u);
  }
}

TEST_F(UploadTest, ScreenshotAfterACured401UsesTheNewTokenWithoutAnotherRefresh) {
  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1, "entry-1");
  insert_screenshot(slot, "2026-01-01T09:01:00.000000+00:00", 0, "11111111-1111-4111-8111-111111111111");
  insert_screenshot(slot, "2026-01-01T09:02:00.000000+00:00");
  net->push_screenshot(tl::unexpected(ApiError::server("TOKEN_EXPIRED", 401)));
  net->push_refresh(refresh_reply("at-2", "rt-2"));
  net->push_screenshot(shot_reply("u1"));
  net->push_screenshot(shot_reply("u2"));
  Cycle cycle = make_cycle();
  upload_slot_screenshots(cycle, slot, "entry-1");
  const auto calls = net->screenshot_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].access_token, "at-1");
  EXPECT_EQ(calls[1].access_token, "at-2");
  EXPECT_EQ(calls[2].access_token, "at-2");
  EXPECT_EQ(net->refresh_calls().size(), 1u);
  EXPECT_EQ(cycle.token, "at-2");
  // The stored client id travels; a row without one gets a new id, stored before the upload.
  EXPECT_EQ(calls[0].params.client_screenshot_id, "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(calls[2].params.client_screenshot_id,
            one("SELECT client_screenshot_id AS v FROM screenshots WHERE taken_at LIKE '%09:02%'"));
  EXPECT_EQ(one("SELECT COUNT(*) AS v FROM screenshots WHERE synced = 1"), "2");
}

TEST_F(UploadTest, IdlePeriodOutcomes) {
  struct Case {
    const char* name;
    sync::ApiResult<api::sync::IdlePeriodResponse> answer;
    std::string row;  // synced|sync_attempts
    const char* log_after_id;
  };
  const Case cases[] = {
      {"accepted", idle_reply("ip-1"), "1|0", " synced"},
      {"409", tl::unexpected(server_error(409, "DUPLICATE")), "1|0", " already on server"},
      {"503", tl::unexpected(server_error(503, "DOWN")), "0|0", " skipped (auth, will retry)"},
      {"transport", tl::unexpected(ApiError::other("error sending request")), "0|0", " skipped (auth, will retry)"},
      {"401 not cured", tl::unexpected(ApiError::status_only(401)), "0|0", " skipped (auth, will retry)"},
      {"404", tl::unexpected(ApiError::status_only(404)), "0|1", " failed: 404"},
      // A success that names no idle period confirms nothing.
      {"empty reply", idle_reply(), "0|1", " failed: the reply confirms no idle period"},
      {"already held, without an id",
       [] {
         auto r = idle_reply();
         r.deduped = true;
         return r;
       }(),
       "1|0", " synced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM time_slots");
    const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1, "entry-1");
    const std::int64_t idle = insert_idle(slot, "2026-01-01T09:03:00Z", "2026-01-01T09:05:00Z");
    net->push_idle(c.answer);
    engine.state->refresh.consecutive_failures = 5;  // paused: an uncured 401 stays a 401
    engine.state->refresh.last_failure_at = clock->mono_now();
    Cycle cycle = make_cycle();
    sync_idle_periods(cycle, slot, "entry-1");
    EXPECT_EQ(one("SELECT synced || '|' || sync_attempts AS v FROM idle_periods"), c.row);
    bool found = false;
    const std::string expected = "[sync] idle period " + std::to_string(idle) + c.log_after_id;
    for (const auto& l : capture.records()) found = found || l.message.starts_with(expected);
    EXPECT_TRUE(found);
  }
}

TEST_F(UploadTest, IdlePeriodKeepsItsClientIdAndSendsDurationsAsStored) {
  const std::int64_t slot = insert_slot("2026-01-01T09:00:00Z", 1, "entry-1");
  insert_idle(slot, "2026-01-01T09:03:00Z", "2026-01-01T09:03:00Z", std::nullopt, 0);
  net->push_idle(tl::unexpected(server_error(503, "DOWN")));
  net->push_idle(idle_reply("ip-9"));
  Cycle cycle = make_cycle();
  sync_idle_periods(cycle, slot, "entry-1");
  sync_pending_idle_periods(cycle);
  const auto calls = net->idle_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params.client_idle_id, calls[1].params.client_idle_id);
  EXPECT_EQ(calls[0].params.client_idle_id, one("SELECT client_idle_id AS v FROM idle_periods"));
  EXPECT_EQ(calls[1].params.duration_seconds, 0);
  EXPECT_EQ(calls[1].params.time_entry_id, "entry-1");
  EXPECT_TRUE(logged("[sync] pending idle period 1 synced (entry=ip-9)"));
}

}  // namespace
}  // namespace kelvaro::sync::test
