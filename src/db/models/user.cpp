#include "db/models/user.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::db {

namespace {

json::OrderedJson opt(const std::optional<std::string>& v) {
  return v ? json::OrderedJson(*v) : nullptr;
}
json::OrderedJson opt(const std::optional<std::int64_t>& v) {
  return v ? json::OrderedJson(*v) : nullptr;
}

// Token pairs whose credential file could not be written, by storage root and profile. The mutex also orders every
// write of a pair, so a retry of an older pair never lands after a newer one.
struct UnsavedPairs {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, profile_auth::ProfileAuthState, std::less<>> pairs;
};
UnsavedPairs& unsaved() {
  static auto* u = new UnsavedPairs();
  return *u;
}
std::pair<std::string, std::string> unsaved_key(const Pool& pool, std::string_view remote_id) {
  return {pool.profile_root() ? pool.profile_root()->string() : std::string(), std::string(remote_id)};
}

// The file first, then the row's token columns. A pair whose file cannot be written is kept in `u`; a written one
// leaves it. Under u.mu.
Result<void> save_locked(UnsavedPairs& u, const Pool& pool, std::string_view remote_id,
                         const profile_auth::ProfileAuthState& state) {
  auto key = unsaved_key(pool, remote_id);
  if (auto written = profile_auth::save_for_remote_id(pool.profile_root(), remote_id, state); !written) {
    u.pairs.insert_or_assign(std::move(key), state);
    return written;
  }
  u.pairs.erase(key);
  auto blanked = pool.with_connection([&](Connection& c) {
    return c.execute(
        "UPDATE users SET access_token = '', refresh_token = '', token_expires_at = NULL, "
        "refresh_token_expires_at = NULL WHERE remote_id = ?",
        remote_id);
  });
  if (!blanked) return fail(blanked.error());
  return {};
}

void overlay(User& user, const profile_auth::ProfileAuthState& state) {
  user.access_token = state.access_token;
  user.refresh_token = state.refresh_token;
  user.token_expires_at = state.token_expires_at;
  user.refresh_token_expires_at = state.refresh_token_expires_at;
}

}  // namespace

Result<User> User::from_row(const Row& row) {
  User u;
  u.id = row.i64("id");
  u.remote_id = row.text("remote_id");
  u.email = row.text("email");
  u.name = row.text("name");
  u.avatar = row.opt_text("avatar");
  u.role = row.text("role");
  u.access_token = row.text("access_token");
  u.refresh_token = row.text("refresh_token");
  crash::add_secret(u.access_token);
  crash::add_secret(u.refresh_token);
  u.created_at = row.text("created_at");
  u.org_id = row.opt_text("org_id");
  u.org_name = row.opt_text("org_name");
  u.token_expires_at = row.opt_i64("token_expires_at");
  u.refresh_token_expires_at = row.opt_i64("refresh_token_expires_at");
  u.member_id = row.opt_text("member_id");
  u.is_active = row.i64("is_active");
  u.last_used_at = row.opt_text("last_used_at");
  if (row.error()) return fail(*row.error());
  return u;
}

json::OrderedJson User::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = id;
  out["remote_id"] = remote_id;
  out["email"] = email;
  out["name"] = name;
  out["avatar"] = opt(avatar);
  out["role"] = role;
  out["access_token"] = "";
  out["refresh_token"] = "";
  out["created_at"] = created_at;
  out["org_id"] = opt(org_id);
  out["org_name"] = opt(org_name);
  out["token_expires_at"] = opt(token_expires_at);
  out["refresh_token_expires_at"] = opt(refresh_token_expires_at);
  out["member_id"] = opt(member_id);
  out["is_active"] = is_active;
  out["last_used_at"] = opt(last_used_at);
  return out;
}

Result<std::optional<User>> User::get_current(const Pool& pool) {
  auto row = pool.with_connection([](Connection& c) {
    return c.query_first("SELECT * FROM users WHERE is_active = 1 ORDER BY last_used_at DESC, id DESC LIMIT 1",
                         User::from_row);
  });
  if (!row) return fail(row.error());
  if (!*row) return std::optional<User>{};
  User user = std::move(**row);

  // A pair that could not be written is the one that counts; try the write again on the way.
  {
    UnsavedPairs& u = unsaved();
    std::lock_guard lock(u.mu);
    const auto key = unsaved_key(pool, user.remote_id);
    if (auto it = u.pairs.find(key); it != u.pairs.end()) {
      const profile_auth::ProfileAuthState pending = it->second;
      (void)save_locked(u, pool, user.remote_id, pending);
      if (u.pairs.contains(key)) {
        if (pending.access_token.empty()) return std::optional<User>{};
        overlay(user, pending);
        return std::optional<User>(std::move(user));
      }
    }
  }

  auto file = profile_auth::load_for_remote_id(pool.profile_root(), user.remote_id);
  if (!file) return fail(file.error());
  if (*file) {
    const profile_auth::ProfileAuthState& state = **file;
    if (state.access_token.empty()) return std::optional<User>{};
    overlay(user, state);
    return std::optional<User>(std::move(user));
  }

  // No file: a row written by an older release may still hold the tokens; move them into the file.
  if (user.access_token.empty() && user.refresh_token.empty()) return std::optional<User>{};
  const profile_auth::ProfileAuthState state{user.access_token, user.refresh_token, user.token_expires_at,
                                             user.refresh_token_expires_at};
  if (auto saved = save_auth_state(pool, user.remote_id, state); !saved) return fail(saved.error());
  if (user.access_token.empty()) return std::optional<User>{};
  return std::optional<User>(std::move(user));
}

