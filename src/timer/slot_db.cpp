#include "timer/slot_db.hpp"

#include <sqlite3.h>

#include <unordered_map>

#include "db/db.hpp"

namespace kelvaro::timer {
namespace {

Error sqlite_error(sqlite3* db) {
  return Error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<StmtPtr> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(sqlite_error(db));
  }
  return StmtPtr(st);
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* st, const SqlParams& params) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  int index = 0;
  for (const SqlValue& v : params) {
    ++index;
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, index, *i);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text(st, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st, index);
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(db));
  }
  return {};
}

Result<ExecOutcome> run(sqlite3* db, sqlite3_stmt* st, const SqlParams& params) {
  if (auto b = bind_all(db, st, params); !b) return fail(b.error());
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error e = sqlite_error(db);
    sqlite3_reset(st);
    return fail(std::move(e));
  }
  ExecOutcome out{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
  sqlite3_reset(st);
  return out;
}

Result<std::optional<std::int64_t>> first_i64(sqlite3* db, sqlite3_stmt* st, const SqlParams& params) {
  if (auto b = bind_all(db, st, params); !b) return fail(b.error());
  const int rc = sqlite3_step(st);
  std::optional<std::int64_t> value;
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(st, 0) != SQLITE_NULL) value = sqlite3_column_int64(st, 0);
  } else if (rc != SQLITE_DONE) {
    Error e = sqlite_error(db);
    sqlite3_reset(st);
    return fail(std::move(e));
  }
  sqlite3_reset(st);
  return value;
}

Result<std::vector<SqlRow>> all_rows(sqlite3* db, sqlite3_stmt* st, const SqlParams& params) {
  if (auto b = bind_all(db, st, params); !b) return fail(b.error());
  std::vector<SqlRow> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    SqlRow row;
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
          break;
        }
        default:
          row.emplace_back(std::monostate{});
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    Error e = sqlite_error(db);
    sqlite3_reset(st);
    return fail(std::move(e));
  }
  sqlite3_reset(st);
  return rows;
}

// Prepared statements of one connection, by SQL text.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> get(std::string_view sql) {
    if (auto it = cache_.find(std::string(sql)); it != cache_.end()) return it->second.get();
    auto st = prepare(db_, sql);
    if (!st) return fail(st.error());
    sqlite3_stmt* raw = st->get();
    cache_.emplace(std::string(sql), std::move(*st));
    return raw;
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, StmtPtr> cache_;
};

// A transaction on a connection; `keep` holds a borrowed connection alive for it (empty for the dedicated one).
class ConnTx final : public SlotTx {
 public:
  ConnTx(db::Transaction tx, StatementCache* cache, std::unique_ptr<StatementCache> own_cache,
         std::optional<db::PooledConnection> keep)
      : keep_(std::move(keep)), own_cache_(std::move(own_cache)), cache_(cache), tx_(std::move(tx)) {}
  ~ConnTx() override { rollback(); }
  Result<ExecOutcome> exec(std::string_view sql, const SqlParams& params) override {
    auto st = cache_->get(sql);
    if (!st) return fail(st.error());
    return run(cache_->db(), *st, params);
  }
  Result<void> commit() override {
    if (!tx_) return fail("transaction already ended");
    auto r = tx_->commit();
    tx_.reset();
    return r;
  }
  void rollback() override { tx_.reset(); }  // dropping an uncommitted transaction rolls it back

 private:
  std::optional<db::PooledConnection> keep_;
  std::unique_ptr<StatementCache> own_cache_;
  StatementCache* cache_;
  std::optional<db::Transaction> tx_;
};

class BorrowingSlotDb final : public SlotDb {
 public:
  explicit BorrowingSlotDb(db::Pool pool) : pool_(std::move(pool)) {}
  Result<ExecOutcome> exec(std::string_view sql, const SqlParams& params) override {
    auto conn = pool_.acquire();
    if (!conn) return fail(conn.error());
    auto st = prepare((*conn)->raw(), sql);
    if (!st) return fail(st.error());
    return run((*conn)->raw(), st->get(), params);
  }
  Result<ExecOutcome> exec_with_retry(std::string_view sql, const SqlParams& params) override {
    return db::execute_with_retry([&] { return exec(sql, params); });
  }
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const SqlParams& params) override {
    auto conn = pool_.acquire();
    if (!conn) return fail(conn.error());
    auto st = prepare((*conn)->raw(), sql);
    if (!st) return fail(st.error());
    return first_i64((*conn)->raw(), st->get(), params);
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, const SqlParams& params) override {
    auto conn = pool_.acquire();
    if (!conn) return fail(conn.error());
    auto st = prepare((*conn)->raw(), sql);
    if (!st) return fail(st.error());
    return all_rows((*conn)->raw(), st->get(), params);
  }
  Result<std::unique_ptr<SlotTx>> begin() override {
    auto conn = pool_.acquire();
    if (!conn) return fail(conn.error());
    auto tx = (*conn)->begin();
    if (!tx) return fail(tx.error());
    auto cache = std::make_unique<StatementCache>((*conn)->raw());
    StatementCache* raw = cache.get();
    return std::unique_ptr<SlotTx>(std::make_unique<ConnTx>(std::move(*tx), raw, std::move(cache), std::move(*conn)));
  }

 private:
  db::Pool pool_;
};

class DedicatedSlotDb final : public SlotDb {
 public:
  explicit DedicatedSlotDb(db::Pool pool) : pool_(std::move(pool)) {}
  ~DedicatedSlotDb() override {
    cache_.reset();  // statements go before their connection
    conn_.reset();
  }
  Result<ExecOutcome> exec(std::string_view sql, const SqlParams& params) override {
    auto st = statement(sql);
    if (!st) return fail(st.error());
    return run(cache_->db(), *st, params);
  }
  Result<ExecOutcome> exec_with_retry(std::string_view sql, const SqlParams& params) override {
    return db::execute_with_retry([&] { return exec(sql, params); });
  }
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const SqlParams& params) override {
    auto st = statement(sql);
    if (!st) return fail(st.error());
    return first_i64(cache_->db(), *st, params);
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, const SqlParams& params) override {
    auto st = statement(sql);
    if (!st) return fail(st.error());
    return all_rows(cache_->db(), *st, params);
  }
  Result<std::unique_ptr<SlotTx>> begin() override {
    if (auto c = connect(); !c) return fail(c.error());
    auto tx = (*conn_)->begin();
    if (!tx) return fail(tx.error());
    return std::unique_ptr<SlotTx>(std::make_unique<ConnTx>(std::move(*tx), cache_.get(), nullptr, std::nullopt));
  }

 private:
  Result<void> connect() {
    if (conn_) return {};
    auto conn = pool_.acquire();
    if (!conn) return fail(conn.error());
    conn_.emplace(std::move(*conn));
    cache_ = std::make_unique<StatementCache>((*conn_)->raw());
    return {};
  }
  Result<sqlite3_stmt*> statement(std::string_view sql) {
    if (auto c = connect(); !c) return fail(c.error());
    return cache_->get(sql);
  }

  db::Pool pool_;
  std::optional<db::PooledConnection> conn_;
  std::unique_ptr<StatementCache> cache_;
};

}  // namespace

std::shared_ptr<SlotDb> make_pool_slot_db(const db::Pool& pool) {
  return std::make_shared<BorrowingSlotDb>(pool);
}

std::shared_ptr<SlotDb> make_dedicated_slot_db(const db::Pool& pool) {
  return std::make_shared<DedicatedSlotDb>(pool);
}

}  // namespace kelvaro::timer
