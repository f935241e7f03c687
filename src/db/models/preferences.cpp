#include "db/models/preferences.hpp"

namespace kelvaro::db {

Result<std::optional<std::string>> get_preference(const Pool& pool, std::int64_t user_id, std::string_view key) {
  return pool.with_connection([&](Connection& c) {
    return c.query_first(
        "SELECT value FROM preferences WHERE user_id = ? AND key = ?",
        [](const Row& r) -> Result<std::string> {
          auto v = r.text("value");
          if (r.error()) return fail(*r.error());
          return v;
        },
        user_id, key);
  });
}

Result<void> set_preference(const Pool& pool, std::int64_t user_id, std::string_view key, std::string_view value) {
  auto done = pool.with_connection([&](Connection& c) {
    return c.execute(
        "INSERT INTO preferences (user_id, key, value) VALUES (?, ?, ?) "
        "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value",
        user_id, key, value);
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace kelvaro::db
