#include "timer/slot_db.hpp"

#include <unordered_map>

#include "db/db.hpp"
#include "db/reused_statement.hpp"

namespace kelvaro::timer {
namespace {

Result<ExecOutcome> run(db::Connection& conn, db::ReusedStatement& st, const SqlParams& params) {
  auto changes = st.run(params);
  if (!changes) return fail(changes.error());
  return ExecOutcome{*changes, conn.last_insert_rowid()};
}

Result<std::vector<SqlRow>> all_rows(db::ReusedStatement& st, const SqlParams& params) {
  return st.query([](const db::Row& row) -> Result<SqlRow> { return row.values(); }, params);
}

// Prepared statements of one connection, by SQL text.
class StatementCache {
 public:
  explicit StatementCache(db::Connection& conn) : conn_(conn) {}
  db::ReusedStatement& get(std::string_view sql) {
    auto [it, fresh] = cache_.try_emplace(std::string(sql));
    // The statement keeps a view of its text: the map's key, which stays where it is.
    if (fresh) it->second = std::make_unique<db::ReusedStatement>(conn_, it->first);
    return *it->second;
  }
  db::Connection& conn() const { return conn_; }

 private:
  db::Connection& conn_;
  std::unordered_map<std::string, std::unique_ptr<db::ReusedStatement>> cache_;
};

// A transaction on a connection; `keep` holds a borrowed connection alive for it (empty for the dedicated one).
class ConnTx final : public SlotTx {
 public:
  ConnTx(db::Transaction tx, StatementCache* cache, std::unique_ptr<StatementCache> own_cache,
         std::optional<db::PooledConnection> keep)
      : keep_(std::move(keep)), own_cache_(std::move(own_cache)), cache_(cache), tx_(std::move(tx)) {}
  ~ConnTx() override { rollback(); }
  Result<ExecOutcome> exec(std::string_view sql, const SqlParams& params) override {
    return run(cache_->conn(), cache_->get(sql), params);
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
    return pool_.with_connection([&](db::Connection& c) {
      db::ReusedStatement st(c, sql);
      return run(c, st, params);
    });
  }
  Result<ExecOutcome> exec_with_retry(std::string_view sql, const SqlParams& params) override {
    return db::execute_with_retry([&] { return exec(sql, params); });
  }
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const SqlParams& params) override {
    return pool_.with_connection([&](db::Connection& c) { return db::ReusedStatement(c, sql).query_i64(params); });
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, const SqlParams& params) override {
    return pool_.with_connection([&](db::Connection& c) {
      db::ReusedStatement st(c, sql);
      return all_rows(st, params);
    });
  }
  Result<std::unique_ptr<SlotTx>> begin() override {
    auto conn = pool_.acquire();
    if (!conn) return fail(conn.error());
    auto tx = (*conn)->begin();
    if (!tx) return fail(tx.error());
    auto cache = std::make_unique<StatementCache>(**conn);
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
    return run(cache_->conn(), **st, params);
  }
  Result<ExecOutcome> exec_with_retry(std::string_view sql, const SqlParams& params) override {
    return db::execute_with_retry([&] { return exec(sql, params); });
  }
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const SqlParams& params) override {
    auto st = statement(sql);
    if (!st) return fail(st.error());
    return (*st)->query_i64(params);
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, const SqlParams& params) override {
    auto st = statement(sql);
    if (!st) return fail(st.error());
    return all_rows(**st, params);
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
    cache_ = std::make_unique<StatementCache>(**conn_);
    return {};
  }
  Result<db::ReusedStatement*> statement(std::string_view sql) {
    if (auto c = connect(); !c) return fail(c.error());
    return &cache_->get(sql);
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
