#pragma once
// A timer actor on a test clock and a temp database built by the real migrations, with recording fakes for the
// shell and a door to the database that can be told to fail chosen statements.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "network/snapshot.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "shell_fakes.hpp"
#include "test_clock.hpp"
#include "test_support.hpp"
#include "timer/actor.hpp"
#include "timer/slot_db.hpp"

namespace kelvaro::test {

using namespace std::chrono_literals;

// Fails statements whose SQL contains `pattern`: the `skip` first matches pass, then `times` matches fail.
class FaultySlotDb final : public timer::SlotDb {
 public:
  explicit FaultySlotDb(std::shared_ptr<timer::SlotDb> inner) : inner_(std::move(inner)) {}
  void fail(std::string pattern, int times = 1'000'000, int skip = 0, std::string message = "disk I/O error") {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(pattern), times, skip, std::move(message)});
  }
  void fail_begin(int times = 1'000'000) { fail("BEGIN", times); }
  // How many statements containing `pattern` were run (or attempted).
  int count(std::string_view pattern) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.find(pattern) != std::string::npos;
    return n;
  }
  void heal() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }

  Result<timer::ExecOutcome> exec(std::string_view sql, const timer::SqlParams& p) override {
    if (auto e = injected(sql)) return kelvaro::fail(*e);
    return inner_->exec(sql, p);
  }
  // The store's busy retry around this door's own statement, with waits that are only counted.
  Result<timer::ExecOutcome> exec_with_retry(std::string_view sql, const timer::SqlParams& p) override {
    return db::execute_with_retry([&] { return exec(sql, p); }, [this](std::chrono::milliseconds) { ++retry_waits; });
  }
  std::atomic<int> retry_waits{0};
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const timer::SqlParams& p) override {
    if (auto e = injected(sql)) return kelvaro::fail(*e);
    return inner_->query_i64(sql, p);
  }
  Result<std::vector<timer::SqlRow>> query(std::string_view sql, const timer::SqlParams& p) override {
    if (auto e = injected(sql)) return kelvaro::fail(*e);
    return inner_->query(sql, p);
  }
  Result<std::unique_ptr<timer::SlotTx>> begin() override {
    if (auto e = injected("BEGIN")) return kelvaro::fail(*e);
    auto tx = inner_->begin();
    if (!tx) return kelvaro::fail(tx.error());
    return std::unique_ptr<timer::SlotTx>(std::make_unique<Tx>(this, std::move(*tx)));
  }

 private:
  struct Rule {
    std::string pattern;
    int times;
    int skip;
    std::string message;
  };
  class Tx final : public timer::SlotTx {
   public:
    Tx(FaultySlotDb* db, std::unique_ptr<timer::SlotTx> inner) : db_(db), inner_(std::move(inner)) {}
    Result<timer::ExecOutcome> exec(std::string_view sql, const timer::SqlParams& p) override {
      if (auto e = db_->injected(sql)) return kelvaro::fail(*e);
      return inner_->exec(sql, p);
    }
    Result<void> commit() override {
      if (auto e = db_->injected("COMMIT")) return kelvaro::fail(*e);
      return inner_->commit();
    }
    void rollback() override { inner_->rollback(); }

   private:
    FaultySlotDb* db_;
    std::unique_ptr<timer::SlotTx> inner_;
  };

  std::optional<Error> injected(std::string_view sql) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(sql);
    for (auto& r : rules_) {
      if (sql.find(r.pattern) == std::string_view::npos) continue;
      if (r.skip > 0) {
        --r.skip;
        continue;
      }
      if (r.times <= 0) continue;
      --r.times;
      return Error(r.message);
    }
    return std::nullopt;
  }

  std::shared_ptr<timer::SlotDb> inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> seen_;
};

class CountingFlush final : public timer::UsageFlush {
 public:
  void request_and_wait() override {
    ++count;
    if (on_flush) on_flush();
  }
  std::atomic<int> count{0};
  std::function<void()> on_flush;  // the application tracker's writes, when a test needs them
};

struct SlotRow {
  std::int64_t id = 0;
  std::string project_id;
  std::int64_t profile_id = 0;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_secs = 0;
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_percent = 0;
  std::int64_t mouse_percent = 0;
  std::int64_t tracked_secs = 0;
  std::int64_t synced = 0;
  std::string client_id;
  std::string local_date;
  std::string time_type;
  std::int64_t is_break = 0;
  std::optional<std::string> closed_reason;
  std::optional<std::string> network_public_ip;
  std::optional<std::string> network_gateway_mac;
  std::optional<std::string> network_unavailability_reason;
};

inline UtcTime at(const char* rfc3339) {
  return timefmt::parse_rfc3339(rfc3339).value();
}

// A data directory holding a "kelvaro.db" built by the real migrations. The migrations run once per test program;
// each test gets its own copy of the result.
inline std::filesystem::path migrated_copy(const std::filesystem::path& data_dir) {
  static TempDir* const templ = [] {
    auto* t = new TempDir;                              // lives for the whole test program
    { auto pool = db::init_db_at(t->path()).value(); }  // closing checkpoints the WAL into the file
    return t;
  }();
  std::filesystem::copy_file(templ->path() / "kelvaro.db", data_dir / "kelvaro.db");
  return data_dir;
}

class TimerHarness {
 public:
  explicit TimerHarness(UtcTime start = at("2026-01-05T09:00:00Z"))
      : pool(db::init_db_at(migrated_copy(dir.path())).value()), clock(std::make_shared<TestClock>(start)) {
    log::set_stdout(false);
    faulty = std::make_shared<FaultySlotDb>(timer::make_dedicated_slot_db(pool));
  }

