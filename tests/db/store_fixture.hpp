#pragma once
// A temp-directory store built by the real migrations, and fixtures of older schema versions built by our own
// earlier migrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "db/db.hpp"
#include "fakes/test_support.hpp"

namespace kelvaro::db::test {

// The program's migrations up to and including `max_version`.
inline std::vector<Migration> migrations_up_to(std::int64_t max_version) {
  std::vector<Migration> out;
  for (const Migration& m : migrations()) {
    if (m.version <= max_version) out.push_back(m);
  }
  return out;
}

inline Pool open_pool(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto pool = Pool::open(dir / "kelvaro.db");
  EXPECT_TRUE(pool) << pool.error().message;
  return *pool;
}

// A store at an older schema version.
inline Pool open_at_version(const std::filesystem::path& dir, std::int64_t version) {
  Pool pool = open_pool(dir);
  auto list = migrations_up_to(version);
  auto r = run_migrations(pool, list);
  EXPECT_TRUE(r) << r.error().message;
  return pool;
}

// A store at the current version.
inline Pool open_current(const std::filesystem::path& dir) {
  auto pool = init_db_at(dir);
  EXPECT_TRUE(pool) << pool.error().message;
  return *pool;
}

// Runs one statement (no parameters) and fails the test on error.
inline void exec(const Pool& pool, std::string_view sql) {
  auto r = pool.with_connection([&](Connection& c) { return c.exec_script(sql); });
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

inline std::int64_t scalar(const Pool& pool, std::string_view sql) {
  auto r = pool.with_connection([&](Connection& c) { return c.query_i64(sql); });
  EXPECT_TRUE(r) << r.error().message << "\n" << sql;
  return r && *r ? **r : -1;
}

inline std::vector<std::string> strings(const Pool& pool, std::string_view sql) {
  auto r = pool.with_connection([&](Connection& c) {
    return c.query(sql, [](const Row& row) -> Result<std::string> {
      auto v = row.opt_text("v");
      if (row.error()) return fail(*row.error());
      return v.value_or("NULL");
    });
  });
  EXPECT_TRUE(r) << r.error().message << "\n" << sql;
  return r ? *r : std::vector<std::string>{};
}

}  // namespace kelvaro::db::test
