// The actor's coroutine: one tick a second (missed ticks skipped), the scheduler's rules, captures awaited inline.
#include <chrono>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/runtime/guard.hpp"
#include "screenshot/actor.hpp"

namespace kelvaro::screenshot {

namespace {
constexpr std::string_view kActorLoopTarget = "kelvaro_lib::screenshot::actor";
}

rt::Task<bool> take_screenshot(ShotRequest request, const StoreDeps& deps) {
  std::string failure;
  try {
    co_return co_await rt::run_blocking([&request, &deps] { return take_screenshot_blocking(request, deps); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::error(kActorLoopTarget, "[screenshot] capture error monitor 0 ({}): spawn_blocking panicked: {}", request.reason,
             failure);
  co_return false;
}

rt::Task<void> screenshot_actor(ActorInputs in) {
  // Each tick falls on the timer's own, at most half a second from its grid: one wake-up of the runtime a second where
  // there were two.
  rt::Interval interval(co_await rt::asio::this_coro::executor, in.tick, rt::Interval::Wake::shared);
  ShotScheduler scheduler({in.capture, in.events, in.reporter});
  rt::StepGuard guard("screenshot");
  guard.call([&] { scheduler.start(in.settings()); });

  StoreDeps store;
  store.capture = in.capture;
  store.tracking = in.tracking;
  store.current_profile = in.current_profile;
  store.data_dir = in.data_dir;
  store.rows = in.rows;
  store.events = in.events;
  store.wake_sync = [wake = in.sync_wake] {
    if (wake) wake->notify_one();
  };
  store.clock = in.clock;

  const auto one_tick = [&]() -> rt::Task<void> {
    const bool tracking = in.tracking.load();
    const ShotSettings settings = in.settings();
    const std::optional<std::int64_t> slot = tracking ? in.current_slot.get() : std::nullopt;
    for (const ShotRequest& request : scheduler.tick(tracking, settings, slot, in.explicit_stop)) {
      const bool stored = co_await take_screenshot(request, store);
      if (stored && !request.closing) scheduler.shot_stored();
    }
  };
  bool after_rest = false;
  rt::MonoTime woke{};
  for (;;) {
    auto next = interval.tick();
    const rt::MonoTime due = co_await std::move(next);
    // The seconds slept through are passed over as missed ones are: the session's first tick is the grid's first
    // second after it started, as it was when every tick ran.
    if (std::exchange(after_rest, false) && due < woke) continue;
    auto step = guard.run(one_tick());
    co_await std::move(step);
    // A second's tick while nothing records only looks at the tracking flag: waking the runtime once a second all
    // day for that was most of what the idle program cost. The interval keeps its grid meanwhile.
    if (in.tracking_started && scheduler.resting()) {
      auto waiter = in.tracking_started->register_waiter();
      if (!in.tracking.load()) {
        auto started = waiter.wait();
        co_await std::move(started);
        woke = std::chrono::steady_clock::now();
        after_rest = true;
      }
    }
  }
}

}  // namespace kelvaro::screenshot
