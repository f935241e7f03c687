#pragma once
// The schema of "kelvaro.db": the ordered migrations compiled into the program and the runner that applies the
// missing ones at every start. Applied migrations are recorded in `schema_migrations` with the SHA-384 digest of
// their SQL text; a file whose history does not match the program's list is refused before anything runs.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  // Foreign-key enforcement is switched off around this migration's transaction (a table rebuild that other
  // tables refer to) and checked after it commits.
  bool foreign_keys_off = false;
};

// The program's migrations in ascending version order.
std::span<const Migration> migrations();

// The SHA-384 digest (48 bytes) of a migration's SQL text.
Blob checksum(std::string_view sql);

// Applies every migration of `list` that the file has not recorded, each in its own transaction with its
// bookkeeping row. Refuses a file with a partially applied migration, a recorded version missing from `list`
// ("migration {} was previously applied but is missing in the resolved migrations") or a recorded digest that
// differs ("migration {} was previously applied but has been modified"). Tests pass a shorter or altered list.
[[nodiscard]] Result<void> run_migrations(const Pool& pool, std::span<const Migration> list = migrations());

// The applied versions in ascending order.
[[nodiscard]] Result<std::vector<std::int64_t>> applied_versions(const Pool& pool);

}  // namespace kelvaro::db
