#pragma once
// The engine's single writes to the store, on a pooled connection. A caller that acts on a failure takes `execute`
// and handles its result; a caller that goes on whatever the write gave takes `write_or_log`, which names what the
// write was for in its own log line, so that no failed write passes unseen.
#include <cstdint>
#include <string_view>
#include <utility>

#include "db/pool.hpp"
#include "platform/base/log.hpp"
#include "platform/base/result.hpp"
#include "sync/target.hpp"

namespace kelvaro::sync {

// One statement on a pooled connection; the number of changed rows.
template <class... Args>
[[nodiscard]] Result<std::int64_t> execute(const db::Pool& pool, std::string_view sql, Args&&... args) {
  return pool.with_connection([&](db::Connection& c) { return c.execute(sql, std::forward<Args>(args)...); });
}

// What a write is for, as its failure is logged: "[sync] could not {what} {id}: {error}".
struct WriteFor {
  std::string_view what;  // "count an attempt for note"
  std::int64_t id = 0;    // the row the write is about
};

// `execute` for a caller that goes on either way: a failure is logged at Warning with what the write was for. True
// when the statement ran.
template <class... Args>
bool write_or_log(const db::Pool& pool, const WriteFor& purpose, std::string_view sql, Args&&... args) {
  auto done = execute(pool, sql, std::forward<Args>(args)...);
  if (!done) log::warn(kTarget, "[sync] could not {} {}: {}", purpose.what, purpose.id, done.error().message);
  return done.has_value();
}

}  // namespace kelvaro::sync
