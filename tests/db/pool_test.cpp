#include "db/pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "db/db.hpp"
#include "platform/base/log.hpp"
#include "store_fixture.hpp"
#include "test_clock.hpp"

namespace kelvaro::db {
namespace {

using namespace std::chrono_literals;
using kelvaro::test::TempDir;

TEST(Pool, EveryConnectionCarriesTheSettings) {
  TempDir dir;
  Pool pool = test::open_pool(dir.path());
  // Two connections held at once: the first and one opened later.
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  for (Connection* c : {&**a, &**b}) {
    auto mode = c->query_first("PRAGMA journal_mode",
                               [](const Row& r) -> Result<std::string> { return r.text("journal_mode"); });
    ASSERT_TRUE(mode && *mode);
    EXPECT_EQ(**mode, "wal");
    EXPECT_EQ(*c->query_i64("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(*c->query_i64("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*c->query_i64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c->query_i64("PRAGMA wal_autocheckpoint"), 1000);
  }
  EXPECT_EQ(pool.open_connections(), 2u);
}

TEST(Pool, LimitWaitsThenTimesOutAndServesAReleasedConnection) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  PoolOptions opts;
  opts.max_connections = 2;
  opts.acquire_timeout = 50ms;
  auto pool = Pool::open(dir / "kelvaro.db", opts);
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  auto c = pool->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(pool->open_connections(), 2u);

  // A waiter is served as soon as a connection comes back.
  PoolOptions slow = opts;
  slow.acquire_timeout = 10s;
  auto waiting_pool = Pool::open(dir / "kelvaro.db", slow);
  ASSERT_TRUE(waiting_pool);
  auto held1 = waiting_pool->acquire();
  auto held2 = waiting_pool->acquire();
  std::atomic<bool> served{false};
  std::thread waiter([&] { served = waiting_pool->acquire().has_value(); });
  { auto release = std::move(*held1); }
  waiter.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(waiting_pool->open_connections(), 2u);
}

TEST(Pool, ManyThreadsShareFewConnectionsWithoutLosingWrites) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  PoolOptions opts;
  opts.max_connections = 3;
  auto pool = Pool::open(dir / "kelvaro.db", opts);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->with_connection([](Connection& c) { return c.exec_script("CREATE TABLE t (v INTEGER)"); }));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r =
            pool->with_connection([&](Connection& c) { return c.execute("INSERT INTO t VALUES (?)", t * 100 + i); });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->open_connections(), 3u);
  EXPECT_EQ(*pool->with_connection([](Connection& c) { return c.query_i64("SELECT COUNT(*) FROM t"); }), 200);
}

TEST(Pool, IdleAndOldConnectionsAreClosed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  auto clock = std::make_shared<TestClock>();
  PoolOptions opts;
  opts.clock = clock;
  auto pool = Pool::open(dir / "kelvaro.db", opts);
  ASSERT_TRUE(pool);
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool->idle_connections(), 2u);
  clock->advance(600s);
  {
    auto c = pool->acquire();  // both idle ones are past their idle time; a fresh one is opened
    ASSERT_TRUE(c);
    EXPECT_EQ(pool->open_connections(), 1u);
    clock->advance(1800s);
  }
  // Given back past its age: closed rather than kept.
  EXPECT_EQ(pool->open_connections(), 0u);
  EXPECT_EQ(pool->idle_connections(), 0u);
}

// Assigning over a lent connection gives that connection's place back to its pool, whether the source is empty
// or lent by another pool.
TEST(Pool, MoveAssignmentGivesTheReplacedConnectionBack) {
  TempDir dir;
  PoolOptions opts;
  opts.max_connections = 1;
  opts.acquire_timeout = 50ms;
  auto first = Pool::open(dir / "first.db", opts);
  auto second = Pool::open(dir / "second.db", opts);
  ASSERT_TRUE(first && second);

  {
    auto lent = first->acquire();
    ASSERT_TRUE(lent);
    PooledConnection held = std::move(*lent);
    held = std::move(*lent);  // *lent was emptied by the move above
    EXPECT_EQ(first->idle_connections(), 1u);
    auto again = first->acquire();
    EXPECT_TRUE(again) << again.error().message;
  }
  {
    auto from_first = first->acquire();
    auto from_second = second->acquire();
    ASSERT_TRUE(from_first && from_second);
    *from_first = std::move(*from_second);
    auto again = first->acquire();
    EXPECT_TRUE(again) << again.error().message;
    // The second pool's connection now lives in *from_first and is still lent.
    EXPECT_FALSE(second->acquire());
  }
  EXPECT_EQ(first->open_connections(), 1u);
  EXPECT_EQ(second->idle_connections(), 1u);
}

