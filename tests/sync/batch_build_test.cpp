#include "sync/batch_build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "../timer/tz_guard.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "sync_fixture.hpp"
#include "test_clock.hpp"

namespace kelvaro::sync {
namespace {

using test::SlotSpec;
using test::Store;
using test::UsageSpec;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kClientA = "3f0c5a9e-8d1b-4c2a-9e7f-6a5b4c3d2e1f";

UtcTime at(std::string_view text) {
  return *timefmt::parse_rfc3339(text);
}

class BatchBuild : public ::testing::Test {
 protected:
  // UTC+01:00 all year.
  kelvaro::test::TzGuard tz_{"XXX-1"};
  Store store_;
  TestClock clock_{at("2026-01-06T00:00:00Z")};

  SyncBatch build(std::int64_t idle_timeout = 300) {
    auto batch = build_entries(test::kProfile, idle_timeout, store_.pool(), &clock_);
    EXPECT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->entries.size(), batch->metas.size());
    return batch ? std::move(*batch) : SyncBatch{};
  }
  std::vector<std::int64_t> slot_ids(const SyncBatch& b) {
    std::vector<std::int64_t> ids;
    for (const auto& m : b.metas) ids.push_back(m.slot_id);
    return ids;
  }
  std::string body(const SyncBatch& b) {
    return json::dump(api::sync::sync_request_json({.device_id = "dev-1"}, b.entries));
  }
};

TEST_F(BatchBuild, GoldenBatchAndMetas) {
  // A WORK slot with a stored client id, an address and a reason but no MAC, and usage that needs clipping,
  // normalising and cutting.
  const auto a = store_.slot({.client_id = std::string(kClientA), .ip = "203.0.113.7", .reason = "mac_unavailable"});
  const auto before_start = store_.usage(
      a, {.window_title = std::string(1001, 'x'), .duration_secs = 700, .started_at = "2026-01-05T09:59:30+01:00"});
  const auto fractional = store_.usage(a, {.app_name = "Browser",
                                           .window_title = "Docs",
                                           .url = "https://example.test/path",
                                           .duration_secs = 30,
                                           .started_at = "2026-01-05T09:02:00.500000+00:00"});
  const auto outside =
      store_.usage(a, {.app_name = "Late", .duration_secs = 60, .started_at = "2026-01-05T10:00:00.000000+00:00"});
  store_.usage(a, {.app_name = "  ", .started_at = "2026-01-05T09:03:00.000000+00:00"});
  const auto astral = store_.usage(a, {.app_name = "Chat",
                                       .window_title = std::string(999, 'y') + "\xF0\x9F\x98\x80",
                                       .duration_secs = 0,
                                       .started_at = "2026-01-05T09:09:59.900000+00:00"});
  store_.usage(a, {.app_name = "Done", .started_at = "2026-01-05T09:04:00.000000+00:00", .synced = 1});
  // A BREAK slot without client id, local date or location (a stored reason alone is not sent), with percentages
  // out of range.
  const auto b = store_.slot({.started_at = "2026-01-05T09:05:00Z",
                              .ended_at = "2026-01-05T09:06:00Z",
                              .duration_secs = 60,
                              .activity_percent = 150,
                              .keyboard_percent = 120,
                              .mouse_percent = -5,
                              .is_break = 1,
                              .time_type = "BREAK",
                              .reason = "feature_disabled",
                              .local_date = std::nullopt});
  // A WORK slot that only touches the first one, with an address and a MAC, stored with an empty client id (which
  // gets replaced like a missing one).
  const auto c = store_.slot({.started_at = "2026-01-05T09:10:00Z",
                              .ended_at = "2026-01-05T09:20:00Z",
                              .client_id = "",
                              .ip = "203.0.113.7",
                              .mac = "aa:bb:cc:dd:ee:ff"});

  log::Capture capture;
  const SyncBatch batch = build();
  ASSERT_EQ(slot_ids(batch), (std::vector<std::int64_t>{a, b, c}));
  const std::string new_id = *store_.state(b).client_id;
  const std::string replaced_id = *store_.state(c).client_id;
  EXPECT_TRUE(uuid::is_hyphenated(replaced_id));
  EXPECT_NE(replaced_id, new_id);
  EXPECT_TRUE(uuid::is_hyphenated(new_id));
  EXPECT_EQ(new_id.size(), 36u);
  EXPECT_EQ(new_id[14], '4');
  EXPECT_TRUE(std::none_of(new_id.begin(), new_id.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }));

