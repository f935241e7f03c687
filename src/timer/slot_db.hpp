#pragma once
// The timer's narrow door to the database: bound statements, the busy retry and transactions on one connection.
// make_pool_slot_db and make_dedicated_slot_db serve it from the shared connection pool; tests wrap it to inject
// failures. Used on the timer actor's task, and by the reminder scheduler and the page commands for their reads.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace kelvaro::timer {

using SqlValue = db::Value;
using SqlParams = std::vector<SqlValue>;
// One result row; integer and text columns as such, NULL (and any other type) as monostate.
using SqlRow = std::vector<SqlValue>;

struct ExecOutcome {
  std::int64_t changes = 0;     // rows changed by the statement
  std::int64_t last_rowid = 0;  // row id of an insert
};

class SlotTx {
 public:
  virtual ~SlotTx() = default;
  [[nodiscard]] virtual Result<ExecOutcome> exec(std::string_view sql, const SqlParams& params) = 0;
  [[nodiscard]] virtual Result<void> commit() = 0;
  // Rolls back unless committed; also done by the destructor.
  virtual void rollback() = 0;
};

class SlotDb {
 public:
  virtual ~SlotDb() = default;
  // One statement on a pooled connection (the connection's busy timeout applies).
  [[nodiscard]] virtual Result<ExecOutcome> exec(std::string_view sql, const SqlParams& params) = 0;
  // The same with the timer's busy retry: a "database is locked"/busy failure is retried after 100 ms and then after
  // 200 ms; any other error returns at once.
  [[nodiscard]] virtual Result<ExecOutcome> exec_with_retry(std::string_view sql, const SqlParams& params) = 0;
  // First column of the first row; none for no row or NULL.
  [[nodiscard]] virtual Result<std::optional<std::int64_t>> query_i64(std::string_view sql,
                                                                      const SqlParams& params) = 0;
  // Every row of a query.
  [[nodiscard]] virtual Result<std::vector<SqlRow>> query(std::string_view sql, const SqlParams& params) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<SlotTx>> begin() = 0;
};

// The real door over the shared pool: every call borrows a connection for its statement or transaction.
std::shared_ptr<SlotDb> make_pool_slot_db(const db::Pool& pool);
// The timer actor's own door: keeps one pooled connection and its prepared statements for the actor's life (the
// actor writes every tick it records; preparing and borrowing each time would cost more than the write). One
// caller at a time.
std::shared_ptr<SlotDb> make_dedicated_slot_db(const db::Pool& pool);

}  // namespace kelvaro::timer
