#include "sync/settle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "shell_fakes.hpp"
#include "sync/refusal.hpp"
#include "sync_fixture.hpp"

namespace kelvaro::sync {
namespace {

using api::ApiError;
using test::SlotSpec;
using test::Store;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ErrorCase {
  ApiError error;
  std::optional<std::string> permanent;
  bool deferrable;
  std::optional<std::string> policy;
};

TEST(Classifiers, RequestErrors) {
  const std::vector<ErrorCase> cases = {
      {ApiError::server("NO_ACCESS", 403), "SERVER_NO_ACCESS", false, {}},
      {ApiError::server("MEMBER_NO_ACCESS_TO_PROJECT", 403), "SERVER_NO_ACCESS", false, {}},
      // Containment: further text after the code still matches.
      {ApiError::server("PROJECT_NOT_FOUND_OR_ARCHIVED", 404), "SERVER_PROJECT_NOT_FOUND", false, {}},
      {ApiError::server("INVALID_TIME_RANGE", 400), "SERVER_INVALID_TIME_RANGE", false, {}},
      {ApiError::server("ENTRY_INVALID_DURATION", 400), "SERVER_INVALID_DURATION", false, {}},
      {ApiError::server("VALIDATION_ERROR", 422), "SERVER_UNPROCESSABLE", false, {}},
      {ApiError::status_only(422), "SERVER_UNPROCESSABLE", false, {}},
      {ApiError::server("INTERNAL_ERROR", 422), {}, false, {}},
      {ApiError::server("VALIDATION_ERROR", 400), {}, false, {}},
      {ApiError::status_only(400), {}, false, {}},
      {ApiError::server("PERIOD_LOCKED", 423), {}, true, {}},
      {ApiError::server("PERIOD_LOCKED", 422), {}, true, {}},
      {ApiError::server("period_locked", 423), {}, false, {}},
      {ApiError::server("TRACKING_LIMIT_REACHED", 422), {}, false, "SERVER_TRACKING_LIMIT_REACHED"},
      {ApiError::server("TRACKING_NOT_ALLOWED", 403), {}, false, "SERVER_TRACKING_NOT_ALLOWED"},
      {ApiError::server("TRACKING_LIMIT_REACHED_TODAY", 403), {}, false, {}},
      {ApiError::status_only(409), {}, false, {}},
      {ApiError::status_only(503), {}, false, {}},
      {ApiError::other("connection refused"), {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(permanent_sync_error_reason(c.error), c.permanent);
    EXPECT_EQ(is_deferrable_conflict(c.error), c.deferrable);
    EXPECT_EQ(policy_refusal_reason(c.error), c.policy);
  }
}

TEST(Classifiers, EntryResultCodesMatchExactly) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"NO_ACCESS", "SERVER_NO_ACCESS"},
      {"INVALID_DURATION", "SERVER_INVALID_DURATION"},
      {"PROJECT_NOT_FOUND", "SERVER_PROJECT_NOT_FOUND"},
      {"INVALID_TIME_RANGE", "SERVER_INVALID_TIME_RANGE"},
      {"PROJECT_NOT_FOUND_OR_ARCHIVED", "SERVER_PERMANENT_REJECTION"},
      {"no_access", "SERVER_PERMANENT_REJECTION"},
      {"", "SERVER_PERMANENT_REJECTION"},
      {std::nullopt, "SERVER_PERMANENT_REJECTION"},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(closed_reason_for_server_failure(code), expected) << code.value_or("(none)");
  }
  EXPECT_TRUE(is_access_revoked_reason("SERVER_NO_ACCESS"));
  EXPECT_TRUE(is_access_revoked_reason("SERVER_PROJECT_NOT_FOUND"));
  EXPECT_FALSE(is_access_revoked_reason("SERVER_PERMANENT_REJECTION"));
  EXPECT_FALSE(is_access_revoked_reason("SERVER_NO_ACCESS "));
}

TEST(Settle, WritesStateAndReasonButKeepsCarriedOver) {
  Store store;
  const auto plain = store.slot();
  const auto carried = store.slot({.closed_reason = "CARRIED_OVER"});
  const auto other_reason = store.slot({.closed_reason = "SOMETHING_ELSE"});

  settle_slot_locally(store.pool(), plain, "SERVER_NO_ACCESS", db::SlotSync::SettledLocally);
  settle_slot_locally(store.pool(), carried, "SERVER_NO_ACCESS", db::SlotSync::SettledLocally);
  settle_slot_locally(store.pool(), other_reason, "SERVER_TRACKING_LIMIT_REACHED", db::SlotSync::HeldByPolicy);

  EXPECT_EQ(store.state(plain).synced, 3);
  EXPECT_EQ(store.state(plain).closed_reason, "SERVER_NO_ACCESS");
  EXPECT_EQ(store.state(carried).synced, 3);
  EXPECT_EQ(store.state(carried).closed_reason, "CARRIED_OVER");
  EXPECT_EQ(store.state(other_reason).synced, 4);
  EXPECT_EQ(store.state(other_reason).closed_reason, "SERVER_TRACKING_LIMIT_REACHED");
}

TEST(Settle, RetiresPendingScreenshotsAndTheirFiles) {
  Store store;
  const auto slot = store.slot();
  const auto kept_path = store.dir() / "kept.jpg";
  const auto gone_path = store.dir() / "gone.jpg";
  const auto uploaded_path = store.dir() / "uploaded.jpg";
  std::ofstream(kept_path) << "jpeg";
  std::ofstream(uploaded_path) << "jpeg";
  const auto with_file = store.screenshot(slot, kept_path.string());
  const auto without_file = store.screenshot(slot, gone_path.string());
  const auto uploaded = store.screenshot(slot, uploaded_path.string(), 1);

  log::Capture capture;
  settle_slot_locally(store.pool(), slot, "ZERO_ACTIVITY_OVER_TIMEOUT", db::SlotSync::SettledLocally);

  EXPECT_EQ(store.screenshot_synced(with_file), 3);
  EXPECT_EQ(store.screenshot_synced(without_file), 3);
  EXPECT_EQ(store.screenshot_synced(uploaded), 1);
  EXPECT_FALSE(std::filesystem::exists(kept_path));
  EXPECT_TRUE(std::filesystem::exists(uploaded_path));
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) lines.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  EXPECT_THAT(lines,
              ElementsAre("INFO [sync] deleted screenshot file for discarded slot " + std::to_string(slot) + ": " +
                              kept_path.string(),
                          "WARN [sync] slot " + std::to_string(slot) +
                              " settled as synced=3: reason=ZERO_ACTIVITY_OVER_TIMEOUT, 2 screenshot(s) cleaned"));
}