  const std::string expected =
      R"({"deviceId":"dev-1","clientVersion":"1.0.33","os":"linux","entries":[)"
      R"({"projectId":"8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50","startedAt":"2026-01-05T10:00:00+01:00",)"
      R"("endedAt":"2026-01-05T10:10:00+01:00","startedAtLocalDate":"2026-01-05","durationSeconds":600,)"
      R"("activityPercent":55,"keyboardActivityPercent":30,"mouseActivityPercent":40,"appActivity":[)"
      R"({"appName":"Editor","windowTitle":")" +
      std::string(1000, 'x') +
      R"(","url":null,"durationSeconds":600,"startedAt":"2026-01-05T09:00:00Z"},)"
      R"({"appName":"Browser","windowTitle":"Docs","url":"https://example.test/path","durationSeconds":30,)"
      R"("startedAt":"2026-01-05T09:02:00Z"},)"
      R"({"appName":"Chat","windowTitle":")" +
      std::string(999, 'y') +
      R"(","url":null,"durationSeconds":0,"startedAt":"2026-01-05T09:09:59Z"}],)"
      R"("clientId":"3f0c5a9e-8d1b-4c2a-9e7f-6a5b4c3d2e1f","type":"WORK",)"
      R"("network":{"ip":"203.0.113.7","unavailabilityReason":"mac_unavailable"}},)"
      R"({"projectId":"8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50","startedAt":"2026-01-05T10:05:00+01:00",)"
      R"("endedAt":"2026-01-05T10:06:00+01:00","durationSeconds":60,"activityPercent":100,)"
      R"("keyboardActivityPercent":100,"mouseActivityPercent":0,"appActivity":[],"clientId":")" +
      new_id +
      R"(","type":"BREAK"},)"
      R"({"projectId":"8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50","startedAt":"2026-01-05T10:10:00+01:00",)"
      R"("endedAt":"2026-01-05T10:20:00+01:00","startedAtLocalDate":"2026-01-05","durationSeconds":600,)"
      R"("activityPercent":55,"keyboardActivityPercent":30,"mouseActivityPercent":40,"appActivity":[],)"
      R"("clientId":")" +
      replaced_id + R"(","type":"WORK","network":{"ip":"203.0.113.7","mac":"aa:bb:cc:dd:ee:ff"}}]})";
  EXPECT_EQ(body(batch), expected);

  const std::vector<SyncSlotMeta> metas = {
      {"2026-01-05T09:00:00+00:00",
       std::string(kClientA),
       {before_start, fractional, astral},
       "WORK",
       a,
       3,
       600,
       55,
       false},
      {"2026-01-05T09:05:00+00:00", new_id, {}, "BREAK", b, 0, 60, 100, true},
      {"2026-01-05T09:10:00+00:00", replaced_id, {}, "WORK", c, 0, 600, 55, false},
  };
  EXPECT_EQ(batch.metas, metas);

  // The usage rows now say what was sent; the row outside the slot keeps its start with no duration.
  EXPECT_EQ(store_.usage_row(before_start), std::tuple("2026-01-05T09:00:00Z", 600, 0));
  EXPECT_EQ(store_.usage_row(fractional), std::tuple("2026-01-05T09:02:00Z", 30, 0));
  EXPECT_EQ(store_.usage_row(outside), std::tuple("2026-01-05T10:00:00.000000+00:00", 0, 0));
  EXPECT_EQ(store_.usage_row(astral), std::tuple("2026-01-05T09:09:59Z", 0, 0));
  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  }
  EXPECT_THAT(warnings,
              ElementsAre("[sync] truncated 2 app_usage field(s) for slot " + std::to_string(a) + " to server limits",
                          "[sync] dropped 1 out-of-bounds app_usage row(s) for slot " + std::to_string(a)));

  // A rebuild sends the same ids.
  const SyncBatch again = build();
  ASSERT_EQ(again.metas.size(), 3u);
  EXPECT_EQ(again.metas[1].client_id, new_id);
  EXPECT_EQ(again.entries[1].client_id, new_id);
  EXPECT_EQ(again.metas[2].client_id, replaced_id);
}

TEST_F(BatchBuild, OffsetZeroIsWrittenAsZ) {
  kelvaro::test::TzGuard utc("UTC0");
  store_.slot();
  const auto batch = build();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.entries[0].started_at, "2026-01-05T09:00:00Z");
  EXPECT_EQ(batch.metas[0].started_at, "2026-01-05T09:00:00+00:00");
}

