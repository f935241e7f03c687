#include "app/unsynced.hpp"

#include "db/db.hpp"
#include "db/models/user.hpp"

namespace kelvaro::app {

std::int64_t unsynced_count(const AppHandle& app) {
  auto pool = app.registry->pool.get();
  if (!pool) return 0;
  const std::int64_t profile_id = db::User::current_id(*pool).value_or(std::nullopt).value_or(0);
  return db::count_pending_uploads(*pool, profile_id).value_or(0);
}

}  // namespace kelvaro::app