  timer::TimerDeps deps() {
    timer::TimerDeps d;
    d.db = faulty;
    d.clock = clock;
    d.events = &events;
    d.notifier = &notifier;
    d.windows = &windows;
    d.usage_flush = &flush;
    d.activity = activity;
    d.tracking = tracking;
    d.on_break = on_break;
    d.explicit_stop = explicit_stop;
    d.current_slot = current_slot;
    d.current_project = current_project;
    d.settings = settings;
    d.idle_windows = idle_windows;
    d.fire_stop_done = [this] { ++stop_done; };
    d.fire_sync_wake = [this] { ++sync_wake; };
    d.current_profile_id = [this] { return profile_id; };
    d.snapshot = [cell = network] { return cell.get(); };
    d.reenable_main_after_idle = [this] { ++reenabled; };
    d.report_warning = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(m);
    };
    d.screenshot_dirs = [this] {
      return std::vector<std::filesystem::path>{screens_dir(), dir.path() / "screenshots"};
    };
    return d;
  }

  timer::TimerActor& actor() {
    if (!actor_) actor_ = std::make_unique<timer::TimerActor>(deps());
    return *actor_;
  }

  void command(timer::TimerCommand cmd) { actor().on_command(std::move(cmd), clock->utc_now()); }

  // Advances the clock a second at a time and ticks, `secs` times, as the actor's loop does (the quiet tick first);
  // `each` runs before every tick (the activity counter's part). While `user_present`, every second has input (the
  // listener's last-activity time).
  void run(int secs, const std::function<void(int)>& each = {}) {
    for (int i = 0; i < secs; ++i) {
      clock->advance(1s);
      if (user_present) input();
      if (each) each(i);
      if (!actor().quiet_tick(clock->utc_now())) actor().on_tick(clock->utc_now());
    }
  }

  // The listener saw input now.
  void input() {
    activity.last_activity_secs->store(static_cast<std::uint64_t>(timefmt::unix_seconds(clock->utc_now())));
  }

  // The machine was suspended for `secs`: the wall and boot-time clocks jump (the monotonic clock stands) and the
  // interval yields one late tick.
  void sleep(int secs) {
    clock->suspend(std::chrono::seconds(secs));
    actor().on_tick(clock->utc_now());
  }

  std::vector<SlotRow> rows(const std::string& where = "1 = 1") {
    auto conn = pool.acquire().value();
    return conn
        ->query("SELECT * FROM time_slots WHERE " + where + " ORDER BY started_at, id",
                [](const db::Row& r) -> Result<SlotRow> {
                  SlotRow s;
                  s.id = r.i64("id");
                  s.project_id = r.text("project_id");
                  s.profile_id = r.i64("profile_id");
                  s.started_at = r.text("started_at");
                  s.ended_at = r.text("ended_at");
                  s.duration_secs = r.i64("duration_secs");
                  s.activity_percent = r.i64("activity_percent");
                  s.keyboard_percent = r.i64("keyboard_percent");
                  s.mouse_percent = r.i64("mouse_percent");
                  s.tracked_secs = r.i64("tracked_secs");
                  s.synced = r.i64("synced");
                  s.client_id = r.opt_text("client_id").value_or("");
                  s.local_date = r.opt_text("started_at_local_date").value_or("");
                  s.time_type = r.text("time_type");
                  s.is_break = r.i64("is_break");
                  s.closed_reason = r.opt_text("closed_reason");
                  s.network_public_ip = r.opt_text("network_public_ip");
                  s.network_gateway_mac = r.opt_text("network_gateway_mac");
                  s.network_unavailability_reason = r.opt_text("network_unavailability_reason");
                  if (r.error()) return kelvaro::fail(*r.error());
                  return s;
                })
        .value();
  }

  void insert_slot(const std::string& local_date, std::int64_t duration, std::int64_t synced = 0,
                   std::int64_t is_break = 0, std::int64_t profile = 7) {
    auto conn = pool.acquire().value();
    conn->execute(
            "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, synced, "
            "started_at_local_date, is_break, client_id) VALUES ('p-old', ?, ?, ?, ?, ?, ?, ?, 'c')",
            profile, local_date + "T01:00:00Z", local_date + "T01:00:00Z", duration, synced, local_date, is_break)
        .value();
  }

  void exec(const std::string& sql) { ASSERT_TRUE(pool.acquire().value()->exec_script(sql)); }

  std::vector<std::string> audit() const { return logs.messages("audit"); }
  bool logged(log::Level level, std::string_view message) const {
    for (const auto& r : logs.records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

  log::Capture logs;
  TempDir dir;
  db::Pool pool;
  std::shared_ptr<TestClock> clock;
  network::NetworkSnapshotCell network;  // "feature_disabled" until a test publishes
  std::shared_ptr<FaultySlotDb> faulty;
  FakeEventSink events;
  FakeNotifier notifier;
  FakeWindows windows;
  CountingFlush flush;
  models::ActivityState activity;
  TrackingFlag tracking;
  OnBreakFlag on_break;
  ExplicitStopFlag explicit_stop;
  CurrentSlotCell current_slot;
  CurrentProjectCell current_project;
  SharedTrackingSettings settings;
  timer::IdleWindowCounters idle_windows;
  std::atomic<int> stop_done{0};
  std::atomic<int> sync_wake{0};
  std::int64_t profile_id = 7;
  bool user_present = true;
  std::atomic<int> reenabled{0};

  std::filesystem::path screens_dir() const { return dir.path() / "profiles" / "r-7" / "screens"; }
  std::vector<std::string> crash_warnings() const {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  std::unique_ptr<timer::TimerActor> actor_;
  mutable std::mutex mu_;
  std::vector<std::string> warnings_;
};

}  // namespace kelvaro::test
