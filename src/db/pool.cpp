#include "db/pool.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kelvaro::db {

namespace {

// The settings of every connection, in their order of declaration. The busy handler is installed through the C
// call first as well, so the switch to WAL itself waits for a lock instead of failing at once.
constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA wal_autocheckpoint = 1000;";

Result<std::unique_ptr<Connection>> open_configured(const std::filesystem::path& file) {
  auto conn = Connection::open(file);
  if (!conn) return conn;
  sqlite3_busy_timeout((*conn)->raw(), 5000);
  if (auto r = (*conn)->exec_script(kConnectionSettings); !r) return fail(r.error());
  return conn;
}

}  // namespace

struct PoolShared {
  struct Idle {
    std::unique_ptr<Connection> conn;
    MonoTime created;
    MonoTime idle_since;
  };

  std::filesystem::path file;
  PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;
  std::size_t open = 0;
  std::deque<std::uint64_t> waiting;  // tickets in arrival order
  std::uint64_t next_ticket = 0;

  MonoTime now() const { return options.clock->mono_now(); }

  bool expired(const Idle& c, MonoTime t) const {
    return t - c.idle_since >= options.idle_timeout || t - c.created >= options.max_lifetime;
  }

  // Closes idle connections past their idle time or age. Called with `mu` held.
  void reap(MonoTime t) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(*it, t)) {
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  void give_back(std::unique_ptr<Connection> conn, MonoTime created) {
    {
      std::lock_guard lock(mu);
      const MonoTime t = now();
      if (t - created >= options.max_lifetime) {
        conn.reset();
        --open;
      } else {
        idle.push_back(Idle{std::move(conn), created, t});
      }
      reap(t);
    }
    cv.notify_all();
  }
};

PooledConnection::~PooledConnection() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), created_);
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this == &other) return *this;
  if (conn_ && pool_) pool_->give_back(std::move(conn_), created_);
  pool_ = std::move(other.pool_);
  conn_ = std::move(other.conn_);
  created_ = other.created_;
  return *this;
}

Result<Pool> Pool::open(const std::filesystem::path& file, PoolOptions options) {
  auto shared = std::make_shared<PoolShared>();
  shared->file = file;
  shared->options = std::move(options);
  if (!shared->options.clock) shared->options.clock = SystemClock::shared();
  auto first = open_configured(file);
  if (!first) return fail(first.error());
  const MonoTime t = shared->now();
  shared->idle.push_back(PoolShared::Idle{std::move(*first), t, t});
  shared->open = 1;
  return Pool(std::move(shared));
}

Result<PooledConnection> Pool::acquire() const {
  PoolShared& s = *s_;
  std::unique_lock lock(s.mu);
  const std::uint64_t ticket = s.next_ticket++;
  s.waiting.push_back(ticket);
  const auto deadline = std::chrono::steady_clock::now() + s.options.acquire_timeout;

  // A new connection in the place counted in `open`; the place is given back when opening fails.
  auto open_fresh = [&]() -> Result<PooledConnection> {
    auto fresh = open_configured(s.file);
    if (!fresh) {
      {
        std::lock_guard relock(s.mu);
        --s.open;
      }
      s.cv.notify_all();
      return fail(fresh.error());
    }
    return PooledConnection(s_, std::move(*fresh), s.now());
  };

  for (;;) {
    if (s.waiting.front() == ticket) {
      const MonoTime t = s.now();
      s.reap(t);
      if (!s.idle.empty()) {
        PoolShared::Idle c = std::move(s.idle.back());
        s.idle.pop_back();
        s.waiting.pop_front();
        lock.unlock();
        s.cv.notify_all();
        // Tested before it is handed out; a broken connection is replaced by a fresh one.
        if (c.conn->exec_script("SELECT 1")) return PooledConnection(s_, std::move(c.conn), c.created);
        c.conn.reset();
        return open_fresh();
      }
      if (s.open < s.options.max_connections) {
        ++s.open;
        s.waiting.pop_front();
        lock.unlock();
        s.cv.notify_all();
        return open_fresh();
      }
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline) {
      std::erase(s.waiting, ticket);
      lock.unlock();
      s.cv.notify_all();
      return fail("pool timed out while waiting for an open connection");
    }
  }
}

const std::filesystem::path& Pool::file() const {
  return s_->file;
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(s_->mu);
  return s_->idle.size();
}

}  // namespace kelvaro::db
