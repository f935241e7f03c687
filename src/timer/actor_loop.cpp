#include "timer/actor_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime/guard.hpp"
#include "timer/wall_alarm.hpp"

namespace kelvaro::timer {

void SignalUsageFlush::request_and_wait() {
  auto waiter = done_->register_waiter();
  request_->notify_one();
  auto wait = [](rt::WaitSignal::Waiter w, rt::Duration limit) -> rt::Task<bool> {
    auto op = w.wait_for(limit);
    co_return co_await std::move(op);
  };
  (void)boost::asio::co_spawn(ex_, wait(std::move(waiter), limit_), boost::asio::use_future).get();
}

namespace {

// What the ticker may do itself while the actor waits at its doorbell. Both coroutines run on the actor's strand, so
// the flags need no lock, and while `parked` is set no step is running on the blocking pool.
struct ParkedActor {
  std::shared_ptr<TimerActor> actor;
  std::shared_ptr<const Clock> clock;
  std::function<void()> ticked;
  TrackingFlag tracking;
  rt::StepGuard quiet_guard{"timer's quiet tick"};
  bool parked = false;
  // While the timer is stopped the ticker waits here instead of on its interval: the alarm rings it, and so does
  // the actor after a command, which may have started a session.
  std::shared_ptr<WallAlarm> alarm;
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  bool waiting = false;
};

// A stopped timer's next tick has nothing to do before this instant; none when the ticker keeps its pace.
std::optional<UtcTime> quiet_until(ParkedActor& idle, const detail::QueueCore& core, UtcTime now) {
  if (!idle.alarm || !idle.parked || core.tick_due.load()) return std::nullopt;
  std::optional<UtcTime> until;
  idle.quiet_guard.call([&] { until = idle.actor->stopped_until(now); });
  if (until && *until <= now) return std::nullopt;
  return until;
}

// A start asks for its next tick one period after it: the ticker then takes a new grid from now, whose first tick
// is immediate. True when it did.
rt::Task<bool> restarted(detail::QueueCore& core, std::unique_ptr<rt::Interval>& interval, const rt::Executor& ex) {
  if (!core.restart_interval.exchange(false)) co_return false;
  interval = std::make_unique<rt::Interval>(ex, std::chrono::seconds(1));
  auto first = interval->tick();
  co_await std::move(first);
  co_return true;
}

// Rings the doorbell once a second; drops the tick when the previous one has not been taken yet. A tick that needs
// neither the database nor the usage flush (a stopped session's on the same day, a counted session's plain second)
// is taken here while the actor waits: ringing, and the hop to the blocking pool and back, would wake two more
// threads every second for nothing. A stopped timer is not ticked at all until its alarm rings.
rt::Task<void> ticker(std::shared_ptr<detail::QueueCore> core, std::shared_ptr<std::atomic<bool>> done,
                      std::shared_ptr<ParkedActor> idle) {
  const auto ex = co_await rt::asio::this_coro::executor;
  auto interval = std::make_unique<rt::Interval>(ex, std::chrono::seconds(1));
  while (!done->load()) {
    if (const auto until = quiet_until(*idle, *core, idle->clock->utc_now())) {
      auto rang = std::make_shared<std::atomic<bool>>(false);
      idle->alarm->arm(*until, [wake = idle->wake, rang] {
        rang->store(true);
        wake->notify_one();
      });
      // The clock set or the zone changed between the look and the arming: the alarm did not see it, this does.
      if (!quiet_until(*idle, *core, idle->clock->utc_now())) {
        idle->alarm->disarm();
      } else {
        idle->waiting = true;
        auto woken = idle->wake->wait();
        co_await std::move(woken);
        idle->waiting = false;
        idle->alarm->disarm();
        if (done->load()) break;
        if (!rang->load()) {  // a command
          auto restart = restarted(*core, interval, ex);
          co_await std::move(restart);
          continue;
        }
      }
    } else {
      auto next = interval->tick();
      co_await std::move(next);
      if (done->load()) break;
      auto restart = restarted(*core, interval, ex);
      if (co_await std::move(restart)) continue;
    }
    if (idle->parked && !core->tick_due.load()) {
      bool quiet = false;
      idle->quiet_guard.call([&] { quiet = idle->actor->quiet_tick(idle->clock->utc_now()); });
      if (quiet) {
        if (idle->ticked && idle->tracking.load()) idle->ticked();
        continue;
      }
    }
    core->tick_due.store(true);
    core->doorbell.notify_one();
  }
}

}  // namespace

rt::Task<void> time_actor(TimerDeps deps, TimerCommandReceiver commands) {
  const std::shared_ptr<detail::QueueCore> core_ptr = commands.shared_core();
  detail::QueueCore& core = *core_ptr;
  auto clock = deps.clock;
  const auto ticked = deps.fire_ticked;
  const auto started = deps.fire_tracking_started;
  const TrackingFlag tracking = deps.tracking;
  const std::shared_ptr<WallAlarm> alarm = deps.wall_alarm;
  auto build = rt::run_blocking([&deps] { return std::make_shared<TimerActor>(std::move(deps)); });
  const std::shared_ptr<TimerActor> actor = co_await std::move(build);

  auto done = std::make_shared<std::atomic<bool>>(false);
  auto idle = std::make_shared<ParkedActor>();
  idle->actor = actor;
  idle->clock = clock;
  idle->ticked = ticked;
  idle->tracking = tracking;
  idle->alarm = alarm;
  const auto ex = co_await rt::asio::this_coro::executor;
  rt::asio::co_spawn(ex, ticker(core_ptr, done, idle), rt::asio::detached);

  rt::StepGuard guard("timer");
  bool prefer_tick = false;
  for (;;) {
    std::optional<TimerCommand> cmd;
    bool tick = false;
    if (prefer_tick && core.tick_due.exchange(false)) {
      tick = true;
    } else if ((cmd = core.channel.try_receive())) {
    } else if (core.tick_due.exchange(false)) {
      tick = true;
    } else if (core.channel.is_closed()) {
      break;  // every sender is gone
    } else {
      auto ring = core.doorbell.wait();
      idle->parked = true;
      co_await std::move(ring);
      idle->parked = false;
      continue;
    }
    prefer_tick = !prefer_tick;
    const bool was_tracking = tracking.load();
    if (tick) {
      // A tick is handled here unless it has work for the blocking pool; a worker woken every second for nothing
      // is what kept the program awake. The activity counter hears of counted seconds only.
      bool quiet = false;
      idle->quiet_guard.call([&] { quiet = actor->quiet_tick(clock->utc_now()); });
      if (!quiet) {
        auto step = guard.run(rt::run_blocking([&] { actor->on_tick(clock->utc_now()); }));
        co_await std::move(step);
      }
      if (ticked && tracking.load()) ticked();
    } else {
      auto step = guard.run(rt::run_blocking([&] { actor->on_command(std::move(*cmd), clock->utc_now()); }));
      co_await std::move(step);
    }
    if (actor->take_interval_restart()) core.restart_interval.store(true);
    if (started && !was_tracking && tracking.load()) started();
    if (!tick && idle->waiting) idle->wake->notify_one();
  }
  done->store(true);
  if (idle->waiting) idle->wake->notify_one();
}

}  // namespace kelvaro::timer
