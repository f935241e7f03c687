#include "timer/slots.hpp"

#include <gtest/gtest.h>

#include "timer_harness.hpp"
#include "tz_guard.hpp"

namespace kelvaro::test {
namespace {

using timer::slot_figures;
using timer::SlotFigures;

struct FigureCase {
  std::int64_t d;
  std::uint32_t a, k, m;
  SlotFigures expected;
};

TEST(SlotFigures, PercentagesAreCappedByActivityAndDuration) {
  const FigureCase cases[] = {
      {540, 270, 300, 100, {50, 50, 18, 270}},  // keyboard 55 capped by the activity percentage
      {600, 700, 0, 0, {100, 0, 0, 600}},       // counters above the duration
      {0, 5, 5, 5, {0, 0, 0, 0}},
      {3, 1, 1, 1, {33, 33, 33, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(slot_figures(c.d, c.a, c.k, c.m), c.expected);
  }
}

class SlotWriters : public ::testing::Test {
 protected:
  SlotWriters() : ctx{*h.faulty, *h.clock, h.activity, [cell = h.network] { return cell.get(); }} {}
  TimerHarness h;
  timer::SlotContext ctx;
  UtcTime now() const { return h.clock->utc_now(); }
};

TEST_F(SlotWriters, SaveChunkStoresStubOrFinalRowAndAdjustsFarFutureStarts) {
  const auto snap = network::NetworkSnapshot::feature_disabled();
  ASSERT_TRUE(timer::save_chunk(ctx, "p", snap, 7, now(), now()));
  ASSERT_TRUE(timer::save_chunk(ctx, "p", snap, 7, now() - 600s, now()));
  // 301 s ahead is pulled back to now, leaving a zero-length open stub; 300 s ahead is kept.
  ASSERT_TRUE(timer::save_chunk(ctx, "p", snap, 7, now() + 301s, now()));
  ASSERT_TRUE(timer::save_chunk(ctx, "p", snap, 7, now(), now() + 300s));
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].synced, 0);  // the 600 s row (ordered by start)
  EXPECT_EQ(rows[0].duration_secs, 600);
  EXPECT_EQ(rows[1].synced, 2);
  EXPECT_EQ(rows[1].duration_secs, 0);
  EXPECT_EQ(rows[2].synced, 2);
  EXPECT_EQ(rows[3].duration_secs, 300);
  EXPECT_TRUE(h.logged(log::Level::Warn,
                       "[timer] started_at in future (" + timefmt::rfc3339_full(now() + 301s) + ") adjusted to now"));
  for (const auto& r : rows) {
    EXPECT_FALSE(r.network_public_ip.has_value());
    EXPECT_FALSE(r.network_gateway_mac.has_value());
    EXPECT_EQ(r.network_unavailability_reason, "feature_disabled");
  }
}

TEST_F(SlotWriters, BusyInsertIsRetriedTwiceThenGivenUp) {
  h.faulty->fail("INSERT", 2, 0, "database is locked");
  EXPECT_TRUE(timer::save_chunk(ctx, "p", h.network.get(), 7, now(), now()));
  EXPECT_EQ(h.faulty->retry_waits.load(), 2);
  h.faulty->fail("INSERT", 3, 0, "database is locked");
  EXPECT_FALSE(timer::save_chunk(ctx, "p", h.network.get(), 7, now(), now()));
  EXPECT_TRUE(h.logged(log::Level::Error, "[timer] failed to save chunk: database is locked"));
}

TEST_F(SlotWriters, FinalizeDeletesZeroLengthStubsAndStoresUnknownStubsDirectly) {
  const auto id = timer::save_chunk(ctx, "p", h.network.get(), 7, now(), now());
  ASSERT_TRUE(id);
  EXPECT_TRUE(timer::finalize_slot(ctx, id, "p", 7, now(), now() + 900ms));  // same whole second
  EXPECT_TRUE(h.rows().empty());
  EXPECT_TRUE(timer::finalize_slot(ctx, std::nullopt, "p", 7, now(), now()));
  EXPECT_TRUE(h.rows().empty());
  EXPECT_TRUE(timer::finalize_slot(ctx, std::nullopt, "p", 7, now() - 60s, now()));
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].synced, 0);
  EXPECT_TRUE(h.logged(log::Level::Warn, "[timer] stub slot missing — falling back to direct INSERT"));
}

// A close that covers no time (the clock stood behind the chunk's start) never takes away what a progress save
// already stored: the stub is finalized with its stored time.
TEST_F(SlotWriters, FinalizeOfNoTimeKeepsAStubWithStoredSeconds) {
  const UtcTime start = now();
  const auto id = timer::save_chunk(ctx, "p", h.network.get(), 7, start, start);
  ASSERT_TRUE(id);
  ASSERT_EQ(timer::update_slot(ctx, *id, start, start + 61s), timer::UpdateOutcome::Updated);
  EXPECT_TRUE(timer::finalize_slot(ctx, id, "p", 7, start, start - 6min));
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].duration_secs, 61);
  EXPECT_EQ(rows[0].synced, 0);
}

