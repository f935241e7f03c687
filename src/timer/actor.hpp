#pragma once
// The timer actor: the only owner and writer of the work session. `TimerActor` is the step function (one tick or
// one command at a time, each run to completion, database writes included); `time_actor` (timer/actor_loop.hpp)
// drives it from the command queue and the 1 s interval. States: Stopped, Working (`running`), Idle pending
// (`idle_window_opened`) and On break (`on_break`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/activity_state.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/windows.hpp"
#include "policy/policy.hpp"
#include "timer/models.hpp"
#include "timer/seams.hpp"
#include "timer/slots.hpp"
#include "timer/time_rules.hpp"

namespace kelvaro::timer {

class WallAlarm;

// Everything the actor is given at spawn time. Cells are shared handles; the seams must outlive the actor.
struct TimerDeps {
  std::shared_ptr<SlotDb> db;
  std::shared_ptr<const Clock> clock;
  shell::EventSink* events = nullptr;
  shell::Notifier* notifier = nullptr;
  shell::Windows* windows = nullptr;
  UsageFlush* usage_flush = nullptr;
  models::ActivityState activity;
  TrackingFlag tracking;
  OnBreakFlag on_break;
  ExplicitStopFlag explicit_stop;
  CurrentSlotCell current_slot;
  CurrentProjectCell current_project;
  SharedTrackingSettings settings;
  IdleWindowCounters idle_windows;
  std::function<void()> fire_stop_done;  // StopDoneSignal: wakes the waits registered before it fires
  std::function<void()> fire_sync_wake;  // SyncWakeSignal: one stored permit
  // After each one-second tick handled while a session is counted (the activity counter counts its second then).
  // Optional.
  std::function<void()> fire_ticked;
  // After the step (a command or a tick) that started counting a session; the screenshot actor waits for it while
  // nothing records. Optional.
  std::function<void()> fire_tracking_started;
  // The local `users` id of the signed-in user; 0 when nobody is signed in or the lookup fails.
  std::function<std::int64_t()> current_profile_id;
  std::function<NetworkSnapshot()> snapshot;
  // Gives the main window back after the idle window: "idle-active" false, enabled, always-on-top from the client
  // preferences (the application layer builds it). Without it the main window is only enabled again.
  std::function<void()> reenable_main_after_idle;
  // A crash-report message at warning level (the unconfirmed idle window). Optional.
  std::function<void(std::string_view message)> report_warning;
  // The directories a discarded screenshot file may be removed from: the active profile's "screens" directory and
  // the older "screenshots" directory of the data directory. Without it no file is removed.
  std::function<std::vector<std::filesystem::path>()> screenshot_dirs;
  // What the driving loop waits on while the timer is stopped (timer/wall_alarm.hpp). Without it a stopped timer
  // ticks every second like a running one.
  std::shared_ptr<WallAlarm> wall_alarm;
};

// The private session record of the actor.
struct Session {
  // State flags.
  bool running = false;
  bool idle_window_opened = false;  // paused for idle or sleep, an answer outstanding; never with `running`
  bool idle_ui_visible = false;
  bool idle_ui_confirmed = false;
  bool on_break = false;  // never with `running` or `idle_window_opened`
  IdleWindowReason idle_reason = IdleWindowReason::Prompt;
  bool kept_notice_shown = false;

  // Session data.
  std::int64_t profile_id = 0;
  std::optional<std::string> project_id;
  std::optional<std::int64_t> slot_id;
  std::optional<UtcTime> chunk_started_at;
  std::int64_t chunk_elapsed_secs = 0;
  std::int64_t last_saved_elapsed_secs = 0;
  std::int64_t today_secs = 0;
  DayKey day_key;
  UtcTime last_tick_at{};
  // The monotonic and boot-time clocks at the previous tick: they tell a suspend from a change of the wall clock.
  MonoTime last_tick_mono{};
  BootTime last_tick_boot{};
  std::optional<UtcTime> last_activity_at;
  std::uint64_t last_activity_baseline = 0;
  std::optional<UtcTime> idle_kept_at;
  // The chunk continues a span whose earlier part is already stored (a windowed close failed halfway): it has no
  // stub, and its first stored piece is marked "CARRIED_OVER".
  bool chunk_carried_over = false;

