#pragma once
// The sync engine's entry: the sync actor builds the engine (its own HTTP client and server seam) and starts the
// sync loop and the hourly cleanup on the runtime. The loop runs cycle after cycle with back-off and early wake-up,
// keeps the online status the pages read and tells them about connectivity and sync health.
#include <cstdint>
#include <functional>
#include <memory>

#include "api/root.hpp"
#include "models/shared_cells.hpp"
#include "network/snapshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "sync/engine.hpp"

namespace kelvaro::sync {

inline constexpr std::chrono::seconds kSyncClientTimeout{30};
inline constexpr std::chrono::seconds kCycleWait{30};
inline constexpr std::chrono::seconds kFirstProbeDelay{1};

// min(30 · 2^min(n, 9), 300) seconds after n failed cycles in a row.
std::chrono::seconds back_off(std::uint32_t consecutive_failures);

// How the loop waits. The real ones are the runtime's timers and the wake signal; tests run the loop on a test
// clock with their own.
struct LoopTimers {
  std::function<rt::Task<void>(rt::Duration)> sleep;
  // True when the wake signal ended the wait before `duration` passed.
  std::function<rt::Task<bool>(rt::Duration)> wait_or_wake;
  static LoopTimers real(SyncWakeSignal wake);
};

// Runs until the process ends.
rt::Task<void> sync_loop(std::shared_ptr<const Engine> engine, OnlineStatusCache online, LoopTimers timers);

// What the sync actor is started with.
struct SyncActorInputs {
  EngineHost host;
  db::Pool pool;
  OnlineStatusCache online;
  SyncWakeSignal wake;
  network::NetworkSnapshotCell snapshot;
  api::ApiRoot root;
  SyncNetHandle net;  // null: the real seam over the API client
};

// Builds the engine and spawns the loop and the hourly cleanup on `runtime`; returns at once.
void sync_actor(rt::Runtime& runtime, SyncActorInputs in);

}  // namespace kelvaro::sync
