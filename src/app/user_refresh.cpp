#include "app/user_refresh.hpp"

#include <limits>

#include "api/auth.hpp"
#include "db/models/profile_auth.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"

namespace kelvaro::app {

namespace {

constexpr std::string_view kUserRefreshLog = "kelvaro_lib::app::user_refresh";

// Rotates the pair under the rotation lock and gives the access token to use next. `refresh_token` is the one the
// caller read before its fetch was refused.
Result<std::string> rotate_tokens(const AppHandle& app, const db::Pool& pool, const api::ApiRoot& root,
                                  const db::User& profile) {
  db::profile_auth::RotationGuard guard = db::profile_auth::rotation_lock();
  if (auto again = db::User::get_current(pool); again && *again && (*again)->refresh_token != profile.refresh_token) {
    log::info(kUserRefreshLog, "[user] token already rotated by another path \u2014 reusing it");
    return (*again)->access_token;
  }
  auto reply = api::auth::refresh_token(root, profile.refresh_token);
  if (!reply) {
    // The server answered and will not renew the session: nothing on this computer can, so the member is told at
    // once instead of working on, signed in to a session the server has forgotten.
    const auto& error = reply.error();
    if (error.kind() != api::ApiError::Kind::Other && (error.status() == 401 || error.status() == 403)) {
      log::warn(kUserRefreshLog, "[user] refresh token rejected ({}), session expired", error.to_string());
      if (app.events) (void)app.events->emit_all("session-expired", nullptr);
    }
    return fail(error.to_string());
  }
  const std::int64_t now = timefmt::unix_seconds(app.clock->utc_now());
  db::profile_auth::ProfileAuthState state{reply->access_token, reply->refresh_token,
                                           api::auth::expiry_after(now, reply->expires_in),
                                           api::auth::expiry_after(now, reply->refresh_token_expires_in)};
  if (auto saved = db::User::save_auth_state(pool, profile.remote_id, state); !saved) return fail(saved.error());
  return state.access_token;
}

}  // namespace

Result<void> refresh_current_user(const AppHandle& app, const db::Pool& pool, const api::ApiRoot& root) {
  auto current = db::User::get_current(pool);
  if (!current) return fail(current.error());
  if (!*current) return {};
  const db::User& profile = **current;

  auto fetched = api::auth::fetch_user_profile(root, profile.access_token, profile.remote_id);
  if (!fetched) {
    if (fetched.error().status() != 401) return fail(fetched.error().to_string());
    log::info(kUserRefreshLog, "[user] profile refresh unauthorized \u2014 refreshing token and retrying once");
    auto token = rotate_tokens(app, pool, root, profile);
    if (!token) return fail(token.error());
    fetched = api::auth::fetch_user_profile(root, *token, profile.remote_id);
    if (!fetched) return fail(fetched.error().to_string());
  }
  const auto& remote = *fetched;

  if (remote.id != profile.remote_id) {
    log::warn(kUserRefreshLog,
              "[user] profile refresh id mismatch \u2014 requested {}, server returned {} \u2014 ignoring",
              log::escape(profile.remote_id), log::escape(remote.id));
    return {};
  }
  const std::string name = remote.display_name();
  if (name == profile.name && remote.email == profile.email && remote.avatar == profile.avatar &&
      remote.role == profile.role) {
    return {};
  }
  db::User updated = profile;
  updated.email = remote.email;
  updated.name = name;
  updated.role = remote.role;
  updated.avatar = remote.avatar;
  if (auto stored = db::User::update_profile(pool, updated); !stored) return fail(stored.error());
  log::info(kUserRefreshLog, "[user] profile refreshed \u2014 name/avatar updated");
  if (app.events) (void)app.events->emit_all("user-updated", nullptr);
  return {};
}

}  // namespace kelvaro::app
