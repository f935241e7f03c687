#include "db/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/private_fs.hpp"

namespace kelvaro::db {

Result<Pool> init_db(const DataDirResolver& resolve_data_dir, PoolOptions options) {
  auto dir = resolve_data_dir();
  if (!dir) return fail(fmt::format("failed to resolve app data dir: {}", dir.error().message));
  return init_db_at(*dir, std::move(options));
}

Result<Pool> init_db_at(const std::filesystem::path& data_dir, PoolOptions options) {
  if (auto made = private_fs::create_dirs(data_dir); !made) return fail(made.error());
  const std::filesystem::path file = data_dir / "kelvaro.db";
  // SQLite gives the -wal and -shm files the mode of the database file, so an owner-only database keeps them
  // owner-only too; a file it would create itself follows the umask. A failure here is left to the open below.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) (void)private_fs::tighten(file.string() + suffix);
  auto pool = Pool::open(file, std::move(options));
  if (!pool) return pool;
  if (auto migrated = run_migrations(*pool); !migrated) return fail(migrated.error());
  return pool;
}

bool is_busy_error(const Error& error) {
  return error.message.find("database is locked") != std::string::npos ||
         error.message.find("SQLITE_BUSY") != std::string::npos;
}

void wal_maintenance(const Pool& pool) {
  auto done =
      pool.with_connection([](Connection& conn) { return conn.exec_script("PRAGMA wal_checkpoint(TRUNCATE);"); });
  if (done) log::info("kelvaro_lib::db", "[db] WAL checkpoint executed");
}

Result<std::int64_t> delete_stale_zero_duration_stubs(const Pool& pool, std::int64_t profile_id) {
  return pool.with_connection([&](Connection& c) {
    return c.execute(
        "DELETE FROM time_slots WHERE profile_id = ? AND duration_secs = 0 AND synced = 0 AND is_break = 0 "
        "AND time_type != 'BREAK' "
        "AND datetime(COALESCE(ended_at, started_at)) < datetime('now', '-10 minutes')",
        profile_id);
  });
}

Result<std::int64_t> count_pending_uploads(const Pool& pool, std::int64_t profile_id) {
  static constexpr std::string_view kSql = R"sql(
SELECT
    (SELECT COUNT(*) FROM time_slots
        WHERE profile_id = ? AND synced = 0 AND duration_secs > 0 AND ended_at IS NOT NULL)
  + (SELECT COUNT(*) FROM notes WHERE profile_id = ? AND synced = 0)
  + (SELECT COUNT(*) FROM screenshots s JOIN time_slots t ON t.id = s.time_slot_id
        WHERE s.synced = 0 AND s.sync_attempts < ? AND t.profile_id = ? AND t.synced = 1)
  + (SELECT COUNT(*) FROM idle_periods i JOIN time_slots t ON t.id = i.time_slot_id
        WHERE i.synced = 0 AND i.sync_attempts < ? AND t.profile_id = ? AND t.synced = 1)
)sql";
  return pool.with_connection([&](Connection& conn) -> Result<std::int64_t> {
    auto n =
        conn.query_i64(kSql, profile_id, profile_id, kSyncAttemptCeiling, profile_id, kSyncAttemptCeiling, profile_id);
    if (!n) return fail(n.error());
    return n->value_or(0);
  });
}

}  // namespace kelvaro::db