// A slot held by a policy goes up once the hold is released, and a slot the server already holds was delivered:
// neither may lose its screenshots to the settling.
TEST(Settle, HeldOrDeliveredSlotsKeepTheirScreenshots) {
  struct Case {
    const char* name;
    std::string_view reason;
    db::SlotSync synced;
    Screenshots screenshots;
  };
  const Case cases[] = {
      {"held by the tracking limit", "SERVER_TRACKING_LIMIT_REACHED", db::SlotSync::HeldByPolicy, Screenshots::Retire},
      {"held: tracking not allowed", "SERVER_TRACKING_NOT_ALLOWED", db::SlotSync::HeldByPolicy, Screenshots::Retire},
      {"a conflict for a slot posted before", "SERVER_CONFLICT", db::SlotSync::SettledLocally, Screenshots::Keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    const auto slot = store.slot();
    const auto path = store.dir() / "shot.jpg";
    std::ofstream(path) << "jpeg";
    const auto shot = store.screenshot(slot, path.string());

    settle_slot_locally(store.pool(), slot, c.reason, c.synced, c.screenshots);

    EXPECT_EQ(store.state(slot).synced, db::stored(c.synced));
    EXPECT_EQ(store.state(slot).closed_reason, std::string(c.reason));
    EXPECT_EQ(store.screenshot_synced(shot), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

TEST(Settle, AFailedUpdateLeavesTheSlotPending) {
  Store store;
  const auto slot = store.slot();
  // A trigger stands in for a database that refuses the write.
  store.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF synced ON time_slots BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  log::Capture capture;
  settle_slot_locally(store.pool(), slot, "SERVER_CONFLICT", db::SlotSync::SettledLocally);
  EXPECT_EQ(store.state(slot).synced, 0);
  EXPECT_EQ(store.state(slot).closed_reason, std::nullopt);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Error);
  EXPECT_EQ(capture.records()[0].message, "[sync] could not settle slot " + std::to_string(slot) +
                                              " as synced=3 (SERVER_CONFLICT): disk says no — it stays pending");
}

TEST(Outlets, PolicyEventAndPlainEvents) {
  kelvaro::test::FakeEventSink sink;
  const SyncOutlets outlets{&sink, nullptr};
  emit_policy_refused(outlets, "SERVER_TRACKING_LIMIT_REACHED");
  emit_plain(outlets, "period-locked");
  const auto sent = sink.emitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "*");
  EXPECT_EQ(sent[0].event, "tracking-policy-refused");
  EXPECT_EQ(sent[0].text(), R"({"reason":"SERVER_TRACKING_LIMIT_REACHED"})");
  EXPECT_EQ(sent[1].event, "period-locked");
  EXPECT_EQ(sent[1].text(), "null");
  // No sink: nothing to do, nothing fails.
  emit_plain(SyncOutlets{}, "period-locked");
}

TEST(CaptureSyncFailure, TagsExtrasSampleAndFingerprint) {
  auto reporter = std::make_shared<test::RecordingReporter>();
  std::vector<SyncSlotMeta> slots;
  for (int i = 1; i <= 25; ++i) {
    slots.push_back({.started_at = "2026-01-05T09:00:00+00:00",
                     .client_id = "c-" + std::to_string(i),
                     .app_usage_ids = {100 + i},
                     .entry_type = i == 2 ? "BREAK" : "WORK",
                     .slot_id = i,
                     .app_usage_sent = 1,
                     .duration_seconds = 600,
                     .activity_percent = 40,
                     .is_break = i == 2});
  }
  capture_sync_failure({nullptr, reporter}, "Sync failed: single entry bad request", crash::Level::Error,
                       "single_entry_bad_request", ApiError::server("VALIDATION_ERROR", 400), slots, 0, 25);

  const auto messages = reporter->messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m.text, "Sync failed: single entry bad request");
  EXPECT_EQ(m.level, crash::Level::Error);
  const std::map<std::string, std::string> tags = {
      {"component", "sync"},
      {"sync.batch_size", "25"},
      {"sync.endpoint", "desktop/time-entries/sync-v2"},
      {"sync.failure_stage", "single_entry_bad_request"},
      {"sync.individual_failures", "25"},
      {"sync.individual_success", "0"},
  };
  EXPECT_EQ(m.scope.tags, tags);
  EXPECT_EQ(m.scope.fingerprint, (std::vector<std::string>{"sync", "single_entry_bad_request"}));
  EXPECT_EQ(m.scope.extras["sync.error"], "400 VALIDATION_ERROR");
  const auto& sample = m.scope.extras["sync.sample_slots"];
  ASSERT_EQ(sample.size(), 10u);
  EXPECT_EQ(json::dump(sample[1]),
            R"({"activity_percent":40,"app_usage_sent":1,"client_id":"c-2","duration_seconds":600,)"
            R"("entry_type":"BREAK","is_break":true,"slot_id":2,"started_at":"2026-01-05T09:00:00+00:00"})");
  EXPECT_EQ(sample[9]["slot_id"], 10);

  // Reporting off: nothing is sent and nothing fails.
  capture_sync_failure({}, "x", crash::Level::Warning, "s", ApiError::other("x"), slots, 0, 0);
}

}  // namespace
}  // namespace kelvaro::sync
