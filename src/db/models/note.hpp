#pragma once
// Work notes (`notes`): short texts tied to a project and a creation time, uploaded on their own path.
// Synchronous, thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

// notes.synced (stored integers: never renumber)
enum class NoteSync : std::int64_t { Pending = 0, Uploaded = 1 };

struct Note {
  std::int64_t id = 0;
  std::string client_note_id;  // UUID v4 made at creation; the server recognises a repeated upload by it
  std::int64_t profile_id = 0;
  std::string project_id;
  std::string content;
  std::string created_at;  // RFC 3339 UTC, whole seconds, "Z"
  std::int64_t synced = 0;
  std::int64_t sync_attempts = 0;
  std::optional<std::string> remote_id;

  bool operator==(const Note&) const = default;

  [[nodiscard]] static Result<Note> from_row(const Row& row);
  // The form for the pages: the nine fields in order, remote_id null when absent.
  json::OrderedJson to_json() const;

  // Stores `content` as given (the command checks it) with a new client id and the clock's current time.
  [[nodiscard]] static Result<Note> create(const Pool& pool, std::int64_t profile_id, std::string_view project_id,
                                           std::string_view content, const Clock& clock = *SystemClock::shared());
  // The profile's notes created at or after `since` (text comparison), newest first (created_at, then id).
  [[nodiscard]] static Result<std::vector<Note>> list_for_profile_since(const Pool& pool, std::int64_t profile_id,
                                                                        std::string_view since);
  // Deletes the profile's notes not yet accepted by the server; returns how many.
  [[nodiscard]] static Result<std::uint64_t> delete_unsynced_for_profile(const Pool& pool, std::int64_t profile_id);
  // The profile's notes waiting for upload below the attempt ceiling, oldest first (created_at, then id).
  [[nodiscard]] static Result<std::vector<Note>> list_pending_for_sync(const Pool& pool, std::int64_t profile_id,
                                                                       std::int64_t attempt_ceiling);
};

}  // namespace kelvaro::db
