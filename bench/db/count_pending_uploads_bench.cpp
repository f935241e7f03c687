// db::count_pending_uploads on a store of 100,000 slots (two profiles, mostly uploaded, with screenshots and idle
// periods on a share of them), the query behind the count shown when the main window closes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace {

using kelvaro::db::Connection;

struct Store {
  std::filesystem::path dir;
  std::optional<kelvaro::db::Pool> pool;

  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvaro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto p = kelvaro::db::init_db_at(dir);
    if (!p) std::abort();
    pool = *p;
    auto filled = pool->with_connection([](Connection& c) -> kelvaro::Result<void> {
      auto tx = c.begin();
      if (!tx) return kelvaro::fail(tx.error());
      auto slot = c.prepare(
          "INSERT INTO time_slots (id, project_id, started_at, ended_at, duration_secs, synced, profile_id) "
          "VALUES (?, 'p', '2026-01-01T08:00:00Z', '2026-01-01T08:10:00Z', 600, ?, ?)");
      auto shot =
          c.prepare("INSERT INTO screenshots (time_slot_id, file_path, taken_at, synced) VALUES (?, 'f', 't', ?)");
      auto idle = c.prepare(
          "INSERT INTO idle_periods (time_slot_id, started_at, ended_at, duration_secs, synced) VALUES (?, 's', 'e', "
          "60, ?)");
      if (!slot || !shot || !idle) return kelvaro::fail("prepare failed");
      for (std::int64_t id = 1; id <= 100'000; ++id) {
        const std::int64_t synced = id % 50 == 0 ? 0 : 1;
        slot->reset();
        if (!slot->bind(id, synced, id % 2 + 1) || !slot->run()) return kelvaro::fail("slot insert failed");
        if (id % 3 == 0) {
          shot->reset();
          if (!shot->bind(id, id % 30 == 0 ? 0 : 1) || !shot->run()) return kelvaro::fail("shot insert failed");
        }
        if (id % 10 == 0) {
          idle->reset();
          if (!idle->bind(id, id % 20 == 0 ? 0 : 1) || !idle->run()) return kelvaro::fail("idle insert failed");
        }
      }
      return tx->commit();
    });
    if (!filled) std::abort();
  }
  ~Store() {
    pool.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_CountPendingUploads(benchmark::State& state) {
  static Store store;
  for (auto _ : state) {
    auto n = kelvaro::db::count_pending_uploads(*store.pool, 1);
    if (!n) state.SkipWithError(n.error().message.c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountPendingUploads)->Unit(benchmark::kMicrosecond);

}  // namespace
