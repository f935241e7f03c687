#pragma once
// Opening the store and its small helpers. All calls are synchronous and thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "platform/base/log.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

// The data directory as the shell's path resolver reports it, or the resolver's error.
using DataDirResolver = std::function<Result<std::filesystem::path>()>;

// Opens "kelvaro.db" in the data directory and brings its schema up to date. Errors: "failed to resolve app data
// dir: {}" (nothing is created), the system's text when the directory cannot be created, the database's error when
// the file cannot be opened or is not a database, a migration error. Writes no log line; called once by set-up.
[[nodiscard]] Result<Pool> init_db(const DataDirResolver& resolve_data_dir, PoolOptions options = {});
// The same, for a data directory already known.
[[nodiscard]] Result<Pool> init_db_at(const std::filesystem::path& data_dir, PoolOptions options = {});

// Waits between the retries of execute_with_retry; tests pass one that only records.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline void real_sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// True for an error that a retry may cure ("database is locked" or "SQLITE_BUSY" in its text).
bool is_busy_error(const Error& error);

// Runs `operation` (one self-contained write returning a Result) and retries it after 100 ms and again after
// 200 ms when it fails busy, with one warning per retry; any other error, or the third failure, is returned as is.
template <class Op>
auto execute_with_retry(Op&& operation, const Sleeper& sleep = real_sleep) -> std::invoke_result_t<Op&> {
  for (int attempt = 0;; ++attempt) {
    auto result = operation();
    if (result || attempt >= 2 || !is_busy_error(result.error())) return result;
    const std::chrono::milliseconds delay(100 << attempt);
    log::warn("kelvaro_lib::db", "Database busy, retrying in {} ms (attempt {})", delay.count(), attempt + 1);
    sleep(delay);
  }
}

// Truncating WAL checkpoint; logs "[db] WAL checkpoint executed" on success, drops a failure silently.
void wal_maintenance(const Pool& pool);

// Finished slots, notes, and screenshots and idle periods of accepted slots still waiting for upload (below the
// attempt ceiling) of one profile: the `unsynced_count` shown when the main window closes.
[[nodiscard]] Result<std::int64_t> count_pending_uploads(const Pool& pool, std::int64_t profile_id);

// Deletes the profile's final WORK rows that never got a duration and ended (or started) more than ten minutes ago:
// at start-up and after every sync cycle. Returns the number of rows deleted.
[[nodiscard]] Result<std::int64_t> delete_stale_zero_duration_stubs(const Pool& pool, std::int64_t profile_id);

// The upload attempt ceiling shared with the sync engine.
inline constexpr std::int64_t kSyncAttemptCeiling = 20;

}  // namespace kelvaro::db