  // Idle data (idle and sleep handling).
  std::optional<UtcTime> idle_started_at;
  std::optional<UtcTime> idle_window_opened_at;
  std::optional<UtcTime> idle_window_shown_at;
  std::uint64_t activity_seen_at_teardown = 0;
  std::uint32_t phantom_reports = 0;

  // Break data (breaks).
  std::optional<std::int64_t> break_slot_id;
  std::optional<std::string> break_project_id;
  std::optional<UtcTime> break_started_at;
  std::optional<UtcTime> break_elapsed_from;
  std::uint64_t break_secs = 0;

  // Policy cache.
  std::optional<UtcTime> policy_checked_at;
  std::int64_t cached_day_secs = 0;
  std::int64_t cached_week_secs = 0;

  // Set by a start: the driving loop restarts its interval so the next tick comes one period later.
  bool restart_interval = false;
};

// The fields of TrackingSettings the timer copies at a tick.
struct TickSettings {
  std::uint64_t idle_timeout_seconds = 300;
  bool idle_detection_enabled = true;
  IdleKeepMode keep_idle_mode = IdleKeepMode::Prompt;
  TrackingPolicy policy;
};

class TimerActor {
 public:
  // Start-up: initialises the record, reads today's seconds and the day key, logs the initial line.
  explicit TimerActor(TimerDeps deps);

  void on_tick(UtcTime now);
  // A tick that needs neither the database nor the usage flush, done here and true: a stopped session's on the same
  // local day, which only notes its time, and a counted session's plain second, which also sends its "timer-tick".
  // False, with nothing changed, when the tick has more to do (on_tick then, on the blocking pool).
  bool quiet_tick(UtcTime now);
  // While stopped, the instant before which no tick has anything to do: the next change of the local date (`now`
  // when the date already changed). None in every other state.
  std::optional<UtcTime> stopped_until(UtcTime now) const;
  void on_command(TimerCommand cmd, UtcTime now);

  const Session& session() const { return s_; }
  // True once after a start asked for the interval to be restarted.
  bool take_interval_restart();

 private:
  // What a session's tick reads from outside the record, read once: the check for a plain second and the tick it
  // lets through see the same values.
  struct TickReadings {
    DayKey day;  // of the local time zone as it is now
    TickSettings settings;
    MonoTime mono{};
    BootTime boot{};
    std::uint64_t last_input = 0;  // the listener's last-activity time
  };
  TickReadings read_tick(UtcTime now) const;

  // Ticks.
  void stopped_tick(UtcTime now);
  void session_tick(UtcTime now, const TickReadings& r);
  // True when the counted session's tick with these readings only notes its clocks and input time and sends its
  // "timer-tick": no clock change or sleep gap, no new day, no idle pause, no progress write or chunk end, no policy
  // look-up or stop.
  bool plain_second(UtcTime now, const TickReadings& r) const;
  // Returns false when the chunk does not reach back to the new day's boundary: only the day key changed and the
  // tick goes on.
  bool day_rollover(UtcTime now, const DayKey& new_key);
  // Returns false when the finalize failed and the tick must end.
  bool chunk_rollover(UtcTime now);
  // Opens the session's next chunk at `at` with its stub (the failure line names the `occasion`) and reads today's
  // total again.
  void open_chunk(UtcTime at, std::string_view occasion);
  // Returns true when the policy stopped the session (the tick ends).
  bool policy_check(UtcTime now, const TickSettings& settings);
  // The stored totals are looked up again at this tick.
  bool policy_refresh_due(UtcTime now) const;
  // What the policy says of going on at `now`, with the totals last looked up.
  std::optional<policy::StartRefusal> policy_refusal(UtcTime now, const TickSettings& settings) const;
  // The day's and the week's totals as the policy weighs them: the last looked-up ones plus the live chunk.
  std::pair<std::int64_t, std::int64_t> live_totals(UtcTime now) const;
  // Notes this tick's clocks and returns how far the wall clock was set since the previous tick (positive: forward),
  // or nothing when it ran with the machine's own time. A backward step always counts; a forward one only when the
  // machine did not sleep through it (a wake-up's gap belongs to the sleep handling).
  std::optional<std::chrono::milliseconds> observe_tick(UtcTime now);
  std::optional<std::chrono::milliseconds> observe_tick(UtcTime now, MonoTime mono, BootTime boot);
  // How far the wall clock was set between the previous tick and one at these clocks (see observe_tick).
  std::optional<std::chrono::milliseconds> clock_step(UtcTime now, MonoTime mono, BootTime boot) const;
  // The wall clock was set by `step` between `prev_tick` and `now`: the work up to the last tick is stored, and the
  // session goes on from `now`.
  void clock_changed(UtcTime now, UtcTime prev_tick, std::chrono::milliseconds step);
  void break_clock_changed(UtcTime now, UtcTime prev_tick, std::chrono::milliseconds step);
  void periodic_update(UtcTime now);

