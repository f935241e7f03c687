// The batch's row updates and the accepts of an answer are stored in one transaction each: when that transaction
// cannot be committed, nothing that depends on it may count as done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../timer/tz_guard.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "sync/batch_build.hpp"
#include "sync/batch_results.hpp"
#include "sync_fixture.hpp"
#include "test_clock.hpp"

namespace kelvaro::sync {
namespace {

using test::Store;
using ::testing::Contains;
using ::testing::IsEmpty;

class StoreFailure : public ::testing::Test {
 protected:
  // A deferred foreign key that the trigger `when` breaks: the statement succeeds, the commit fails.
  void fail_commit_when(std::string_view table, const std::string& when) {
    store_.exec("CREATE TABLE guard_parent (id INTEGER PRIMARY KEY)");
    store_.exec("CREATE TABLE guard (parent INTEGER REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    store_.exec("CREATE TRIGGER guard_trigger AFTER UPDATE ON " + std::string(table) + " WHEN " + when +
                " BEGIN INSERT INTO guard (parent) VALUES (1); END");
  }
  void heal() { store_.exec("DROP TRIGGER guard_trigger"); }

  SyncBatch build() {
    auto batch = build_entries(test::kProfile, 300, store_.pool(), &clock_);
    EXPECT_TRUE(batch) << batch.error().message;
    return batch ? std::move(*batch) : SyncBatch{};
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.level == log::Level::Error) out.push_back(r.message);
    }
    return out;
  }

  kelvaro::test::TzGuard tz_{"UTC0"};
  Store store_;
  TestClock clock_{*timefmt::parse_rfc3339("2026-01-06T00:00:00Z")};
  log::Capture capture_;
};

TEST_F(StoreFailure, ABatchWhoseUpdatesCannotBeStoredHoldsNoEntry) {
  const auto a = store_.slot();
  const auto a_usage = store_.usage(a);
  const auto b = store_.slot({.started_at = "2026-01-05T09:10:00Z", .ended_at = "2026-01-05T09:20:00Z"});
  const auto b_usage = store_.usage(b, {.started_at = "2026-01-05T09:11:00.000000+00:00"});
  fail_commit_when("app_usage", "NEW.id = " + std::to_string(b_usage));

  EXPECT_TRUE(build().empty());
  EXPECT_THAT(errors(), Contains("[sync] failed to store the batch's row updates: FOREIGN KEY constraint failed — 2 "
                                 "slot(s) wait for the next cycle"));
  // Nothing of it was stored: the next batch starts from the rows as they were.
  EXPECT_EQ(store_.usage_row(a_usage), std::tuple("2026-01-05T09:01:00.000000+00:00", 60, 0));
  EXPECT_EQ(store_.state(a).client_id, std::nullopt);

  heal();
  const auto batch = build();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(store_.state(a).client_id, batch.metas[0].client_id);
  EXPECT_EQ(store_.usage_row(a_usage), std::tuple("2026-01-05T09:01:00Z", 60, 0));
}

TEST_F(StoreFailure, AcceptsThatCannotBeStoredStayPending) {
  const auto a = store_.slot();
  const auto a_usage = store_.usage(a);
  const auto b = store_.slot({.started_at = "2026-01-05T09:10:00Z", .ended_at = "2026-01-05T09:20:00Z"});
  const auto batch = build();
  ASSERT_EQ(batch.size(), 2u);
  api::sync::SyncTimeEntriesResponse answer;
  for (const auto& m : batch.metas) {
    api::sync::SyncEntryResult r;
    r.client_id = m.client_id;
    r.time_entry_id = "srv-" + std::to_string(m.slot_id);
    r.synced = true;
    answer.entries.push_back(r);
  }
  fail_commit_when("time_slots", "NEW.id = " + std::to_string(b) + " AND NEW.synced = 1");

  EXPECT_THAT(apply_sync_response(batch, answer, store_.pool()), IsEmpty());
  for (const auto id : {a, b}) {
    EXPECT_EQ(store_.state(id).synced, 0);
    EXPECT_EQ(store_.state(id).remote_id, std::nullopt);
    EXPECT_EQ(store_.state(id).sync_attempts, 1);
    EXPECT_THAT(errors(), Contains("[sync] failed to mark slot " + std::to_string(id) +
                                   " synced — keeping pending, children not synced: FOREIGN KEY constraint failed"));
  }
  EXPECT_EQ(std::get<2>(store_.usage_row(a_usage)), 0);

  heal();
  const auto accepted = apply_sync_response(batch, answer, store_.pool());
  EXPECT_EQ(accepted, (std::vector<AcceptedSlot>{{a, "srv-" + std::to_string(a)}, {b, "srv-" + std::to_string(b)}}));
  EXPECT_EQ(std::get<2>(store_.usage_row(a_usage)), 1);
}

