#pragma once
// The realtime actor: while a member is signed in and an organisation is known it keeps one connection of the
// realtime socket open, and when the server announces that the organisation's tracking settings changed it fetches
// them again, stores them in the settings cache, replaces the shared settings and emits "settings-updated". It also
// notices, at every server PING, a sign-out or a rotated access token and connects again. Between attempts it waits
// fixed delays, and for connections that keep ending early an exponential back-off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/root.hpp"
#include "db/pool.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/events.hpp"
#include "realtime/protocol.hpp"
#include "settings/in_force.hpp"

namespace kelvaro::realtime {

inline constexpr std::chrono::seconds kRetryWait{30};
inline constexpr std::chrono::seconds kLongSession{30};
inline constexpr std::chrono::seconds kMaxBackoff{300};

inline constexpr std::string_view kOrgSettingsEvent = "organization.settings.updated";
inline constexpr std::string_view kMemberSettingsEvent = "organization.member.settings.updated";

// The member's effective settings in one organisation (blocking; the actor runs it on the blocking pool).
using SettingsFetch = settings::Fetch;
// The server's effective-settings call under a root.
using settings::effective_settings_fetch;

// The waits between attempts; the program's sleeps on the runtime's timers, tests record and skip them.
using Wait = std::function<rt::Task<void>(std::chrono::seconds)>;

struct RealtimeInputs {
  db::Pool pool;
  shell::EventSink* events = nullptr;  // outlives the actor
  SharedValue<TrackingSettings> settings;
  SharedValue<std::optional<std::string>> active_org;
  std::optional<SharedFlag> tracking;  // for the settings cache's audit lines
  std::string socket_url;
  SettingsFetch fetch;
  std::shared_ptr<const Clock> clock = SystemClock::shared();  // connection lengths; the cache's fetch time
  Wait wait;                                                   // empty: real sleeps
  SocketLimits limits;
};

// The socket URL of the program's API root (its own host as the fallback).
std::string socket_url_for(const api::ApiRoot& root);

// The wait after the n-th connection in a row that lasted less than 30 s: 1, 2, 4, ... 256, then 300 s.
std::chrono::seconds backoff_wait(std::uint32_t short_sessions);

// The task body set-up spawns once, after the sync actor and before the heartbeat. Never returns.
rt::Task<void> realtime_actor(RealtimeInputs inputs);

}  // namespace kelvaro::realtime
