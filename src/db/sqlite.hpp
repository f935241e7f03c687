#pragma once
// A thin RAII layer over libsqlite3: connections, prepared statements with bound parameters (never text pasted into
// SQL), rows read by column name, and transactions. A Connection and its statements are used by one thread at a
// time; the pool (db/pool.hpp) hands a connection to one caller at a time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::db {

using Blob = std::vector<std::uint8_t>;
// A parameter or column value whose type is known only at run time: integer, text or NULL.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

class Statement;

// The current row of a statement. Each reader records the first failure (missing column, NULL where a value is
// required, wrong type) and returns a neutral value; mappers read every field and then check `error()`.
class Row {
 public:
  std::int64_t i64(std::string_view column) const;
  std::optional<std::int64_t> opt_i64(std::string_view column) const;
  double f64(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::optional<std::string> opt_text(std::string_view column) const;
  Blob blob(std::string_view column) const;
  bool is_null(std::string_view column) const;
  // The first column as an integer; NULL reads as nothing.
  std::optional<std::int64_t> first_i64() const;
  // Every column in order: integer and text columns as such, NULL (and any other type) as monostate.
  std::vector<Value> values() const;

  // The first failure of any reader above, or nothing.
  const std::optional<Error>& error() const { return error_; }

 private:
  friend class Statement;
  explicit Row(const Statement* stmt) : stmt_(stmt) {}
  int index(std::string_view column) const;
  void note(std::string message) const;

  const Statement* stmt_;
  mutable std::optional<Error> error_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the arguments to parameters 1..n in order. Accepts integers, enumerations (as their stored integer),
  // bool, double, text (std::string, std::string_view, const char*), Blob, Value, std::nullopt and std::optional of
  // these; a std::vector<Value> fills as many parameters as it holds.
  template <class... Args>
  [[nodiscard]] Result<void> bind(Args&&... args) {
    [[maybe_unused]] int index = 0;
    Result<void> result;
    ((result ? (result = bind_arg(index, std::forward<Args>(args))) : result), ...);
    return result;
  }

  // Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // The current row (valid until the next step or reset).
  Row row() const { return Row(this); }
  // Runs to completion and returns the number of changed rows.
  [[nodiscard]] Result<std::int64_t> run();
  void reset();

 private:
  friend class Connection;
  friend class Row;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind_i64(int index, std::int64_t v);
  [[nodiscard]] Result<void> bind_f64(int index, double v);
  [[nodiscard]] Result<void> bind_text(int index, std::string_view v);
  [[nodiscard]] Result<void> bind_blob(int index, const Blob& v);

  template <class T>
  [[nodiscard]] Result<void> bind_arg(int& index, T&& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::vector<Value>>) {
      for (const Value& v : value) {
        if (auto r = bind_one(++index, v); !r) return r;
      }
      return {};
    } else {
      return bind_one(++index, std::forward<T>(value));
    }
  }

  template <class T>
  [[nodiscard]] Result<void> bind_one(int index, T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::monostate>) {
      return bind_null(index);
    } else if constexpr (IsOptional<V>::value) {
      if (!value) return bind_null(index);
      return bind_one(index, *value);
    } else if constexpr (std::is_same_v<V, Value>) {
      return std::visit([&](const auto& v) { return bind_one(index, v); }, value);
    } else if constexpr (std::is_enum_v<V>) {
      return bind_one(index, static_cast<std::underlying_type_t<V>>(value));
    } else if constexpr (std::is_same_v<V, bool>) {
      return bind_i64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      static_assert(sizeof(V) < 8 || std::is_signed_v<V>, "bind 64-bit unsigned values as std::int64_t explicitly");
      return bind_i64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      return bind_f64(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, Blob>) {
      return bind_blob(index, value);
    } else {
      return bind_text(index, std::string_view(value));
    }
  }

  const std::map<std::string, int, std::less<>>& columns() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::optional<std::map<std::string, int, std::less<>>> columns_;
};

class Connection;

// An open transaction (BEGIN IMMEDIATE: the write lock is taken at the start, so a transaction never fails halfway
// for want of it). Rolled back when dropped without commit.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  [[nodiscard]] Result<void> commit();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

class Connection {
 public:
  // Opens (and creates when missing) the file for reading and writing. The path is given as is, never as an
  // address, so '?' and '%' in a directory name mean nothing special.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Runs SQL text that takes no parameters (one or more statements).
  [[nodiscard]] Result<void> exec_script(std::string_view sql);

  // Prepares, binds and runs one statement; returns the number of changed rows.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, Args&&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    return stmt->run();
  }

  // Every row mapped by `map` (a callable Row -> Result<T>).
  template <class Map, class... Args>
  auto query(std::string_view sql, Map&& map, Args&&... args)
      -> Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Row&>::value_type;
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    std::vector<T> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      auto item = map(stmt->row());
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
  }

  // The first row mapped by `map`, or nothing.
  template <class Map, class... Args>
  auto query_first(std::string_view sql, Map&& map, Args&&... args)
      -> Result<std::optional<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Row&>::value_type;
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<T>{};
    auto item = map(stmt->row());
    if (!item) return fail(item.error());
    return std::optional<T>(std::move(*item));
  }

  // The integer in the first column of the first row (a NULL or no row reads as nothing).
  template <class... Args>
  [[nodiscard]] Result<std::optional<std::int64_t>> query_i64(std::string_view sql, Args&&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<std::int64_t>{};
    return stmt->row().first_i64();
  }

  [[nodiscard]] Result<Transaction> begin();
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }
  // The connection's current error as an Error (text of the database, extended result code).
  Error error_from(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kelvaro::db