TEST_F(BatchBuild, ReadsOnlyTheProfilesFinishedWaitingSlotsFiftyByIdOrder) {
  const auto open = store_.slot({.ended_at = std::nullopt});
  const auto zero = store_.slot({.duration_secs = 0});
  const auto worn = store_.slot({.sync_attempts = 20});
  const auto accepted = store_.slot({.synced = 1});
  const auto other_profile = store_.slot({.profile_id = 8});
  std::vector<std::int64_t> waiting;
  for (int i = 0; i < 51; ++i) {
    // Back to back, so none overlaps another.
    const auto start = at("2026-01-04T00:00:00Z") + std::chrono::minutes(10 * i);
    waiting.push_back(store_.slot({.started_at = timefmt::rfc3339_z(start),
                                   .ended_at = timefmt::rfc3339_z(start + std::chrono::minutes(10)),
                                   .sync_attempts = 19}));
  }
  const auto batch = build();
  EXPECT_EQ(slot_ids(batch), std::vector<std::int64_t>(waiting.begin(), waiting.begin() + 50));
  for (const auto id : {open, zero, worn, accepted, other_profile}) {
    EXPECT_EQ(store_.state(id).client_id, std::nullopt) << "slot " << id << " was read";
  }

  // Slots set aside (a locked period) take no place: the fifty after them are read.
  const std::set<std::int64_t> deferred{waiting[0], waiting[3]};
  auto after = build_entries(test::kProfile, 300, store_.pool(), &clock_, deferred);
  ASSERT_TRUE(after);
  std::vector<std::int64_t> expected{waiting[1], waiting[2]};
  expected.insert(expected.end(), waiting.begin() + 4, waiting.end());
  EXPECT_EQ(slot_ids(*after), expected);
}

