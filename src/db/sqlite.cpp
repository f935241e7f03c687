#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace kelvaro::db {

namespace {

Error error_of(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error(text != nullptr ? text : sqlite3_errstr(rc), code);
}

// SQLite's page cache starts each connection with one block for its first twenty pages (some 85 KB), used or
// not; the pool keeps several connections open for a small database. With no such block a connection takes only
// the pages it reads. Set once, before SQLite initialises (after that the call is refused and changes nothing).
void configure_library() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

// ---- Row ----

int Row::index(std::string_view column) const {
  const auto& cols = stmt_->columns();
  auto it = cols.find(column);
  if (it == cols.end()) {
    note(fmt::format("no column named `{}` in the result", column));
    return -1;
  }
  return it->second;
}

void Row::note(std::string message) const {
  if (!error_) error_ = Error(std::move(message));
}

bool Row::is_null(std::string_view column) const {
  const int i = index(column);
  return i < 0 || sqlite3_column_type(stmt_->stmt_, i) == SQLITE_NULL;
}

std::optional<std::int64_t> Row::opt_i64(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return std::nullopt;
  switch (sqlite3_column_type(stmt_->stmt_, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_->stmt_, i);
    default:
      note(fmt::format("column `{}` holds no integer", column));
      return std::nullopt;
  }
}

std::int64_t Row::i64(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return 0;
  if (sqlite3_column_type(stmt_->stmt_, i) == SQLITE_NULL) {
    note(fmt::format("column `{}` is NULL where an integer is required", column));
    return 0;
  }
  auto v = opt_i64(column);
  return v.value_or(0);
}

double Row::f64(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return 0;
  const int type = sqlite3_column_type(stmt_->stmt_, i);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    note(fmt::format("column `{}` holds no number", column));
    return 0;
  }
  return sqlite3_column_double(stmt_->stmt_, i);
}

std::optional<std::string> Row::opt_text(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return std::nullopt;
  const int type = sqlite3_column_type(stmt_->stmt_, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    note(fmt::format("column `{}` holds no text", column));
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_->stmt_, i));
  const int n = sqlite3_column_bytes(stmt_->stmt_, i);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

std::string Row::text(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return {};
  if (sqlite3_column_type(stmt_->stmt_, i) == SQLITE_NULL) {
    note(fmt::format("column `{}` is NULL where a text is required", column));
    return {};
  }
  return opt_text(column).value_or(std::string());
}

std::optional<std::int64_t> Row::first_i64() const {
  if (sqlite3_column_type(stmt_->stmt_, 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_->stmt_, 0);
}

std::vector<Value> Row::values() const {
  const int n = sqlite3_column_count(stmt_->stmt_);
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_->stmt_, i)) {
      case SQLITE_INTEGER:
        out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_->stmt_, i)));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_->stmt_, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_->stmt_, i));
        out.emplace_back(text != nullptr ? std::string(text, size) : std::string());
        break;
      }
      default:
        out.emplace_back(std::monostate{});
    }
  }
  return out;
}

Blob Row::blob(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_->stmt_, i));
  const int n = sqlite3_column_bytes(stmt_->stmt_, i);
  return p != nullptr ? Blob(p, p + n) : Blob{};
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    columns_ = std::move(other.columns_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

const std::map<std::string, int, std::less<>>& Statement::columns() const {
  if (!columns_) {
    columns_.emplace();
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      if (name != nullptr) columns_->emplace(name, i);
    }
  }
  return *columns_;
}

Result<void> Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_i64(int index, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, index, v); rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_f64(int index, double v) {
  if (int rc = sqlite3_bind_double(stmt_, index, v); rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view v) {
  const int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_blob(int index, const Blob& v) {
  const int rc = sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Transaction ----

Transaction::~Transaction() {
  if (conn_ != nullptr) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail("transaction already finished");
  if (auto r = conn_->exec_script("COMMIT"); !r) return r;  // still open: the destructor rolls back
  conn_ = nullptr;
  return {};
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file) {
  configure_library();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Connection::error_from(int rc) const {
  return error_of(db_, rc);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  if (stmt == nullptr) return fail("empty SQL statement");
  return Statement(db_, stmt);
}

Result<void> Connection::exec_script(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e(message != nullptr ? message : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

Result<Transaction> Connection::begin() {
  if (auto r = exec_script("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction(this);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace kelvaro::db
