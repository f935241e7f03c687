#pragma once
// The connection pool of "kelvaro.db": the one way the program reaches its database. A cheap, copyable handle
// (copies share the pool); it lives until the process exits. Every call is synchronous and thread-safe: callers on
// runtime threads call it directly, one connection serves one caller at a time.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "db/sqlite.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

struct PoolOptions {
  std::size_t max_connections = 10;                      // minimum is 0: nothing is kept open for its own sake
  std::chrono::milliseconds acquire_timeout{30'000};     // a caller waits at most this long for a connection
  std::chrono::milliseconds idle_timeout{600'000};       // an idle connection is closed after this
  std::chrono::milliseconds max_lifetime{1'800'000};     // an older connection is closed and replaced
  std::shared_ptr<Clock> clock = SystemClock::shared();  // monotonic time of the rules above
};

class Pool;
struct PoolShared;

// A connection lent by the pool; it goes back when this is dropped or assigned over.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<PoolShared> pool, std::unique_ptr<Connection> conn, MonoTime created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  std::shared_ptr<PoolShared> pool_;
  std::unique_ptr<Connection> conn_;
  MonoTime created_;
};

class Pool {
 public:
  // Opens the pool over `file` and its first connection at once, so an unusable file is reported here. Every
  // connection carries journal_mode WAL, synchronous NORMAL, busy_timeout 5000, foreign_keys ON and
  // wal_autocheckpoint 1000.
  [[nodiscard]] static Result<Pool> open(const std::filesystem::path& file, PoolOptions options = {});

  // Lends a connection: an idle one (tested first), or a new one while fewer than the maximum are open; otherwise
  // waits, in arrival order, at most the acquire timeout ("pool timed out while waiting for an open connection").
  [[nodiscard]] Result<PooledConnection> acquire() const;

  // Runs f(Connection&) on a lent connection and returns its result (which must be a Result).
  template <class F>
  auto with_connection(F&& f) const -> std::invoke_result_t<F, Connection&> {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    return f(**conn);
  }

  const std::filesystem::path& file() const;

  // Where the profiles' credential files live (the data directory), or none before set-up attached it. A copy of
  // the pool with another root shares the connections; set-up attaches the root once, right after opening.
  const std::optional<std::filesystem::path>& profile_root() const { return profile_root_; }
  Pool with_profile_root(std::optional<std::filesystem::path> root) const {
    Pool p(s_);
    p.profile_root_ = std::move(root);
    return p;
  }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

  explicit Pool(std::shared_ptr<PoolShared> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<PoolShared> s_;
  std::optional<std::filesystem::path> profile_root_;
};

}  // namespace kelvaro::db
