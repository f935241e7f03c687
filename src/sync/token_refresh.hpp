#pragma once
// Keeps the signed-in member's access token fresh: rotates the pair through the refresh call and stores it, pauses
// after repeated failures, and tells the pages with "session-expired" when the refresh token is refused. Rotations
// are serialised with the profile-refresh command through the process-wide rotation lock.
//
// Blocking: call from the blocking pool. Lock order: the engine's SyncRefreshLock (taken by the caller of
// try_refresh, by refresh_token_for_retry itself), then the rotation lock; the refresh state is held only briefly.
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine.hpp"

namespace kelvaro::sync {

inline constexpr std::uint32_t kRefreshPauseAfter = 5;      // failures in a row
inline constexpr std::chrono::seconds kRefreshPause{300};   // from the last failure, on the monotonic clock
inline constexpr std::int64_t kProactiveRefreshSecs = 299;  // a token this close to its expiry is refreshed first

// The access token to use from now on, or none (paused, nobody signed in, refused, failed). When the rotated pair
// cannot be stored it is still used: the store keeps it in memory and writes it later (db::User::save_auth_state),
// because the refresh token that was sent is spent.
std::optional<std::string> try_refresh(const Engine& engine);

// How close to its expiry the cycle refreshes the access token: 299 s, but at most half the lifetime of the tokens
// the server hands out, so that a short-lived token is not rotated on every cycle.
std::int64_t proactive_refresh_ahead_secs(const Engine& engine);

// After a 401: the token that a concurrent refresh already stored when there is one, else try_refresh. Takes the
// engine's SyncRefreshLock itself.
std::optional<std::string> refresh_token_for_retry(std::string_view failed_access_token, const Engine& engine);

}  // namespace kelvaro::sync