TEST(InitDb, FailuresOfTheDataDirectoryAndFile) {
  TempDir dir;
  auto unresolved = init_db([]() -> Result<std::filesystem::path> { return fail("no home directory"); });
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message, "failed to resolve app data dir: no home directory");

  {
    std::ofstream(dir / "plain-file") << "x";
    auto under_file = init_db_at(dir / "plain-file" / "data");
    ASSERT_FALSE(under_file);
    EXPECT_FALSE(under_file.error().message.empty());
  }
  {
    std::filesystem::create_directories(dir / "garbage");
    std::ofstream(dir / "garbage" / "kelvaro.db") << std::string(4096, 'x');
    auto not_db = init_db_at(dir / "garbage");
    ASSERT_FALSE(not_db);
    EXPECT_NE(not_db.error().message.find("file is not a database"), std::string::npos) << not_db.error().message;
  }
  // A directory name with '?' and '%' is a plain path.
  auto odd = init_db_at(dir / "odd?mode=ro%20x");
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "odd?mode=ro%20x" / "kelvaro.db"));
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The store holds window titles, addresses and, until a checkpoint, token bytes moved out of an old users row:
// owner-only under the usual umask, and a tree left open to others by an older release is closed at start.
TEST(InitDb, DataDirectoryAndDatabaseFilesAreOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const auto fresh = dir / "fresh";
  auto created = init_db_at(fresh);
  ASSERT_TRUE(created) << created.error().message;
  const auto older = dir / "older";
  std::filesystem::create_directory(older);
  auto left_open = Pool::open(older / "kelvaro.db");  // as a release that left modes to the umask did
  ASSERT_TRUE(left_open) << left_open.error().message;
  ASSERT_EQ(::chmod(older.c_str(), 0755), 0);
  auto reopened = init_db_at(older);
  ::umask(old_mask);
  ASSERT_TRUE(reopened) << reopened.error().message;

  for (const auto& data : {fresh, older}) {
    SCOPED_TRACE(data.filename().string());
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* name : {"kelvaro.db", "kelvaro.db-wal", "kelvaro.db-shm"}) {
      EXPECT_EQ(mode_of(data / name), 0600u) << name;
    }
  }
}

struct RetryCase {
  const char* name;
  std::vector<const char*> failures;  // texts of the failing runs before the last one; nullptr = success
  int expected_runs;
  std::vector<std::string> expected_warnings;
  std::vector<std::chrono::milliseconds> expected_sleeps;
  bool expected_ok;
};

