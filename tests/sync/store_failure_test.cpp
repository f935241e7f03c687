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

}  // namespace
}  // namespace kelvaro::sync
