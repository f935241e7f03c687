#pragma once
// The heartbeat actor: every 20 s it looks at whether a work session is counted and then reports the signed-in
// member's presence (on every tick while tracking, on every 15th otherwise); the reply's member list goes to every
// window as "team-presence". It never refreshes a token: the user and the stored tokens are read afresh before every
// heartbeat, so a pair the sync engine rotated is used from the next attempt on, and a 401 only waits for that.
#include <chrono>
#include <cstdint>
#include <memory>

#include "api/client.hpp"
#include "api/heartbeat.hpp"
#include "db/pool.hpp"
#include "models/activity_state.hpp"
#include "models/shared_cells.hpp"
#include "platform/base/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/events.hpp"

namespace kelvaro::heartbeat {

inline constexpr std::chrono::seconds kTickPeriod{20};
inline constexpr std::uint32_t kIdleSendTicks = 15;
inline constexpr std::chrono::seconds kRequestTimeout{10};
// After a 401 the next attempt waits at most this long for a token rotation in progress to store its pair.
inline constexpr std::chrono::seconds kRotationWait{10};

struct HeartbeatInputs {
  shell::EventSink* events = nullptr;  // outlives the actor
  db::Pool pool;
  TrackingFlag tracking;
  CurrentProjectCell current_project;
  models::ActivityState activity;
  ActiveAppCell active_app;  // empty text: no foreground application
  std::shared_ptr<const Clock> clock = SystemClock::shared();
};

// The share of active seconds, in whole percent. Loads that race with the counters (active read after a reset of
// total, or the other way round) can give more active than total seconds; the result never exceeds 100.
std::uint32_t activity_percent(std::uint32_t active_seconds, std::uint32_t total_seconds);

// The tick logic, without the timer: the loop below calls on_tick() once per tick, tests call it directly.
class HeartbeatActor {
 public:
  HeartbeatActor(HeartbeatInputs inputs, api::ApiClient client);
  // One 20 s tick. Blocking (store and network): the loop runs it on the blocking pool, one at a time.
  void on_tick();
  // The payload an attempt at this moment would send.
  api::heartbeat::HeartbeatPayload build_payload(bool tracking) const;

 private:
  void attempt(bool tracking);
  HeartbeatInputs in_;
  api::ApiClient client_;
  std::uint32_t ticks_ = kIdleSendTicks;  // so that the first tick sends
  bool refused_ = false;                  // the last attempt was refused with 401
};

// The task body set-up spawns once: builds the actor's own client (10 s per request, default header) and ticks it
// on a `period` grid whose first tick is immediate; a late tick fires once and missed ticks are not made up. A tick
// is awaited to its end before the next, so heartbeats never overlap. Never returns.
rt::Task<void> heartbeat_actor(HeartbeatInputs inputs, api::ApiRoot root, rt::Duration period = kTickPeriod);

}  // namespace kelvaro::heartbeat