TEST_F(BatchBuild, PayloadLimitStopsTheBatchButTakesTheFirstRow) {
  // One slot whose estimate alone passes the limit is still sent, alone.
  const std::string huge_project(999'990, 'p');
  const auto first = store_.slot({.project_id = huge_project});
  const auto second = store_.slot({.started_at = "2026-01-05T10:00:00Z", .ended_at = "2026-01-05T10:10:00Z"});
  log::Capture capture;
  auto batch = build();
  EXPECT_EQ(slot_ids(batch), (std::vector<std::int64_t>{first}));
  const std::size_t first_total = huge_project.size() + 20 + 20 + 50;
  EXPECT_THAT(
      capture.messages("kelvaro_lib::sync::actor"),
      Contains("[sync] payload size limit reached (" + std::to_string(first_total) + "/1000000), stopping batch"));
  EXPECT_EQ(store_.state(second).client_id, std::nullopt);

  // With usage: the second slot's own estimate fits, its usage does not; it waits, its usage already normalised.
  store_.exec("DELETE FROM time_slots");
  const auto small = store_.slot();
  const auto big = store_.slot({.started_at = "2026-01-05T10:00:00Z", .ended_at = "2026-01-05T10:10:00Z"});
  std::int64_t big_row = 0;
  for (int i = 0; i < 10; ++i) {
    big_row = store_.usage(big, {.app_name = "Big",
                                 .window_title = std::string(1000, 't'),
                                 .url = std::string(2000, 'u'),
                                 .started_at = "2026-01-05T10:01:00.000000+00:00"});
  }
  store_.usage(small, {.app_name = std::string(997'000, 'a')});
  capture.clear();
  batch = build();
  EXPECT_EQ(slot_ids(batch), (std::vector<std::int64_t>{small}));
  EXPECT_THAT(capture.messages("kelvaro_lib::sync::actor"),
              Contains("[sync] payload size limit reached with app_usage, stopping batch"));
  EXPECT_EQ(store_.usage_row(big_row), std::tuple("2026-01-05T10:01:00Z", 60, 0));
}

TEST_F(BatchBuild, UsageIsCappedAtOneHundredRecords) {
  const auto slot = store_.slot();
  std::vector<std::int64_t> rows;
  // Out-of-bounds rows do not count toward the cap.
  for (int i = 0; i < 5; ++i) store_.usage(slot, {.started_at = "2026-01-05T08:00:00.000000+00:00"});
  for (int i = 0; i < 150; ++i) rows.push_back(store_.usage(slot, {.duration_secs = 1}));
  const auto batch = build();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.entries[0].app_activity.size(), 100u);
  EXPECT_EQ(batch.metas[0].app_usage_ids, std::vector<std::int64_t>(rows.begin(), rows.begin() + 100));
  EXPECT_EQ(store_.usage_row(rows[99]), std::tuple("2026-01-05T09:01:00Z", 1, 0));
  // The rows after the cap are left as they were.
  EXPECT_EQ(store_.usage_row(rows[100]), std::tuple("2026-01-05T09:01:00.000000+00:00", 1, 0));
}

TEST_F(BatchBuild, ZeroActivityRule) {
  struct Case {
    const char* name;
    SlotSpec slot;
    bool settled;
  };
  const SlotSpec idle{
      .duration_secs = 301, .activity_percent = 0, .keyboard_percent = 0, .mouse_percent = 0, .tracked_secs = 0};
  auto with = [&](auto change) {
    SlotSpec s = idle;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"idle past the timeout", idle, true},
      {"negative activity counts as none", with([](SlotSpec& s) { s.activity_percent = -3; }), true},
      {"exactly the timeout", with([](SlotSpec& s) { s.duration_secs = 300; }), false},
      {"carried over", with([](SlotSpec& s) { s.closed_reason = "CARRIED_OVER"; }), false},
      {"confirmed seconds", with([](SlotSpec& s) { s.tracked_secs = 1; }), false},
      {"some activity", with([](SlotSpec& s) { s.activity_percent = 1; }), false},
      {"break flag", with([](SlotSpec& s) { s.is_break = 1; }), false},
      {"break type", with([](SlotSpec& s) { s.time_type = "BREAK"; }), false},
      {"other reason", with([](SlotSpec& s) { s.closed_reason = "SOMETHING"; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec("DELETE FROM time_slots");
    const auto id = store_.slot(c.slot);
    const auto batch = build(300);
    EXPECT_EQ(batch.size(), c.settled ? 0u : 1u);
    EXPECT_EQ(store_.state(id).synced, c.settled ? 3 : 0);
    EXPECT_EQ(store_.state(id).closed_reason,
              c.settled ? std::optional<std::string>("ZERO_ACTIVITY_OVER_TIMEOUT") : c.slot.closed_reason);
  }
}

// A clock set back makes slots tracked before it look like the future. They are held, unchanged, until the clock has
// passed them: never shortened, never settled for the clock's sake.
TEST_F(BatchBuild, SlotsFromTheFutureWaitForTheClockAndUnreadableStampsAreRepaired) {
  clock_.set_utc(at("2026-01-05T12:00:00Z"));
  // Ends ten minutes ahead.
  const auto ahead =
      store_.slot({.started_at = "2026-01-05T11:55:00Z", .ended_at = "2026-01-05T12:10:00Z", .duration_secs = 900});
  // Only 200 s ahead: sent as stored.
  const auto near = store_.slot({.started_at = "2026-01-05T11:20:00Z",
                                 .ended_at = "2026-01-05T12:03:20Z",
                                 .duration_secs = 2600,
                                 .time_type = "BREAK"});
  // An unreadable start becomes now; with an end in the past nothing is left.
  const auto unreadable =
      store_.slot({.started_at = "yesterday", .ended_at = "2026-01-05T11:00:00Z", .duration_secs = 600});
  // Both ends a day ahead (the clock set back a day).
  const auto both = store_.slot({.started_at = "2026-01-06T12:00:00Z", .ended_at = "2026-01-06T12:10:00Z"});

  log::Capture capture;
  const auto batch = build();
  EXPECT_EQ(slot_ids(batch), (std::vector<std::int64_t>{near}));
  EXPECT_EQ(batch.entries[0].ended_at, "2026-01-05T13:03:20+01:00");
  EXPECT_EQ(batch.entries[0].duration_seconds, 2600);
  EXPECT_EQ(store_.state(near).ended_at, "2026-01-05T12:03:20Z");
  EXPECT_EQ(store_.state(unreadable).synced, 3);
  EXPECT_EQ(store_.state(unreadable).closed_reason, "ZERO_DURATION_AFTER_ADJUSTMENT");
  EXPECT_EQ(store_.state(unreadable).started_at, "yesterday");
  for (const auto held : {ahead, both}) {
    const auto s = store_.state(held);
    EXPECT_EQ(s.synced, 0);
    EXPECT_EQ(s.sync_attempts, 0);
    EXPECT_EQ(s.closed_reason, std::nullopt);
    EXPECT_EQ(s.client_id, std::nullopt) << "a held slot is not read";
  }
  EXPECT_EQ(store_.state(ahead).ended_at, "2026-01-05T12:10:00Z");
  EXPECT_EQ(store_.state(ahead).duration_secs, 900);

  // Once the clock has passed them they go as tracked, whole.
  store_.exec("UPDATE time_slots SET synced = 1 WHERE id = ?", near);
  clock_.set_utc(at("2026-01-05T12:06:00Z"));
  auto later = build();
  EXPECT_EQ(slot_ids(later), std::vector<std::int64_t>{ahead});
  EXPECT_EQ(later.entries[0].ended_at, "2026-01-05T13:10:00+01:00");
  EXPECT_EQ(later.entries[0].duration_seconds, 900);
  clock_.set_utc(at("2026-01-06T12:10:00Z"));
  later = build();
  EXPECT_EQ(slot_ids(later), (std::vector<std::int64_t>{ahead, both}));
  EXPECT_EQ(later.metas[1].duration_seconds, 600);

  const auto lines = capture.messages("kelvaro_lib::sync::actor");
  const auto id = [](std::int64_t v) { return std::to_string(v); };
  EXPECT_THAT(lines, Contains("[sync] invalid started_at format: yesterday, using now"));
  EXPECT_THAT(lines,
              Contains("[sync] slot " + id(unreadable) + " has zero duration after timestamp adjustment — discarding"));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("slot " + id(near) + " timestamps repaired")));
}

TEST_F(BatchBuild, OverlappingWorkSlotsOfOneBatch) {
  const auto first = store_.slot();
  const auto overlapping = store_.slot({.started_at = "2026-01-05T09:05:00Z", .ended_at = "2026-01-05T09:15:00Z"});
  const auto touching = store_.slot({.started_at = "2026-01-05T09:10:00Z", .ended_at = "2026-01-05T09:20:00Z"});
  const auto a_break = store_.slot(
      {.started_at = "2026-01-05T09:02:00Z", .ended_at = "2026-01-05T09:12:00Z", .is_break = 1, .time_type = "BREAK"});
  // Overlaps only the break.
  const auto after_break =
      store_.slot({.started_at = "2026-01-05T08:55:00Z", .ended_at = "2026-01-05T09:00:00Z", .duration_secs = 300});
  log::Capture capture;
  const auto batch = build();
  EXPECT_EQ(slot_ids(batch), (std::vector<std::int64_t>{first, touching, a_break, after_break}));
  EXPECT_EQ(store_.state(overlapping).synced, 3);
  EXPECT_EQ(store_.state(overlapping).closed_reason, "OVERLAPPING_WORK_DUPLICATE");
  EXPECT_THAT(capture.messages("kelvaro_lib::sync::actor"),
              Contains("[sync] slot " + std::to_string(overlapping) +
                       " (2026-01-05T09:05:00Z..2026-01-05T09:15:00Z) overlaps an already-accepted WORK slot — "
                       "discarding reboot duplicate"));
}

TEST_F(BatchBuild, UsageRowsAgainstTheSlotWindow) {
  struct Case {
    const char* name;
    UsageSpec row;
    std::optional<std::pair<std::string, std::int64_t>> sent;  // start and duration, or dropped
  };
  const std::vector<Case> cases = {
      {"inside",
       {.duration_secs = 60, .started_at = "2026-01-05T09:01:00.000000+00:00"},
       std::pair{"2026-01-05T09:01:00Z", 60}},
      {"runs past the end",
       {.duration_secs = 120, .started_at = "2026-01-05T09:09:00Z"},
       std::pair{"2026-01-05T09:09:00Z", 60}},
      {"covers the whole slot",
       {.duration_secs = 4000, .started_at = "2026-01-05T08:30:00Z"},
       std::pair{"2026-01-05T09:00:00Z", 600}},
      {"a duration that overflows any clock",
       {.duration_secs = INT64_MAX, .started_at = "2026-01-05T09:05:00Z"},
       std::pair{"2026-01-05T09:05:00Z", 300}},
      {"ends at the start", {.duration_secs = 60, .started_at = "2026-01-05T08:59:00Z"}, std::nullopt},
      {"starts at the end", {.duration_secs = 60, .started_at = "2026-01-05T09:10:00Z"}, std::nullopt},
      {"instant at the start",
       {.duration_secs = 0, .started_at = "2026-01-05T09:00:00.700000+00:00"},
       std::pair{"2026-01-05T09:00:00Z", 0}},
      {"instant at the end", {.duration_secs = 0, .started_at = "2026-01-05T09:10:00Z"}, std::nullopt},
      {"negative duration inside",
       {.duration_secs = -5, .started_at = "2026-01-05T09:03:00Z"},
       std::pair{"2026-01-05T09:03:00Z", 0}},
      {"half a second inside", {.duration_secs = 1, .started_at = "2026-01-05T08:59:59.500000+00:00"}, std::nullopt},
      {"a second across the end",
       {.duration_secs = 1, .started_at = "2026-01-05T09:09:59.500000+00:00"},
       std::pair{"2026-01-05T09:09:59Z", 1}},
      {"unreadable start", {.duration_secs = 60, .started_at = "soon"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec("DELETE FROM time_slots");
    const auto slot = store_.slot();
    const auto row = store_.usage(slot, c.row);
    const auto batch = build();
    ASSERT_EQ(batch.size(), 1u);
    const auto& sent = batch.entries[0].app_activity;
    if (c.sent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].started_at, c.sent->first);
      EXPECT_EQ(sent[0].duration_seconds, c.sent->second);
      EXPECT_EQ(store_.usage_row(row), std::tuple(c.sent->first, c.sent->second, 0));
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(store_.usage_row(row), std::tuple(c.row.started_at, 0, 0));
    }
  }
}

// The screening of one slot on its own: which way it goes, and with what stamps and duration when it is sent.
TEST(SlotScreening, SendSettleOrWait) {
  const UtcTime now = at("2026-01-06T00:00:00Z");
  const auto slot = [](std::string start, std::string end, std::int64_t duration) {
    PendingSlot s;
    s.id = 7;
    s.started_at = std::move(start);
    s.ended_at = std::move(end);
    s.duration_secs = duration;
    s.activity_percent = 40;
    s.time_type = "WORK";
    return s;
  };
  const PendingSlot plain = slot("2026-01-05T10:00:00Z", "2026-01-05T10:10:00Z", 600);
  const auto with = [&](auto change) {
    PendingSlot s = plain;
    change(s);
    return s;
  };
  // The plain slot without activity, changed.
  const auto idle = [&](auto change) {
    PendingSlot s = plain;
    s.activity_percent = 0;
    change(s);
    return s;
  };
  // An accepted WORK slot from 10:05 to 10:15.
  const std::vector<std::pair<UtcTime, UtcTime>> accepted = {{at("2026-01-05T10:05:00Z"), at("2026-01-05T10:15:00Z")}};
  using Action = SlotScreen::Action;
  struct Case {
    const char* name;
    PendingSlot slot;
    Action action;
    std::string_view reason;    // of a settled slot
    std::int64_t duration = 0;  // of a slot sent
    bool repaired = false;
    bool after_accepted = false;  // screened after the accepted WORK slot above
  };
  const Case cases[] = {
      {"plain", plain, Action::Send, "", 600},
      {"the stored duration stands", with([](PendingSlot& s) { s.duration_secs = 590; }), Action::Send, "", 590},
      {"idle WORK past the timeout", idle([](PendingSlot&) {}), Action::Settle, "ZERO_ACTIVITY_OVER_TIMEOUT"},
      {"negative activity counts as none", with([](PendingSlot& s) { s.activity_percent = -5; }), Action::Settle,
       "ZERO_ACTIVITY_OVER_TIMEOUT"},
      {"idle but within the timeout", idle([](PendingSlot& s) { s.duration_secs = 300; }), Action::Send, "", 300},
      {"idle but tracked time confirms work", idle([](PendingSlot& s) { s.tracked_secs = 60; }), Action::Send, "", 600},
      {"idle but carried over", idle([](PendingSlot& s) { s.closed_reason = "CARRIED_OVER"; }), Action::Send, "", 600},
      {"an idle break is sent", idle([](PendingSlot& s) { s.time_type = "BREAK"; }), Action::Send, "", 600},
      {"an idle slot flagged a break is sent", idle([](PendingSlot& s) { s.is_break = 1; }), Action::Send, "", 600},
      {"idle before a future stamp", idle([](PendingSlot& s) { s.ended_at = "2026-01-07T00:00:00Z"; }), Action::Settle,
       "ZERO_ACTIVITY_OVER_TIMEOUT"},
      {"start ahead of the tolerance", slot("2026-01-06T00:05:01Z", "2026-01-06T00:15:00Z", 600), Action::Wait, ""},
      {"end ahead of the tolerance", slot("2026-01-05T23:55:00Z", "2026-01-06T00:05:01Z", 601), Action::Wait, ""},
      {"end at the tolerance", slot("2026-01-05T23:55:00Z", "2026-01-06T00:05:00Z", 600), Action::Send, "", 600},
      {"an unreadable end is now", slot("2026-01-05T23:50:00Z", "garbage", 5), Action::Send, "", 600, true},
      {"an unreadable start is now", slot("nonsense", "2026-01-06T00:04:00.900Z", 5), Action::Send, "", 240, true},
      {"both unreadable: nothing left", slot("x", "y", 600), Action::Settle, "ZERO_DURATION_AFTER_ADJUSTMENT"},
      {"a repaired end counts from the stored start", slot("2026-01-05T23:59:00Z", "z", 600), Action::Send, "", 60,
       true},
      {"a repaired end before the start", slot("2026-01-06T00:01:00Z", "z", 600), Action::Settle,
       "ZERO_DURATION_AFTER_ADJUSTMENT"},
      {"overlaps an accepted WORK slot", plain, Action::Settle, "OVERLAPPING_WORK_DUPLICATE", 0, false, true},
      {"ends where the accepted one starts", slot("2026-01-05T09:55:00Z", "2026-01-05T10:05:00Z", 600), Action::Send,
       "", 600, false, true},
      {"a break may overlap", with([](PendingSlot& s) { s.time_type = "BREAK"; }), Action::Send, "", 600, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto intervals = c.after_accepted ? std::span(accepted) : std::span<const std::pair<UtcTime, UtcTime>>();
    const SlotScreen screen = screen_slot(c.slot, 300, now, intervals);
    EXPECT_EQ(screen.action, c.action);
    EXPECT_EQ(screen.reason, c.reason);
    if (c.action != Action::Send) continue;
    EXPECT_EQ(screen.duration, c.duration);
    EXPECT_EQ(screen.repaired, c.repaired);
  }
}

TEST(Utf16Truncation, CountsUnitsAndKeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string kept;
    bool cut;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two units
  const std::string e_acute = "\xC3\xA9";        // U+00E9, one unit
  const std::vector<Case> cases = {
      {std::string(1000, 'x'), 1000, std::string(1000, 'x'), false},
      {std::string(1001, 'x'), 1000, std::string(1000, 'x'), true},
      {std::string(999, 'y') + smile, 1000, std::string(999, 'y'), true},
      {std::string(998, 'y') + smile, 1000, std::string(998, 'y') + smile, false},
      {e_acute + e_acute + e_acute, 2, e_acute + e_acute, true},
      {"", 0, "", false},
      {"a", 0, "", true},
  };
  for (const auto& c : cases) {
    const auto [kept, cut] = truncate_utf16_units(c.text, c.max);
    EXPECT_EQ(kept, c.kept) << c.text.size() << " bytes into " << c.max;
    EXPECT_EQ(cut, c.cut) << c.text.size() << " bytes into " << c.max;
  }
}

TEST(SecondsPrecisionDuration, DropsFractionsAndNeverGoesNegative) {
  EXPECT_EQ(seconds_precision_duration(at("2026-01-05T09:00:00.900Z"), at("2026-01-05T09:00:10.100Z")), 10);
  EXPECT_EQ(seconds_precision_duration(at("2026-01-05T09:00:10Z"), at("2026-01-05T09:00:00Z")), 0);
}

TEST(LocalTime, OffsetsOfTheZoneAtThatInstant) {
  kelvaro::test::TzGuard tz("AAA4BBB3,M3.2.0/0,M11.1.0/1");
  EXPECT_EQ(local_rfc3339(at("2026-01-05T12:00:00Z")), "2026-01-05T08:00:00-04:00");
  EXPECT_EQ(local_rfc3339(at("2026-07-05T12:00:00Z")), "2026-07-05T09:00:00-03:00");
  kelvaro::test::TzGuard half("XXX-5:30");
  EXPECT_EQ(local_rfc3339(at("2026-01-05T12:00:00.999Z")), "2026-01-05T17:30:00+05:30");
}

}  // namespace
}  // namespace kelvaro::sync
