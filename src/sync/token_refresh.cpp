#include "sync/token_refresh.hpp"

#include <limits>

#include "db/models/profile_auth.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::sync {

namespace {

std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto secs = *seconds > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*seconds);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now, secs, &sum)) return kMax;
  return sum;
}

void count_failure(const Engine& engine) {
  EngineState& st = *engine.state;
  std::lock_guard lock(st.refresh_mu);
  if (st.refresh.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++st.refresh.consecutive_failures;
  st.refresh.last_failure_at = engine.app.clock->mono_now();
}

void set_state(const Engine& engine, std::uint32_t failures, bool stamp) {
  EngineState& st = *engine.state;
  std::lock_guard lock(st.refresh_mu);
  st.refresh.consecutive_failures = failures;
  if (stamp) st.refresh.last_failure_at = engine.app.clock->mono_now();
}

bool refresh_refused(const api::sync::ApiError& e) {
  return e.kind() != api::sync::ApiError::Kind::Other && (e.status() == 401 || e.status() == 403);
}

}  // namespace

std::optional<std::string> try_refresh(const Engine& engine) {
  {
    EngineState& st = *engine.state;
    std::unique_lock lock(st.refresh_mu);
    if (st.refresh.consecutive_failures >= kRefreshPauseAfter && st.refresh.last_failure_at) {
      if (engine.app.clock->mono_now() - *st.refresh.last_failure_at < kRefreshPause) {
        lock.unlock();
        log::warn(kTarget, "[sync] too many token refresh failures, skipping for 5 minutes");
        return std::nullopt;
      }
      st.refresh = {};
    }
  }

  db::profile_auth::RotationGuard rotation = db::profile_auth::rotation_lock();
  auto current = db::User::get_current(engine.pool);
  if (!current || !*current) return std::nullopt;
  const db::User user = **current;

  auto reply = engine.net->refresh_token(user.refresh_token);
  if (reply) {
    const std::int64_t now = engine.now_secs();
    const db::profile_auth::ProfileAuthState state{reply->access_token, reply->refresh_token,
                                                   expiry_after(now, reply->expires_in),
                                                   expiry_after(now, reply->refresh_token_expires_in)};
    if (auto saved = db::User::save_auth_state(engine.pool, user.remote_id, state); !saved) {
      // The refresh token just sent is spent: going back to it would end the session. The store keeps the new pair
      // and writes it at the next chance.
      log::error(kTarget, "[sync] failed to persist refreshed token: {} \u2014 using the new pair, the save is retried",
                 saved.error().message);
    } else {
      log::info(kTarget, "[sync] token refreshed");
    }
    set_state(engine, 0, false);
    return state.access_token;
  }

  const api::sync::ApiError& error = reply.error();
  if (refresh_refused(error)) {
    auto again = db::User::get_current(engine.pool);
    if (again && *again && (*again)->refresh_token != user.refresh_token) {
      log::info(kTarget,
                "[sync] refresh rejected but the token pair was rotated concurrently \u2014 continuing with the new "
                "token");
      set_state(engine, 0, true);
      return (*again)->access_token;
    }
    log::warn(kTarget, "[sync] refresh token rejected ({}), session expired", error.to_string());
    engine.emit("session-expired");
    set_state(engine, std::numeric_limits<std::uint32_t>::max(), true);
    return std::nullopt;
  }

  const std::string text = error.to_string();
  if (engine.app.reporter)
    engine.app.reporter->capture_message(fmt::format("Token refresh failed: {}", text), crash::Level::Error);
  log::error(kTarget, "[sync] token refresh failed: {}", text);
  count_failure(engine);
  return std::nullopt;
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