TEST_F(SlotWriters, RolledBackFinalizeLeavesTheStubAsItWas) {
  const auto id = timer::save_chunk(ctx, "p", h.network.get(), 7, now() - 120s, now() - 120s);
  ASSERT_EQ(timer::update_slot(ctx, *id, now() - 120s, now() - 60s), timer::UpdateOutcome::Updated);
  h.faulty->fail("time_slots SET synced = ?", 1);
  EXPECT_FALSE(timer::finalize_slot(ctx, id, "p", 7, now() - 120s, now()));
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].synced, 2);
  EXPECT_EQ(rows[0].duration_secs, 60);
  h.faulty->fail_begin(1);  // without a transaction the two updates still store the chunk
  EXPECT_TRUE(timer::finalize_slot(ctx, id, "p", 7, now() - 120s, now()));
  rows = h.rows();
  EXPECT_EQ(rows[0].synced, 0);
  EXPECT_EQ(rows[0].duration_secs, 120);
}

TEST_F(SlotWriters, WindowedCloseCutsAtSixHundredSeconds) {
  struct Case {
    int secs;
    std::vector<std::int64_t> pieces;
  };
  for (const Case& c : {Case{600, {600}}, Case{601, {600, 1}}, Case{1500, {600, 600, 300}}, Case{0, {}}}) {
    SCOPED_TRACE(c.secs);
    h.exec("DELETE FROM time_slots");
    const UtcTime start = now() - std::chrono::seconds(c.secs);
    const auto id = timer::save_chunk(ctx, "p", h.network.get(), 7, start, start);
    EXPECT_TRUE(timer::close_chunk_in_windows(ctx, id, "p", 7, start, now()));
    std::vector<std::int64_t> got;
    const auto rows = h.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      got.push_back(rows[i].duration_secs);
      EXPECT_EQ(rows[i].closed_reason.has_value(), i > 0);
    }
    EXPECT_EQ(got, c.pieces);
  }
}

TEST_F(SlotWriters, BreakRowsCarryNoNetworkAndFallBackToADirectInsert) {
  h.network.set(network::NetworkSnapshot::from_parts("198.51.100.1", "aa:bb:cc:dd:ee:ff"));
  const auto stub = timer::save_break_stub(ctx, "p", 7, now() - 600s);
  ASSERT_TRUE(stub);
  EXPECT_TRUE(timer::finalize_break_slot(ctx, stub, "p", 7, now() - 600s, now()));
  EXPECT_TRUE(timer::finalize_break_slot(ctx, std::nullopt, "p", 7, now(), now() + 300s));
  const auto same_second = timer::save_break_stub(ctx, "p", 7, now());
  EXPECT_TRUE(timer::finalize_break_slot(ctx, same_second, "p", 7, now(), now()));
  const auto rows = h.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.time_type, "BREAK");
    EXPECT_EQ(r.is_break, 1);
    EXPECT_EQ(r.synced, 0);
    EXPECT_FALSE(r.network_public_ip.has_value());
    EXPECT_FALSE(r.network_gateway_mac.has_value());
    EXPECT_FALSE(r.network_unavailability_reason.has_value());
  }
  EXPECT_EQ(rows[0].duration_secs, 600);
  EXPECT_EQ(rows[1].duration_secs, 300);
  EXPECT_TRUE(h.logged(log::Level::Warn, "[timer] break stub missing — falling back to direct BREAK INSERT"));
}

TEST(TrackedTotals, CountWhatEachSumCounts) {
  TzGuard tz("UTC0");
  TimerHarness h(at("2026-01-07T12:00:00Z"));  // a Wednesday
  h.insert_slot("2026-01-07", 100, 0);
  h.insert_slot("2026-01-07", 200, 1);
  h.insert_slot("2026-01-07", 400, 2);
  h.insert_slot("2026-01-07", 800, 4);         // held by policy: shown, not capped
  h.insert_slot("2026-01-07", 1600, 3);        // settled: neither
  h.insert_slot("2026-01-07", 3200, 0, 1);     // a break: neither
  h.insert_slot("2026-01-07", 6400, 0, 0, 8);  // another profile
  h.insert_slot("2026-01-05", 10, 0);          // Monday
  h.insert_slot("2026-01-04", 20, 0);          // Sunday
  h.insert_slot("2026-01-03", 40, 0);          // Saturday

  EXPECT_EQ(timer::get_today_secs(*h.faulty, *h.clock, 7), 1500);
  struct Case {
    std::uint8_t week_starts_on;
    timer::CapTotals expected;
  };
  for (const Case& c :
       {Case{1, {700, 710}}, Case{0, {700, 730}}, Case{3, {700, 700}}, Case{9, {700, 710}}, Case{6, {700, 770}}}) {
    SCOPED_TRACE(int(c.week_starts_on));
    EXPECT_EQ(timer::cap_totals(7, *h.faulty, timer::LocalDate{2026, 1, 7}, c.week_starts_on), c.expected);
  }
  // A Sunday with the week from Monday reaches back six days.
  EXPECT_EQ(timer::cap_totals(7, *h.faulty, timer::LocalDate{2026, 1, 11}, 1).week_secs, 710);
  EXPECT_EQ(timer::cap_totals(99, *h.faulty, timer::LocalDate{2026, 1, 7}, 1), (timer::CapTotals{0, 0}));
  h.faulty->fail("SUM");
  EXPECT_EQ(timer::get_today_secs(*h.faulty, *h.clock, 7), 0);
  EXPECT_EQ(timer::cap_totals(7, *h.faulty, timer::LocalDate{2026, 1, 7}, 1), (timer::CapTotals{0, 0}));
}

}  // namespace
}  // namespace kelvaro::test
