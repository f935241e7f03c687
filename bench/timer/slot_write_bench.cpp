// The timer's two periodic writes (the 60 s progress save of the open stub and the chunk finalize) against a raw
// prepared sqlite3 statement doing the same write on the same database file.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "db/db.hpp"
#include "network/snapshot.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"
#include "timer/slots.hpp"

namespace {

using namespace kelvaro;
using namespace std::chrono_literals;

struct Fixture {
  Fixture() : pool(db::init_db_at(dir.path()).value()), door(timer::make_dedicated_slot_db(pool)) {
    log::set_stdout(false);
    ctx.emplace(timer::SlotContext{*door, clock, activity, [cell = network] { return cell.get(); }});
    start = clock.utc_now();
    slot_id = *timer::save_chunk(*ctx, "proj", network.get(), 7, start, start);
    activity.active_seconds->store(200);
    activity.keyboard_active_seconds->store(120);
    activity.mouse_active_seconds->store(150);
    sqlite3_open((dir.path() / "kelvaro.db").c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;", nullptr, nullptr,
                 nullptr);
  }
  ~Fixture() { sqlite3_close(raw); }

  test::TempDir dir;
  db::Pool pool;
  std::shared_ptr<timer::SlotDb> door;
  TestClock clock;
  models::ActivityState activity;
  network::NetworkSnapshotCell network;
  std::optional<timer::SlotContext> ctx;
  UtcTime start;
  std::int64_t slot_id = 0;
  sqlite3* raw = nullptr;
};

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  return st;
}

constexpr const char* kUpdate =
    "UPDATE time_slots SET started_at = ?, ended_at = ?, duration_secs = ?, activity_percent = ?, "
    "keyboard_percent = ?, mouse_percent = ?, tracked_secs = ? WHERE id = ?";

// The values a progress save binds, computed as the timer does (text instants and figures).
void bind_update(sqlite3_stmt* st, UtcTime start, UtcTime end, std::int64_t id) {
  const std::string s = timefmt::rfc3339_z(start), e = timefmt::rfc3339_z(end);
  const std::int64_t d = timer::storage_duration_secs(start, end);
  const auto f = timer::slot_figures(d, 200, 120, 150);
  sqlite3_bind_text(st, 1, s.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, e.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, d);
  sqlite3_bind_int64(st, 4, f.activity_percent);
  sqlite3_bind_int64(st, 5, f.keyboard_percent);
  sqlite3_bind_int64(st, 6, f.mouse_percent);
  sqlite3_bind_int64(st, 7, f.tracked_secs);
  sqlite3_bind_int64(st, 8, id);
}

void BM_ActorProgressWrite(benchmark::State& state) {
  Fixture f;
  std::int64_t i = 60;
  for (auto _ : state) {
    benchmark::DoNotOptimize(timer::update_slot(*f.ctx, f.slot_id, f.start, f.start + std::chrono::seconds(i++ % 600)));
  }
}
BENCHMARK(BM_ActorProgressWrite);

void BM_RawProgressWrite(benchmark::State& state) {
  Fixture f;
  sqlite3_stmt* st = prepare(f.raw, kUpdate);
  std::int64_t i = 60;
  for (auto _ : state) {
    bind_update(st, f.start, f.start + std::chrono::seconds(i++ % 600), f.slot_id);
    benchmark::DoNotOptimize(sqlite3_step(st));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}
BENCHMARK(BM_RawProgressWrite);

void BM_ActorFinalize(benchmark::State& state) {
  Fixture f;
  std::int64_t i = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        timer::finalize_slot(*f.ctx, f.slot_id, "proj", 7, f.start, f.start + std::chrono::seconds(1 + i++ % 599)));
  }
}
BENCHMARK(BM_ActorFinalize);

void BM_RawFinalize(benchmark::State& state) {
  Fixture f;
  sqlite3_stmt* begin = prepare(f.raw, "BEGIN IMMEDIATE");
  sqlite3_stmt* update = prepare(f.raw, kUpdate);
  sqlite3_stmt* mark = prepare(f.raw, "UPDATE time_slots SET synced = 0 WHERE id = ?");
  sqlite3_stmt* commit = prepare(f.raw, "COMMIT");
  std::int64_t i = 1;
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    bind_update(update, f.start, f.start + std::chrono::seconds(1 + i++ % 599), f.slot_id);
    sqlite3_step(update);
    sqlite3_reset(update);
    sqlite3_bind_int64(mark, 1, f.slot_id);
    sqlite3_step(mark);
    sqlite3_reset(mark);
    benchmark::DoNotOptimize(sqlite3_step(commit));
    sqlite3_reset(commit);
  }
  for (auto* st : {begin, update, mark, commit}) sqlite3_finalize(st);
}
BENCHMARK(BM_RawFinalize);

}  // namespace

BENCHMARK_MAIN();
