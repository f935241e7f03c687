#pragma once
// Accounts that signed in on this installation (`users`) and the signed-in "current user". The row never holds
// tokens: they live in the profile's credential file (db/models/profile_auth.hpp). All calls are synchronous and
// thread-safe; errors are the store's errors (credential-file failures carry the file operation's text).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models/profile_auth.hpp"
#include "db/pool.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

struct User {
  std::int64_t id = 0;  // local user id, the profile id
  std::string remote_id;
  std::string email;
  std::string name;
  std::optional<std::string> avatar;
  std::string role = "USER";
  std::string access_token;   // in memory only, from the credential file
  std::string refresh_token;  // in memory only
  std::string created_at;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::int64_t> token_expires_at;          // UNIX seconds, from the credential file
  std::optional<std::int64_t> refresh_token_expires_at;  // UNIX seconds, from the credential file
  std::optional<std::string> member_id;
  std::int64_t is_active = 0;
  std::optional<std::string> last_used_at;

  bool operator==(const User&) const = default;

  // Reads all sixteen columns by name.
  [[nodiscard]] static Result<User> from_row(const Row& row);

  // The form for the pages: every field in order, absent values as null, the two tokens always as empty texts.
  json::OrderedJson to_json() const;

  // The signed-in user with its tokens, or nothing when nobody is signed in: the active row with the latest
  // last_used_at (then the highest id), completed from its credential file. Tokens left in the row by an older
  // release are moved into the file on the way.
  [[nodiscard]] static Result<std::optional<User>> get_current(const Pool& pool);
  // The id of that user (get_current, so the same migration of old tokens happens); none when nobody is signed in.
  [[nodiscard]] static Result<std::optional<std::int64_t>> current_id(const Pool& pool);

  // Writes the credential file of `remote_id`, then blanks the token columns of that row. When the file cannot be
  // written the pair is kept in memory as that profile's unsaved pair and the error is returned: a rotated pair is
  // the only one the server still accepts, so get_current hands it out in place of the file's and every later
  // get_current or save tries the write again until it succeeds (or sign-in or sign-out replaces the pair).
  [[nodiscard]] static Result<void> save_auth_state(const Pool& pool, std::string_view remote_id,
                                                    const profile_auth::ProfileAuthState& state);
  // Tries the write of every pair of this pool's storage root that could not be written yet (the program's timer
  // and its exit call it). The number of pairs written when none is left waiting; else the error of the first write
  // that failed again.
  [[nodiscard]] static Result<std::size_t> save_unsaved_auth_states(const Pool& pool);
  // True while `remote_id` has a pair that could not be written yet.
  static bool has_unsaved_auth_state(const Pool& pool, std::string_view remote_id);

  // Writes email, name, avatar, role, org_id, org_name and member_id of the row with `user.id`; last_used_at only
  // when `user` has one. Tokens and is_active are not touched.
  [[nodiscard]] static Result<void> update_profile(const Pool& pool, const User& user);

  // Stores `user`'s tokens in its credential file, then makes it the only active row (inserting it, or updating the
  // row with the same remote_id, which keeps its id and created_at). Returns the stored row (tokens empty). A
  // credential file that cannot be written fails with "encountered unexpected or invalid data: " and its error, and
  // no row changes.
  [[nodiscard]] static Result<User> save_as_current(const Pool& pool, const User& user);

  // Signs every active user out: removes their credential files (failures ignored) and clears is_active.
  [[nodiscard]] static Result<void> logout_current(const Pool& pool);
};

}  // namespace kelvaro::db