// A slot is sent only as prepared: with its client id stored (a lost reply would otherwise make the re-send a second
// entry) and every usage row normalised (the server would store the entry without it and dedupe the re-send).
TEST_F(StoreFailure, SlotsWhoseRowsCannotBePreparedWaitForTheNextCycle) {
  struct Case {
    const char* name;
    std::string table;  // whose update of the first slot's row is refused
  };
  const Case cases[] = {{"client id", "time_slots"}, {"usage row", "app_usage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.exec("DELETE FROM time_slots");
    const auto a = store_.slot();
    const auto a_usage = store_.usage(a);
    const auto b = store_.slot({.started_at = "2026-01-05T09:10:00Z",
                                .ended_at = "2026-01-05T09:20:00Z",
                                .client_id = "3f0c5a9e-8d1b-4c2a-9e7f-6a5b4c3d2e1f"});
    const auto row = c.table == "time_slots" ? a : a_usage;
    store_.exec("CREATE TRIGGER refuse BEFORE UPDATE ON " + c.table + " WHEN NEW.id = " + std::to_string(row) +
                " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

    const auto batch = build();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.metas[0].slot_id, b);
    EXPECT_EQ(store_.state(a).client_id, std::nullopt);

    store_.exec("DROP TRIGGER refuse");
    const auto next = build();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next.metas[0].slot_id, a);
    EXPECT_EQ(next.metas[0].client_id, store_.state(a).client_id);
    EXPECT_EQ(next.metas[0].app_usage_ids, std::vector<std::int64_t>{a_usage});
  }
}

// Another connection holding the write lock makes every write wait out the busy time-out: the batch stops at the
// first such failure instead of waiting it out for every row of every slot.
TEST_F(StoreFailure, AStoreKeptBusyEndsTheBatchAtTheFirstWait) {
  for (int i = 0; i < 3; ++i) {
    const auto start = *timefmt::parse_rfc3339("2026-01-05T09:00:00Z") + std::chrono::minutes(10 * i);
    const auto id = store_.slot(
        {.started_at = timefmt::rfc3339_z(start), .ended_at = timefmt::rfc3339_z(start + std::chrono::minutes(10))});
    store_.usage(id, {.started_at = timefmt::rfc3339_full(start + std::chrono::seconds(5))});
  }
  auto writer = store_.pool().acquire();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->exec_script("BEGIN IMMEDIATE"));

  EXPECT_TRUE(build().empty());
  (void)(*writer)->exec_script("ROLLBACK");

  std::size_t busy = 0;
  for (const auto& r : capture_.records()) busy += r.message.find("database is locked") != std::string::npos ? 1 : 0;
  EXPECT_EQ(busy, 1u);
  EXPECT_THAT(capture_.messages("kelvaro_lib::sync::actor"),
              Contains("[sync] the store is busy — the rest of the batch waits for the next cycle"));
  EXPECT_EQ(build().size(), 3u);
}

// A write whose caller goes on either way still says what it was for when it fails.
TEST_F(StoreFailure, AWriteNothingWaitsOnLogsItsFailure) {
  const auto a = store_.slot();
  const auto a_usage = store_.usage(a);
  const auto b = store_.slot({.started_at = "2026-01-05T09:10:00Z", .ended_at = "2026-01-05T09:20:00Z"});
  const auto batch = build();
  ASSERT_EQ(batch.size(), 2u);
  store_.exec("CREATE TRIGGER frozen_usage BEFORE UPDATE ON app_usage BEGIN SELECT RAISE(ABORT, 'usage frozen'); END");
  store_.exec(
      "CREATE TRIGGER frozen_attempts BEFORE UPDATE OF sync_attempts ON time_slots WHEN NEW.sync_attempts > "
      "OLD.sync_attempts BEGIN SELECT RAISE(ABORT, 'attempts frozen'); END");
  api::sync::SyncTimeEntriesResponse answer;
  api::sync::SyncEntryResult accepted;
  accepted.client_id = batch.metas[0].client_id;
  accepted.time_entry_id = "srv-a";
  accepted.synced = true;
  api::sync::SyncEntryResult refused;
  refused.client_id = batch.metas[1].client_id;
  refused.reason = "VALIDATION_FAILED";
  answer.entries = {accepted, refused};

  EXPECT_EQ(apply_sync_response(batch, answer, store_.pool()), (std::vector<AcceptedSlot>{{a, "srv-a"}}));
  const auto warnings = capture_.messages("kelvaro_lib::sync::actor");
  EXPECT_THAT(warnings, Contains("[sync] could not mark app usage " + std::to_string(a_usage) + " of slot " +
                                 std::to_string(a) + " uploaded: usage frozen"));
  EXPECT_THAT(warnings,
              Contains("[sync] could not count an attempt for slot " + std::to_string(b) + ": attempts frozen"));
  EXPECT_EQ(store_.state(b).sync_attempts, 0);
}

}  // namespace
}  // namespace kelvaro::sync