Result<std::optional<std::int64_t>> User::current_id(const Pool& pool) {
  auto user = get_current(pool);
  if (!user) return fail(user.error());
  if (!*user) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>((*user)->id);
}

Result<void> User::save_auth_state(const Pool& pool, std::string_view remote_id,
                                   const profile_auth::ProfileAuthState& state) {
  UnsavedPairs& u = unsaved();
  std::lock_guard lock(u.mu);
  return save_locked(u, pool, remote_id, state);
}

Result<std::size_t> User::save_unsaved_auth_states(const Pool& pool) {
  UnsavedPairs& u = unsaved();
  std::lock_guard lock(u.mu);
  const std::string root = pool.profile_root() ? pool.profile_root()->string() : std::string();
  std::vector<std::pair<std::string, profile_auth::ProfileAuthState>> waiting;
  for (const auto& [key, state] : u.pairs) {
    if (key.first == root) waiting.emplace_back(key.second, state);
  }
  std::optional<Error> first_failure;
  std::size_t written = 0;
  for (const auto& [remote_id, state] : waiting) {
    if (auto saved = save_locked(u, pool, remote_id, state); saved)
      ++written;
    else if (!first_failure)
      first_failure = saved.error();
  }
  if (first_failure) return fail(*first_failure);
  return written;
}

bool User::has_unsaved_auth_state(const Pool& pool, std::string_view remote_id) {
  UnsavedPairs& u = unsaved();
  std::lock_guard lock(u.mu);
  return u.pairs.contains(unsaved_key(pool, remote_id));
}

Result<void> User::update_profile(const Pool& pool, const User& user) {
  auto done = pool.with_connection([&](Connection& c) {
    return c.execute(
        "UPDATE users SET email = ?, name = ?, avatar = ?, role = ?, org_id = ?, org_name = ?, member_id = ?, "
        "last_used_at = COALESCE(?, last_used_at) WHERE id = ?",
        user.email, user.name, user.avatar, user.role, user.org_id, user.org_name, user.member_id, user.last_used_at,
        user.id);
  });
  if (!done) return fail(done.error());
  return {};
}

Result<User> User::save_as_current(const Pool& pool, const User& user) {
  const profile_auth::ProfileAuthState state{user.access_token, user.refresh_token, user.token_expires_at,
                                             user.refresh_token_expires_at};
  {
    // A new sign-in replaces whatever pair was waiting to be written.
    UnsavedPairs& u = unsaved();
    std::lock_guard lock(u.mu);
    if (auto written = profile_auth::save_for_remote_id(pool.profile_root(), user.remote_id, state); !written)
      return fail("encountered unexpected or invalid data: " + written.error().message, written.error().code);
    u.pairs.erase(unsaved_key(pool, user.remote_id));
  }

  return pool.with_connection([&](Connection& c) -> Result<User> {
    auto tx = c.begin();
    if (!tx) return fail(tx.error());
    if (auto r = c.execute("UPDATE users SET is_active = 0"); !r) return fail(r.error());
    auto stored = c.execute(
        "INSERT INTO users (remote_id, email, name, avatar, role, access_token, refresh_token, created_at, org_id, "
        "org_name, token_expires_at, refresh_token_expires_at, member_id, is_active, last_used_at) "
        "VALUES (?, ?, ?, ?, ?, '', '', ?, ?, ?, NULL, NULL, ?, 1, ?) "
        "ON CONFLICT (remote_id) DO UPDATE SET email = excluded.email, name = excluded.name, "
        "avatar = excluded.avatar, role = excluded.role, org_id = excluded.org_id, org_name = excluded.org_name, "
        "member_id = excluded.member_id, is_active = excluded.is_active, last_used_at = excluded.last_used_at, "
        "access_token = '', refresh_token = '', token_expires_at = NULL, refresh_token_expires_at = NULL",
        user.remote_id, user.email, user.name, user.avatar, user.role, user.created_at, user.org_id, user.org_name,
        user.member_id, user.last_used_at.value_or(user.created_at));
    if (!stored) return fail(stored.error());
    auto row = c.query_first("SELECT * FROM users WHERE remote_id = ? LIMIT 1", User::from_row, user.remote_id);
    if (!row) return fail(row.error());
    if (!*row) return fail("signed-in user row not found after it was stored");
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return std::move(**row);
  });
}

Result<void> User::logout_current(const Pool& pool) {
  auto ids = pool.with_connection([](Connection& c) {
    return c.query("SELECT remote_id FROM users WHERE is_active = 1",
                   [](const Row& r) -> Result<std::string> { return r.text("remote_id"); });
  });
  if (!ids) return fail(ids.error());
  for (const std::string& id : *ids) {
    {
      UnsavedPairs& u = unsaved();
      std::lock_guard lock(u.mu);
      u.pairs.erase(unsaved_key(pool, id));
    }
    // Sign-out goes on either way; a file that stays has had its tokens wiped (the error says whether that worked).
    if (auto removed = profile_auth::remove_for_remote_id(pool.profile_root(), id); !removed) {
      log::error("kelvaro_lib::db", "[logout] credential file not removed: {}", removed.error().message);
    }
  }
  auto done = pool.with_connection([](Connection& c) {
    return c.execute(
        "UPDATE users SET is_active = 0, access_token = '', refresh_token = '', token_expires_at = NULL, "
        "refresh_token_expires_at = NULL WHERE is_active = 1");
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace kelvaro::db