TEST(ExecuteWithRetry, RetriesBusyErrorsOnly) {
  const std::string w1 = "Database busy, retrying in 100 ms (attempt 1)";
  const std::string w2 = "Database busy, retrying in 200 ms (attempt 2)";
  const RetryCase cases[] = {
      {"locked three times",
       {"database is locked", "database is locked", "database is locked"},
       3,
       {w1, w2},
       {100ms, 200ms},
       false},
      {"SQLITE_BUSY text",
       {"error: SQLITE_BUSY", "error: SQLITE_BUSY", "error: SQLITE_BUSY"},
       3,
       {w1, w2},
       {100ms, 200ms},
       false},
      {"busy once then done", {"database is locked", nullptr}, 2, {w1}, {100ms}, true},
      {"constraint at once", {"UNIQUE constraint failed: notes.client_note_id"}, 1, {}, {}, false},
      {"lower-case busy is not busy", {"sqlite_busy"}, 1, {}, {}, false},
      {"first run succeeds", {nullptr}, 1, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    std::vector<std::chrono::milliseconds> sleeps;
    int runs = 0;
    auto result = execute_with_retry(
        [&]() -> Result<int> {
          const char* f = c.failures[static_cast<std::size_t>(runs)];
          ++runs;
          if (f == nullptr) return 42;
          return fail(f, 5);
        },
        [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    EXPECT_EQ(runs, c.expected_runs);
    EXPECT_EQ(result.has_value(), c.expected_ok);
    if (result) {
      EXPECT_EQ(*result, 42);
    } else {
      EXPECT_EQ(result.error().message, c.failures.back());
    }
    EXPECT_EQ(capture.messages("kelvaro_lib::db"), c.expected_warnings);
    EXPECT_EQ(sleeps, c.expected_sleeps);
  }
}

TEST(ExecuteWithRetry, ARealLockedDatabaseCountsAsBusy) {
  TempDir dir;
  Pool pool = test::open_current(dir.path());
  auto writer = pool.acquire();
  auto other = pool.acquire();
  ASSERT_TRUE(writer && other);
  auto tx = (*writer)->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*other)->exec_script("PRAGMA busy_timeout = 0"));
  int runs = 0;
  auto r = execute_with_retry(
      [&] {
        ++runs;
        return (*other)->execute("INSERT INTO preferences (user_id, key, value) VALUES (1, 'k', 'v')");
      },
      [](std::chrono::milliseconds) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_busy_error(r.error())) << r.error().message;
  EXPECT_EQ(runs, 3);
}

TEST(WalMaintenance, LogsOnSuccess) {
  TempDir dir;
  Pool pool = test::open_current(dir.path());
  log::Capture capture;
  wal_maintenance(pool);
  EXPECT_EQ(capture.messages("kelvaro_lib::db"), std::vector<std::string>{"[db] WAL checkpoint executed"});
}

TEST(CountPendingUploads, CountsOnlyWhatWaitsForUpload) {
  TempDir dir;
  Pool pool = test::open_current(dir.path());
  EXPECT_EQ(*count_pending_uploads(pool, 1), 0);

  test::exec(pool, R"sql(
-- profile 1: counted: slot 1 (finished, waiting); not counted: open stub, zero-length, unfinished, accepted
INSERT INTO time_slots (id, project_id, started_at, ended_at, duration_secs, synced, profile_id) VALUES
  (1, 'p', '2026-01-01T08:00:00Z', '2026-01-01T08:10:00Z', 600, 0, 1),
  (2, 'p', '2026-01-01T08:10:00Z', NULL, 0, 2, 1),
  (3, 'p', '2026-01-01T08:20:00Z', '2026-01-01T08:20:00Z', 0, 0, 1),
  (4, 'p', '2026-01-01T08:30:00Z', NULL, 30, 0, 1),
  (5, 'p', '2026-01-01T08:40:00Z', '2026-01-01T08:50:00Z', 600, 1, 1),
  (6, 'p', '2026-01-01T09:00:00Z', '2026-01-01T09:10:00Z', 600, 0, 2),
  (7, 'p', '2026-01-01T09:00:00Z', '2026-01-01T09:10:00Z', 600, 1, 2);
-- screenshots: counted only below 20 attempts and on an accepted slot of the profile
INSERT INTO screenshots (time_slot_id, file_path, taken_at, synced, sync_attempts) VALUES
  (5, 'a.jpg', 't', 0, 0), (5, 'b.jpg', 't', 0, 19), (5, 'c.jpg', 't', 0, 20), (5, 'd.jpg', 't', 1, 0),
  (1, 'e.jpg', 't', 0, 0), (7, 'f.jpg', 't', 0, 0);
INSERT INTO idle_periods (time_slot_id, started_at, ended_at, duration_secs, synced, sync_attempts) VALUES
  (5, 's', 'e', 60, 0, 0), (5, 's', 'e', 60, 0, 20), (5, 's', 'e', 60, 1, 0), (1, 's', 'e', 60, 0, 0),
  (7, 's', 'e', 60, 0, 0);
INSERT INTO notes (client_note_id, profile_id, project_id, content, created_at, synced) VALUES
  ('n1', 1, 'p', 'a', 't', 0), ('n2', 1, 'p', 'b', 't', 1), ('n3', 2, 'p', 'c', 't', 0);
)sql");
  // slot 1 + screenshots a, b + idle period 1 + note n1
  EXPECT_EQ(*count_pending_uploads(pool, 1), 5);
  // slot 6 + screenshot f + idle period on 7 + note n3
  EXPECT_EQ(*count_pending_uploads(pool, 2), 4);
  EXPECT_EQ(*count_pending_uploads(pool, 3), 0);
}

}  // namespace
}  // namespace kelvaro::db
