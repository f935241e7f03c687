#pragma once
// The member's projects per local user (`projects`), as the server last listed them. Synchronous, thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

struct Project {
  std::int64_t id = 0;
  std::optional<std::int64_t> user_id;
  std::string remote_id;
  std::string name;
  std::int64_t is_active = 1;
  std::string created_at;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;

  bool operator==(const Project&) const = default;

  [[nodiscard]] static Result<Project> from_row(const Row& row);
  // The form for the pages: the eight fields in order, absent values as null.
  json::OrderedJson to_json() const;

  // The user's active projects by organisation name, then project name (byte order; no organisation first).
  [[nodiscard]] static Result<std::vector<Project>> get_active(const Pool& pool, std::int64_t user_id);
  // Inserts or updates every record for `user_id` (the records' own user_id is ignored) in one transaction: an
  // existing (user_id, remote_id) keeps its id and created_at and takes name, is_active, org_id and org_name.
  // Either the whole list is stored or nothing.
  [[nodiscard]] static Result<void> save_many(const Pool& pool, std::int64_t user_id,
                                              const std::vector<Project>& projects);
  // Marks the user's projects of one organisation inactive (rows without an organisation are never matched).
  [[nodiscard]] static Result<void> deactivate_for_org(const Pool& pool, std::int64_t user_id, std::string_view org_id);
  // The user's projects of one organisation become exactly `projects`: every row of that organisation is marked
  // inactive and the records are stored as save_many does, in one transaction, so a reader never sees the
  // organisation without active projects and a failure leaves the rows as they were.
  [[nodiscard]] static Result<void> replace_for_org(const Pool& pool, std::int64_t user_id, std::string_view org_id,
                                                    const std::vector<Project>& projects);
};

}  // namespace kelvaro::db
