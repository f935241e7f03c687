#include "db/models/project.hpp"

namespace kelvaro::db {

Result<Project> Project::from_row(const Row& row) {
  Project p;
  p.id = row.i64("id");
  p.user_id = row.opt_i64("user_id");
  p.remote_id = row.text("remote_id");
  p.name = row.text("name");
  p.is_active = row.i64("is_active");
  p.created_at = row.text("created_at");
  p.org_id = row.opt_text("org_id");
  p.org_name = row.opt_text("org_name");
  if (row.error()) return fail(*row.error());
  return p;
}

json::OrderedJson Project::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = id;
  out["user_id"] = user_id ? json::OrderedJson(*user_id) : nullptr;
  out["remote_id"] = remote_id;
  out["name"] = name;
  out["is_active"] = is_active;
  out["created_at"] = created_at;
  out["org_id"] = org_id ? json::OrderedJson(*org_id) : nullptr;
  out["org_name"] = org_name ? json::OrderedJson(*org_name) : nullptr;
  return out;
}

Result<std::vector<Project>> Project::get_active(const Pool& pool, std::int64_t user_id) {
  return pool.with_connection([&](Connection& c) {
    return c.query("SELECT * FROM projects WHERE user_id = ? AND is_active = 1 ORDER BY org_name ASC, name ASC, id ASC",
                   Project::from_row, user_id);
  });
}

namespace {

// The upsert of save_many, inside the caller's transaction.
Result<void> upsert_all(Connection& c, std::int64_t user_id, const std::vector<Project>& projects) {
  auto stmt = c.prepare(
      "INSERT INTO projects (user_id, remote_id, name, is_active, created_at, org_id, org_name) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, remote_id) DO UPDATE SET name = excluded.name, is_active = excluded.is_active, "
      "org_id = excluded.org_id, org_name = excluded.org_name");
  if (!stmt) return fail(stmt.error());
  for (const Project& p : projects) {
    stmt->reset();
    if (auto b = stmt->bind(user_id, p.remote_id, p.name, p.is_active, p.created_at, p.org_id, p.org_name); !b)
      return b;
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  return {};
}

}  // namespace

Result<void> Project::save_many(const Pool& pool, std::int64_t user_id, const std::vector<Project>& projects) {
  return pool.with_connection([&](Connection& c) -> Result<void> {
    auto tx = c.begin();
    if (!tx) return fail(tx.error());
    if (auto r = upsert_all(c, user_id, projects); !r) return r;
    return tx->commit();
  });
}

Result<void> Project::replace_for_org(const Pool& pool, std::int64_t user_id, std::string_view org_id,
                                      const std::vector<Project>& projects) {
  return pool.with_connection([&](Connection& c) -> Result<void> {
    auto tx = c.begin();
    if (!tx) return fail(tx.error());
    if (auto r = c.execute("UPDATE projects SET is_active = 0 WHERE user_id = ? AND org_id = ?", user_id, org_id); !r)
      return fail(r.error());
    if (auto r = upsert_all(c, user_id, projects); !r) return r;
    return tx->commit();
  });
}

Result<void> Project::deactivate_for_org(const Pool& pool, std::int64_t user_id, std::string_view org_id) {
  auto done = pool.with_connection([&](Connection& c) {
    return c.execute("UPDATE projects SET is_active = 0 WHERE user_id = ? AND org_id = ?", user_id, org_id);
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace kelvaro::db
