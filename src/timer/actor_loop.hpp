#pragma once
// The thin loop that drives TimerActor: one command or one tick at a time, each step run to completion on the
// runtime's blocking pool (the steps write the database and may wait up to 2 s for the usage flush). Ticks come
// from the runtime's 1 s interval, a stopped timer's from its wall-clock alarm (timer/wall_alarm.hpp); a tick
// missed while a step ran is skipped, not replayed.
#include <memory>

#include "platform/runtime/runtime.hpp"
#include "timer/actor.hpp"
#include "timer/state.hpp"

namespace kelvaro::timer {

// The usage flush over the application tracker's request/done signals, waiting at most `limit`.
class SignalUsageFlush final : public UsageFlush {
 public:
  SignalUsageFlush(rt::Executor ex, AppUsageFlushRequest request, AppUsageFlushDone done,
                   rt::Duration limit = std::chrono::seconds(2))
      : ex_(std::move(ex)), request_(std::move(request)), done_(std::move(done)), limit_(limit) {}
  // Blocks the calling thread (never a runtime thread) until the done signal or the limit.
  void request_and_wait() override;

 private:
  rt::Executor ex_;
  AppUsageFlushRequest request_;
  AppUsageFlushDone done_;
  rt::Duration limit_;
};

// The timer actor's task: builds the actor (its start-up reads today's seconds), then serves the queue and the
// interval until every sender is gone. Set-up wires it once, after start-up recovery:
//   auto queue = make_timer_command_queue();
//   TimerDeps deps{make_dedicated_slot_db(pool), clock, &events, &notifier, &windows, &flush, activity, tracking,
//                  on_break, explicit_stop, current_slot, current_project, settings, idle_windows,
//                  [stop_done] { stop_done->notify_waiters(); }, [sync_wake] { sync_wake->notify_one(); },
//                  current_profile_id, [snapshot_cell] { return snapshot_cell.get(); }};
//   deps.reenable_main_after_idle = [app] { app::reenable_main_after_idle(app); };
//   deps.report_warning = [reporter](std::string_view m) { reporter->capture_message(m, crash::Level::Warning); };
//   deps.screenshot_dirs = [data_dir, pool] { /* screens_dir(data_dir, current remote_id), data_dir/"screenshots" */ };
//   runtime.spawn(time_actor(std::move(deps), queue.receiver));
//   TimerState state{queue.sender, cells};
// where `flush` is a SignalUsageFlush over AppUsageFlushRequest/AppUsageFlushDone.
rt::Task<void> time_actor(TimerDeps deps, TimerCommandReceiver commands);

}  // namespace kelvaro::timer