  // Commands.
  void on_start(std::string project_id, UtcTime now);
  void on_stop(UtcTime now);
  void on_resume_after_idle(std::string project_id, UtcTime now);
  void on_break_command(UtcTime now);
  void on_idle_window_ready();

  // Idle and sleep branches (timer/actor_idle.cpp).
  // A tick of a session after a gap of at least 30 s since `prev_tick`.
  void sleep_gap(UtcTime now, UtcTime prev_tick, std::int64_t gap, const TickSettings& settings);
  // Idle-pending tick without a gap.
  void idle_presentation(UtcTime now, const TickSettings& settings);
  // The member is back: shows the idle window; false when it cannot be shown yet.
  bool member_returned(UtcTime now, std::string_view keep_mode);
  // Working tick: the idle threshold check; true when the session paused.
  bool idle_check(UtcTime now, const TickSettings& settings);
  // KeepIdleTime in any state; the other answers while Idle pending.
  void on_keep_idle_time(UtcTime now);
  void resume_after_idle(std::string project_id, UtcTime now);
  void confirm_idle_window();
  // Closes the idle window, if shown, and leaves the pause waiting for the user: the next input shows it again.
  void take_down_prompt();
  // The idle part of a Stop that answers the idle window; false drops the Stop.
  bool stop_from_idle(UtcTime now);
  // Opens the idle window for the current pause; true when it is shown.
  bool present_idle_window(std::uint64_t idle_secs);
  void reenable_main();
  // Screenshot files of an idle span are removed only from these.
  std::vector<std::filesystem::path> screenshot_dirs() const;

  // Break branches (timer/actor_break.cpp).
  void start_break(UtcTime now);
  void break_tick(UtcTime now);
  // Closes the BREAK row at `now` and clears the break; false (nothing changed) when the row could not be stored.
  bool end_break_to_stopped(UtcTime now);
  // Ends the running break for a Stop; false drops the Stop.
  bool end_break_for_stop(UtcTime now);

  // Helpers.
  // Stops the running session at `pause_at` (idle or sleep) so that the idle window decides what becomes of the span.
  void pause_for_idle_window(IdleWindowReason reason, UtcTime pause_at);
  // Whole seconds of the current chunk up to `at`; 0 without a chunk.
  std::uint64_t session_secs_until(UtcTime at) const;
  // The tick of a paused session: today's total plus the chunk up to the pause.
  void emit_paused_tick(UtcTime pause_at);
  TickSettings copy_settings() const;
  // Raises or lowers the activity state's `input_wanted` after a step, as the step left the session.
  void note_input_wanted();
  void emit_tick(const TimerPayload& payload);
  TimerPayload working_payload(UtcTime now) const;
  TimerPayload stopped_payload() const;
  SlotContext slot_ctx() const;
  UtcTime utc_now() const { return deps_.clock->utc_now(); }

  TimerDeps deps_;
  Session s_;
};

}  // namespace kelvaro::timer
