#pragma once
// The account commands of the pages: sign-in, sign-out, the signed-in user and its refresh. The blocking bodies
// (store, network, files) are called from the runtime's blocking pool; sign-out is a task, since it waits for the
// timer first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/root.hpp"
#include "app/app_handle.hpp"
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
// and passed over. The answer is the stored row, without tokens. Blocking.
[[nodiscard]] Result<db::User> cmd_login(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                                         std::string_view email, std::string_view password);

// The signed-in user for a page (tokens empty), or null. Blocking.
[[nodiscard]] Result<json::OrderedJson> cmd_get_current_user(const db::Pool& pool);

// A profile refresh asked for by a page: at most one per 60 s (a refused one counts too). Blocking.
[[nodiscard]] Result<void> cmd_refresh_user(const app::AppHandle& app, const db::Pool& pool, const api::ApiRoot& root);

inline constexpr std::chrono::milliseconds kLogoutStopLimit{3000};

// Ends the signed-in profile. Stops the timer first, waiting at most `stop_limit` for the stop to be written (the
// send to a full queue counts against the same limit), turns start at login off, signs every active profile out
// (credential files removed) and clears the active profile of the settings manifest.
// `keep_data` false (the member signs out): the profile's time slots, screenshots (rows and files) and notes that
// the server has not accepted are deleted first. True (the session expired): they stay, and upload once the same
// member signs in again.
rt::Task<Result<void>> cmd_logout(app::AppHandle app, db::Pool pool, bool keep_data,
                                  std::chrono::milliseconds stop_limit = kLogoutStopLimit);

}  // namespace kelvaro::commands
