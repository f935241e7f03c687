#include "sync/actor.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/base/log.hpp"
#include "platform/runtime/guard.hpp"
#include "sync/cycle.hpp"
#include "sync/maintenance.hpp"

namespace kelvaro::sync {

std::chrono::seconds back_off(std::uint32_t consecutive_failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(consecutive_failures, 9);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{30} << exponent, 300));
}

LoopTimers LoopTimers::real(SyncWakeSignal wake) {
  LoopTimers t;
  t.sleep = [](rt::Duration d) { return rt::sleep_for(d); };
  t.wait_or_wake = [wake = std::move(wake)](rt::Duration d) { return wake->wait_for(d); };
  return t;
}

namespace {

// One cycle on the blocking pool. A cycle that throws counts as failed; the loop lives on.
rt::Task<bool> run_cycle(const Engine& engine, bool& online, std::uint32_t failures) {
  try {
    auto cycle = rt::run_blocking([&engine, &online, failures] { return sync_pending(engine, online, failures); });
    co_return co_await std::move(cycle);
  } catch (const std::exception& e) {
    log::error(kTarget, "[sync] cycle ended by an exception: {}", e.what());
  } catch (...) {
    log::error(kTarget, "[sync] cycle ended by an exception");
  }
  co_return true;
}

}  // namespace

rt::Task<void> sync_loop(std::shared_ptr<const Engine> engine, OnlineStatusCache online_cache, LoopTimers timers) {
  const Engine& e = *engine;
  auto first_sleep = timers.sleep(kFirstProbeDelay);
  co_await std::move(first_sleep);

  rt::StepGuard guard("sync loop");
  auto probe = guard.run(rt::run_blocking([&e] { return e.net->is_online(*e.client); }));
  const std::optional<bool> probed = co_await std::move(probe);
  bool online = probed.value_or(false);
  online_cache.set(online);
  guard.call([&] { e.emit("connectivity-changed", online); });
  std::uint32_t failures = 0;

  for (;;) {
    auto cycle = run_cycle(e, online, failures);
    const bool failed = co_await std::move(cycle);
    online_cache.set(online);

    rt::Duration wait = kCycleWait;
    if (failed) {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      const std::chrono::seconds delay = back_off(failures);
      wait = delay;
      log::info(kTarget, "[sync] back-off {}s (consecutive_failures={})", delay.count(), failures);
      guard.call([&] { e.emit("sync-failed", failures); });
    } else {
      if (failures > 0) guard.call([&] { e.emit("sync-recovered"); });
      failures = 0;
    }

    auto waiting = timers.wait_or_wake(wait);
    if (co_await std::move(waiting)) log::debug(kTarget, "[sync] woken by stop signal \u2014 running cycle early");
  }
}

void sync_actor(rt::Runtime& runtime, SyncActorInputs in) {
  auto engine = std::make_shared<Engine>(
      std::move(in.host), in.net ? in.net : std::make_shared<RealSyncNet>(in.root), in.pool,
      std::make_shared<const api::ApiClient>(api::make_client(in.root, kSyncClientTimeout)), in.snapshot);

  runtime.spawn(sync_loop(engine, in.online, LoopTimers::real(in.wake)));
  runtime.spawn(sync_cleanup_task(engine));
}

}  // namespace kelvaro::sync
