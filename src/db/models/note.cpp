#include "db/models/note.hpp"

#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::db {

Result<Note> Note::from_row(const Row& row) {
  Note n;
  n.id = row.i64("id");
  n.client_note_id = row.text("client_note_id");
  n.profile_id = row.i64("profile_id");
  n.project_id = row.text("project_id");
  n.content = row.text("content");
  n.created_at = row.text("created_at");
  n.synced = row.i64("synced");
  n.sync_attempts = row.i64("sync_attempts");
  n.remote_id = row.opt_text("remote_id");
  if (row.error()) return fail(*row.error());
  return n;
}

json::OrderedJson Note::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = id;
  out["client_note_id"] = client_note_id;
  out["profile_id"] = profile_id;
  out["project_id"] = project_id;
  out["content"] = content;
  out["created_at"] = created_at;
  out["synced"] = synced;
  out["sync_attempts"] = sync_attempts;
  out["remote_id"] = remote_id ? json::OrderedJson(*remote_id) : nullptr;
  return out;
}

Result<Note> Note::create(const Pool& pool, std::int64_t profile_id, std::string_view project_id,
                          std::string_view content, const Clock& clock) {
  const std::string client_note_id = uuid::new_v4();
  const std::string created_at = timefmt::rfc3339_z(clock.utc_now());
  return pool.with_connection([&](Connection& c) -> Result<Note> {
    auto inserted = c.execute(
        "INSERT INTO notes (client_note_id, profile_id, project_id, content, created_at, synced, sync_attempts) "
        "VALUES (?, ?, ?, ?, ?, ?, 0)",
        client_note_id, profile_id, project_id, content, created_at, NoteSync::Pending);
    if (!inserted) return fail(inserted.error());
    auto row = c.query_first("SELECT * FROM notes WHERE client_note_id = ?", Note::from_row, client_note_id);
    if (!row) return fail(row.error());
    if (!*row) return fail("note not found after it was stored");
    return std::move(**row);
  });
}

Result<std::vector<Note>> Note::list_for_profile_since(const Pool& pool, std::int64_t profile_id,
                                                       std::string_view since) {
  return pool.with_connection([&](Connection& c) {
    return c.query("SELECT * FROM notes WHERE profile_id = ? AND created_at >= ? ORDER BY created_at DESC, id DESC",
                   Note::from_row, profile_id, since);
  });
}

Result<std::uint64_t> Note::delete_unsynced_for_profile(const Pool& pool, std::int64_t profile_id) {
  auto n = pool.with_connection([&](Connection& c) {
    return c.execute("DELETE FROM notes WHERE profile_id = ? AND synced = ?", profile_id, NoteSync::Pending);
  });
  if (!n) return fail(n.error());
  return static_cast<std::uint64_t>(*n);
}

Result<std::vector<Note>> Note::list_pending_for_sync(const Pool& pool, std::int64_t profile_id,
                                                      std::int64_t attempt_ceiling) {
  return pool.with_connection([&](Connection& c) {
    return c.query(
        "SELECT * FROM notes WHERE synced = ? AND profile_id = ? AND sync_attempts < ? "
        "ORDER BY created_at ASC, id ASC",
        Note::from_row, NoteSync::Pending, profile_id, attempt_ceiling);
  });
}

}  // namespace kelvaro::db
