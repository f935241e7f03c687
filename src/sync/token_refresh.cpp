#include "sync/token_refresh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "db/models/profile_auth.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::sync {

namespace {

// `refresh_token` is the one in use when the failure happened: another one (a new sign-in) lifts a pause.
void count_failure(const Engine& engine, const std::string& refresh_token) {
  EngineState& st = *engine.state;
  std::lock_guard lock(st.refresh_mu);
  if (st.refresh.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++st.refresh.consecutive_failures;
  st.refresh.last_failure_at = engine.host.clock->mono_now();
  st.refresh.paused_refresh_token = refresh_token;
}

void set_state(const Engine& engine, std::uint32_t failures, const std::string* refresh_token) {
  EngineState& st = *engine.state;
  std::lock_guard lock(st.refresh_mu);
  st.refresh.consecutive_failures = failures;
  if (refresh_token != nullptr) {
    st.refresh.last_failure_at = engine.host.clock->mono_now();
    st.refresh.paused_refresh_token = *refresh_token;
  }
}

// Whether a rotated pair could be written next to the current one: a file of more than its size is written to the
// profile's folder and removed again. The refresh token is spent by the call, so it is not sent when the credential
// file could not take the new pair (a read-only folder, a full disk).
Result<void> credential_file_writable(const db::Pool& pool, const db::User& user) {
  auto path = db::profile_auth::account_path(pool.profile_root(), user.remote_id);
  if (!path) return fail(path.error());
  const std::filesystem::path dir = path->parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {};  // the store makes the folder with the first write
  const std::size_t size = db::profile_auth::encode({user.access_token, user.refresh_token, user.token_expires_at,
                                                     user.refresh_token_expires_at})
                               .size() +
                           1024;
  const std::filesystem::path probe = dir / fmt::format(".account.json.{}.probe", uuid::new_v4());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create a file in the profile's folder: {}", os_error_text(errno)), errno);
  const std::string zeros(size, '\0');
  int err = 0;
  std::size_t done = 0;
  while (done < zeros.size() && err == 0) {
    const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  ::unlink(probe.c_str());
  if (err != 0) return fail(fmt::format("cannot write the profile's folder: {}", os_error_text(err)), err);
  return {};
}

bool refresh_refused(const api::ApiError& e) {
  return e.kind() != api::ApiError::Kind::Other && (e.status() == 401 || e.status() == 403);
}

}  // namespace

std::optional<std::string> try_refresh(const Engine& engine) {
  {
    EngineState& st = *engine.state;
    std::optional<MonoTime> paused_since;
    std::string paused_token;
    {
      std::lock_guard lock(st.refresh_mu);
      if (st.refresh.consecutive_failures >= kRefreshPauseAfter && st.refresh.last_failure_at) {
        paused_since = st.refresh.last_failure_at;
        paused_token = st.refresh.paused_refresh_token;
      }
    }
    if (paused_since) {
      // A sign-in since the pause began brought another pair: the pause was about the old one.
      auto signed_in = db::User::get_current(engine.pool);
      const bool new_pair = signed_in && *signed_in && (*signed_in)->refresh_token != paused_token;
      if (!new_pair && engine.host.clock->mono_now() - *paused_since < kRefreshPause) {
        log::warn(kTarget, "[sync] too many token refresh failures, skipping for 5 minutes");
        return std::nullopt;
      }
      std::lock_guard lock(st.refresh_mu);
      st.refresh.consecutive_failures = 0;
      st.refresh.last_failure_at.reset();
      st.refresh.paused_refresh_token.clear();
    }
  }

  db::profile_auth::RotationGuard rotation = db::profile_auth::rotation_lock();
  auto current = db::User::get_current(engine.pool);
  if (!current || !*current) return std::nullopt;
  const db::User user = **current;

  if (auto writable = credential_file_writable(engine.pool, user); !writable) {
    log::error(kTarget, "[sync] the credential file cannot take a new token pair ({}) \u2014 refresh postponed",
               writable.error().message);
    count_failure(engine, user.refresh_token);
    return std::nullopt;
  }

  auto reply = engine.net->refresh_token(user.refresh_token);
  if (reply) {
    const std::int64_t now = engine.now_secs();
    const db::profile_auth::ProfileAuthState state{reply->access_token, reply->refresh_token,
                                                   api::auth::expiry_after(now, reply->expires_in),
                                                   api::auth::expiry_after(now, reply->refresh_token_expires_in)};
    if (auto saved = db::User::save_auth_state(engine.pool, user.remote_id, state); !saved) {
      // The refresh token just sent is spent: going back to it would end the session. The store keeps the new pair
      // and writes it at the next chance.
      log::error(kTarget, "[sync] failed to persist refreshed token: {} \u2014 using the new pair, the save is retried",
                 saved.error().message);
    } else {
      log::info(kTarget, "[sync] token refreshed");
    }
    set_state(engine, 0, nullptr);
    {
      std::lock_guard lock(engine.state->refresh_mu);
      if (reply->expires_in) {
        engine.state->refresh.token_lifetime_secs = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*reply->expires_in, std::numeric_limits<std::int64_t>::max()));
      }
    }
    return state.access_token;
  }

  const api::ApiError& error = reply.error();
  if (refresh_refused(error)) {
    auto again = db::User::get_current(engine.pool);
    if (again && *again && (*again)->refresh_token != user.refresh_token) {
      log::info(kTarget,
                "[sync] refresh rejected but the token pair was rotated concurrently \u2014 continuing with the new "
                "token");
      set_state(engine, 0, &user.refresh_token);
      return (*again)->access_token;
    }
    log::warn(kTarget, "[sync] refresh token rejected ({}), session expired", error.to_string());
    engine.emit("session-expired");
    set_state(engine, std::numeric_limits<std::uint32_t>::max(), &user.refresh_token);
    return std::nullopt;
  }

  const std::string text = error.to_string();
  if (engine.host.outlets.reporter)
    engine.host.outlets.reporter->capture_message(fmt::format("Token refresh failed: {}", text), crash::Level::Error);
  log::error(kTarget, "[sync] token refresh failed: {}", text);
  count_failure(engine, user.refresh_token);
  return std::nullopt;
}

std::int64_t proactive_refresh_ahead_secs(const Engine& engine) {
  std::lock_guard lock(engine.state->refresh_mu);
  const auto lifetime = engine.state->refresh.token_lifetime_secs;
  return lifetime ? std::min(kProactiveRefreshSecs, *lifetime / 2) : kProactiveRefreshSecs;
}

std::optional<std::string> refresh_token_for_retry(std::string_view failed_access_token, const Engine& engine) {
  std::lock_guard lock(*engine.refresh_lock);
  auto current = db::User::get_current(engine.pool);
  if (current && *current && (*current)->access_token != failed_access_token) {
    log::info(kTarget, "[sync] token already refreshed by another thread");
    return (*current)->access_token;
  }
  return try_refresh(engine);
}

}  // namespace kelvaro::sync
