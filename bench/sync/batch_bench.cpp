// Building and settling a backlog of 10,000 finished slots, each with ten application-usage rows, from a database
// file built by the real migrations: batches of 50 are built, answered as a server would (every entry accepted by
// its client id) and applied, until nothing is pending. Reports the process CPU time per slot.
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/format.h>

#include "db/db.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "sync/batch_build.hpp"
#include "sync/batch_results.hpp"
#include "test_support.hpp"

namespace {

using namespace kelvaro;

constexpr int kSlots = 10'000;
constexpr int kUsagePerSlot = 10;
constexpr std::int64_t kProfile = 1;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void seed(const db::Pool& pool) {
  auto r = pool.with_connection([](db::Connection& c) -> Result<void> {
    KELVARO_TRY(tx, c.begin());
    const auto base = *timefmt::parse_rfc3339("2026-01-01T00:00:00Z");
    for (int i = 0; i < kSlots; ++i) {
      const auto start = base + std::chrono::minutes(10 * i);
      const auto end = start + std::chrono::minutes(10);
      KELVARO_TRY(
          slot, c.execute("INSERT INTO time_slots (project_id, started_at, ended_at, duration_secs, activity_percent, "
                          "keyboard_percent, mouse_percent, client_id, time_type, tracked_secs, network_public_ip, "
                          "network_gateway_mac, started_at_local_date, synced, profile_id) "
                          "VALUES (?, ?, ?, 600, 62, 40, 51, ?, 'WORK', 372, '203.0.113.7', 'aa:bb:cc:dd:ee:ff', ?, "
                          "0, ?)",
                          "8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50", timefmt::rfc3339_z(start), timefmt::rfc3339_z(end),
                          uuid::new_v4(), timefmt::local_date(start), kProfile));
      (void)slot;
      const auto id = c.last_insert_rowid();
      for (int u = 0; u < kUsagePerSlot; ++u) {
        KELVARO_TRY(row, c.execute("INSERT INTO app_usage (time_slot_id, app_name, window_title, url, duration_secs, "
                                   "started_at) VALUES (?, ?, ?, ?, 60, ?)",
                                   id, "Firefox", fmt::format("Issue #{} · tracker — Mozilla Firefox", i * 10 + u),
                                   "tracker.example.test", timefmt::rfc3339_full(start + std::chrono::minutes(u))));
        (void)row;
      }
    }
    return tx.commit();
  });
  if (!r) throw std::runtime_error(r.error().message);
}

void BM_BuildAndSettleBacklog(benchmark::State& state) {
  log::set_stdout(false);
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    const db::Pool pool = db::init_db_at(dir.path()).value();
    seed(pool);
    state.ResumeTiming();

    const double cpu0 = process_cpu_seconds();
    std::size_t settled = 0;
    std::size_t batches = 0;
    for (;;) {
      auto batch = sync::build_entries(kProfile, 300, pool).value();
      if (batch.empty()) break;
      api::sync::SyncTimeEntriesResponse answer;
      for (const auto& meta : batch.metas) {
        api::sync::SyncEntryResult r;
        r.client_id = meta.client_id;
        r.time_entry_id = "srv-" + std::to_string(meta.slot_id);
        r.started_at = meta.started_at;
        r.synced = true;
        answer.entries.push_back(std::move(r));
      }
      settled += sync::apply_sync_response(batch, answer, pool).size();
      ++batches;
    }
    const double cpu = process_cpu_seconds() - cpu0;

    if (settled != static_cast<std::size_t>(kSlots)) state.SkipWithError("not every slot was accepted");
    state.counters["slots"] = static_cast<double>(settled);
    state.counters["batches"] = static_cast<double>(batches);
    state.counters["cpu_ms_per_slot"] = cpu * 1000.0 / static_cast<double>(settled);
  }
}
BENCHMARK(BM_BuildAndSettleBacklog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
