#pragma once
// The account commands of the pages: sign-in, sign-out, the signed-in user and its refresh. The blocking bodies
// (store, network, files) run on the runtime's blocking pool; sign-out is a task, since it waits for the timer first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "db/models/user.hpp"
#include "db/pool.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::commands {

// The signed-in user with its tokens, or "not logged in".
[[nodiscard]] Result<db::User> require_current_user(const db::Pool& pool);

// Signs the member in and makes the account the one active profile: credential file, users row, active profile of
// the settings manifest, the projects of every organisation, start at login, and the primary organisation's
// settings in force. Only the sign-in itself and the profile store can fail the command; every later step is logged
// and passed over. The result is the stored row, without tokens. Blocking.
[[nodiscard]] Result<db::User> log_in(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                                      std::string_view email, std::string_view password);
// The page's body over log_in: {email, password} → the stored row as the page reads it.
[[nodiscard]] Answer cmd_login(const Context& ctx, const std::pair<std::string, std::string>& email_and_password);

// The signed-in user for a page (tokens empty), or null. Blocking.
[[nodiscard]] Answer cmd_get_current_user(const Context& ctx, const NoArgs&);

// A profile refresh asked for by a page: at most one per 60 s (a refused one counts too). Blocking.
[[nodiscard]] Answer cmd_refresh_user(const Context& ctx, const NoArgs&);

inline constexpr std::chrono::milliseconds kLogoutStopLimit{3000};

// Ends the signed-in profile. Stops the timer first, waiting at most `stop_limit` for the stop to be written (the
// send to a full queue counts against the same limit), turns start at login off, signs every active profile out
// (credential files removed) and clears the active profile of the settings manifest.
// `keep_data` false (the member signs out): the profile's time slots, screenshots (rows and files) and notes that
// the server has not accepted are deleted first. True (the session expired): they stay, and upload once the same
// member signs in again.
rt::Task<Result<void>> log_out(app::AppHandle app, db::Pool pool, bool keep_data,
                               std::chrono::milliseconds stop_limit = kLogoutStopLimit);
// The page's body over log_out, with the usual limit; kNoDatabaseText before the store is open.
rt::Task<Answer> cmd_logout(Context ctx, bool keep_data);

// What a sign-out of the profile deletes (log_out with `keep_data` false): the open rows of a running session or
// break, the finished time slots the server has not accepted, the screenshots that have not reached it (with a
// picture; a discarded one has none), the idle periods of those slots and the notes waiting for upload.
struct SignOutLosses {
  std::int64_t open_slots = 0;
  std::int64_t slots = 0;
  std::int64_t screenshots = 0;
  std::int64_t idle_periods = 0;
  std::int64_t notes = 0;
};
[[nodiscard]] Result<SignOutLosses> sign_out_losses(const db::Pool& pool, std::int64_t profile_id);
// The page's body over sign_out_losses for the signed-in profile: {open_slots, slots, screenshots, idle_periods,
// notes}. Blocking.
[[nodiscard]] Answer cmd_get_sign_out_summary(const Context& ctx, const NoArgs&);

}  // namespace kelvaro::commands
