#include "timer/actor.hpp"

#include <algorithm>

#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "policy/policy.hpp"
#include "timer/handlers.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kActorLog = "kelvaro_lib::timer::actor";
constexpr std::int64_t kSleepGapSecs = 30;
constexpr std::int64_t kProgressEverySecs = 60;
constexpr auto kPolicyRefresh = std::chrono::seconds(60);
// A wall clock that runs this much ahead of or behind the machine's own time between two ticks was set.
constexpr auto kClockStepTolerance = std::chrono::seconds(2);

std::uint64_t non_negative(std::int64_t v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v));
}

std::uint64_t unix_secs(UtcTime t) {
  return non_negative(timefmt::unix_seconds(t));
}

}  // namespace

TimerActor::TimerActor(TimerDeps deps) : deps_(std::move(deps)) {
  mark_tick(s_, *deps_.clock, utc_now());
  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
  s_.day_key = day_key(utc_now());
  log::info(kActorLog, "[timer] initialized with {} secs from today", s_.today_secs);
}

bool TimerActor::take_interval_restart() {
  return std::exchange(s_.restart_interval, false);
}

SlotContext TimerActor::slot_ctx() const {
  return SlotContext{*deps_.db, *deps_.clock, deps_.activity, deps_.snapshot};
}

TickSettings TimerActor::copy_settings() const {
  return deps_.settings.with([](const TrackingSettings& t) {
    return TickSettings{t.idle_timeout_seconds, t.idle_detection_enabled, t.keep_idle_mode, t.policy};
  });
}

void TimerActor::emit_tick(const TimerPayload& payload) {
  emit_timer_tick(*deps_.events, payload);
}

TimerPayload TimerActor::working_payload(UtcTime now) const {
  TimerPayload p;
  const std::int64_t live =
      s_.chunk_started_at ? std::max<std::int64_t>(0, whole_secs_between(*s_.chunk_started_at, now)) : 0;
  p.total_secs = non_negative(s_.today_secs) + static_cast<std::uint64_t>(live);
  p.is_running = true;
  p.project_id = s_.project_id;
  return p;
}

TimerPayload TimerActor::stopped_payload() const {
  return timer::stopped_payload(s_.today_secs);
}

// ---- ticks -------------------------------------------------------------------------------------------------------

void TimerActor::on_tick(UtcTime now) {
  if (s_.on_break) {
    break_tick(now);
  } else if (s_.running || s_.idle_window_opened) {
    session_tick(now, read_tick(now));
  } else {
    stopped_tick(now);
  }
  note_input_wanted();
}

void TimerActor::note_input_wanted() {
  // A recording session counts the input, a paused one waits for it; stopped or on a break nothing reads it.
  deps_.activity.input_wanted->set(s_.running || s_.idle_window_opened);
}

bool TimerActor::quiet_tick(UtcTime now) {
  if (s_.on_break || s_.idle_window_opened) return false;
  if (s_.running) {
    const TickReadings r = read_tick(now);
    if (!plain_second(now, r)) return false;
    session_tick(now, r);
    return true;
  }
  if (day_key(now) != s_.day_key) return false;
  mark_tick(s_, *deps_.clock, now);
  return true;
}

std::optional<UtcTime> TimerActor::stopped_until(UtcTime now) const {
  if (s_.running || s_.on_break || s_.idle_window_opened) return std::nullopt;
  if (day_key(now) != s_.day_key) return now;
  return next_local_date_change(now);
}

TimerActor::TickReadings TimerActor::read_tick(UtcTime now) const {
  TickReadings r;
  r.day = day_key(now);
  r.settings = copy_settings();
  r.mono = deps_.clock->mono_now();
  r.boot = deps_.clock->boot_now();
  r.last_input = deps_.activity.last_activity_secs->load();
  return r;
}

bool TimerActor::plain_second(UtcTime now, const TickReadings& r) const {
  if (!s_.running || clock_step(now, r.mono, r.boot)) return false;
  if (whole_secs_between(s_.last_tick_at, now) >= kSleepGapSecs || r.day != s_.day_key) return false;
  if (r.settings.idle_detection_enabled) {
    std::optional<UtcTime> last_activity = s_.last_activity_at;
    if (r.last_input > s_.last_activity_baseline && r.last_input <= unix_secs(now))
      last_activity = timefmt::from_unix_seconds(static_cast<std::int64_t>(r.last_input));
    if (last_activity && non_negative(whole_secs_between(*last_activity, now)) >= r.settings.idle_timeout_seconds)
      return false;
  }
  if (s_.chunk_started_at) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, whole_secs_between(*s_.chunk_started_at, now));
    if (elapsed >= kChunkWindowSecs || elapsed - s_.last_saved_elapsed_secs >= kProgressEverySecs) return false;
  } else if (s_.chunk_elapsed_secs >= kChunkWindowSecs) {
    return false;
  }
  if (policy::is_default(r.settings.policy)) return true;
  return !policy_refresh_due(now) && !policy_refusal(now, r.settings);
}

void TimerActor::stopped_tick(UtcTime now) {
  mark_tick(s_, *deps_.clock, now);
  const DayKey key = day_key(now);
  if (key == s_.day_key) return;
  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
  s_.day_key = key;
  audit::transition(audit::kDayRollover, audit::AuditActor::System);
  emit_tick(stopped_payload());
}

void TimerActor::session_tick(UtcTime now, const TickReadings& r) {
  const TickSettings& settings = r.settings;
  const UtcTime prev_tick = s_.last_tick_at;
  if (const auto step = observe_tick(now, r.mono, r.boot)) {
    clock_changed(now, prev_tick, *step);
    return;
  }
  const std::int64_t gap = whole_secs_between(prev_tick, now);

  if (gap >= kSleepGapSecs) {
    sleep_gap(now, prev_tick, gap, settings);
    return;
  }
  if (!s_.running) {
    idle_presentation(now, settings);
    return;
  }

  const DayKey& key = r.day;
  if (key != s_.day_key) {
    log::info(kActorLog, "[timer] day rollover: ({}, {}) → ({}, {})", s_.day_key.year, s_.day_key.ordinal, key.year,
              key.ordinal);
    if (day_rollover(now, key)) return;
  }

  const std::uint64_t last_input = r.last_input;
  // An input time later than now was stamped before the clock was set back; newer input replaces it.
  if (last_input > s_.last_activity_baseline && last_input <= unix_secs(now)) {
    s_.last_activity_baseline = last_input;
    s_.last_activity_at = timefmt::from_unix_seconds(static_cast<std::int64_t>(last_input));
  }
  if (idle_check(now, settings)) return;

  periodic_update(now);
  if (s_.chunk_elapsed_secs >= kChunkWindowSecs && !chunk_rollover(now)) return;
  if (policy_check(now, settings)) return;
  emit_tick(working_payload(now));
}

void TimerActor::periodic_update(UtcTime now) {
  if (!s_.chunk_started_at) return;
  s_.chunk_elapsed_secs = std::max<std::int64_t>(0, whole_secs_between(*s_.chunk_started_at, now));
  if (s_.chunk_elapsed_secs >= kChunkWindowSecs ||
      s_.chunk_elapsed_secs - s_.last_saved_elapsed_secs < kProgressEverySecs) {
    return;
  }
  s_.last_saved_elapsed_secs = s_.chunk_elapsed_secs;
  if (!s_.slot_id) return;
  const SlotContext ctx = slot_ctx();
  if (update_slot(ctx, *s_.slot_id, *s_.chunk_started_at, now) != UpdateOutcome::Missing) return;
  // The stub vanished under the running chunk (the cleanup removes open stubs that look empty): store it again so
  // the chunk's time is not lost.
  s_.slot_id =
      s_.project_id ? restore_open_stub(ctx, *s_.project_id, s_.profile_id, *s_.chunk_started_at, now) : std::nullopt;
  deps_.current_slot.set(s_.slot_id);
}

bool TimerActor::chunk_rollover(UtcTime now) {
  log::info(kActorLog, "[timer] chunk complete");
  audit::transition(audit::kChunkRollover, audit::AuditActor::System);
  if (!s_.chunk_started_at || !s_.project_id) return true;

  const UtcTime next_start = std::min(*s_.chunk_started_at + std::chrono::seconds(kChunkWindowSecs), now);
  const auto held = deps_.current_slot.with([](auto& v) { return std::exchange(v, std::nullopt); });
  deps_.usage_flush->request_and_wait();

  const SlotContext ctx = slot_ctx();
  bool stored;
  if (s_.chunk_carried_over) {
    stored = close_chunk_in_windows(ctx, std::nullopt, *s_.project_id, s_.profile_id, *s_.chunk_started_at, next_start,
                                    true);
  } else {
    stored = finalize_slot(ctx, s_.slot_id, *s_.project_id, s_.profile_id, *s_.chunk_started_at, next_start);
  }
  if (!stored) {
    log::error(kActorLog, "[timer] chunk rollover: finalize failed — keeping chunk, retrying next tick");
    deps_.current_slot.set(held);
    return false;
  }

  if (s_.idle_kept_at) {
    if (*s_.idle_kept_at >= next_start) {
      if (s_.slot_id) mark_carried_over(ctx, *s_.slot_id);
    } else {
      s_.idle_kept_at.reset();
    }
  }
  s_.slot_id.reset();
  s_.chunk_carried_over = false;
  deps_.activity.take_counters();

  open_chunk(next_start, "chunk rollover");
  return true;
}

void TimerActor::open_chunk(UtcTime at, std::string_view occasion) {
  if (s_.project_id) {
    s_.slot_id = save_chunk(slot_ctx(), *s_.project_id, deps_.snapshot(), s_.profile_id, at, at);
    if (s_.slot_id) {
      deps_.current_slot.set(s_.slot_id);
    } else {
      log::error(kActorLog, "[timer] stub creation failed on {} — slot will be recovered on next finalize", occasion);
    }
  }
  s_.chunk_started_at = at;
  s_.chunk_elapsed_secs = 0;
  s_.last_saved_elapsed_secs = 0;
  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
  s_.policy_checked_at.reset();
}

bool TimerActor::day_rollover(UtcTime now, const DayKey& new_key) {
  const UtcTime boundary = midnight_utc_of(now);
  if (s_.chunk_started_at && !(*s_.chunk_started_at < boundary && boundary <= now)) {
    // The local date moved without the chunk passing a local midnight (the time zone changed): closing at that
    // boundary would delete the chunk's work and count the span from the boundary to now as work. The chunk goes on;
    // only the day it is counted under changes.
    log::info(kActorLog, "[timer] day boundary {} lies outside the running chunk — keeping the chunk",
              storage_text(boundary));
    s_.day_key = new_key;
    return false;
  }
  const auto held = deps_.current_slot.with([](auto& v) { return std::exchange(v, std::nullopt); });
  deps_.usage_flush->request_and_wait();

  if (s_.chunk_started_at && s_.project_id) {
    if (!close_session_span(deps_, s_, s_.profile_id, boundary)) {
      log::error(kActorLog, "[timer] day rollover: finalize failed — keeping old-day chunk, retrying next tick");
      deps_.current_slot.set(s_.slot_id ? held : std::nullopt);
      return true;
    }
  }

  s_.day_key = new_key;
  s_.slot_id.reset();
  s_.chunk_carried_over = false;
  deps_.activity.take_counters();
  const auto boundary_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timefmt::unix_seconds(boundary)));
  s_.last_activity_baseline = std::max(deps_.activity.last_activity_secs->load(), boundary_secs);
  s_.last_activity_at = timefmt::from_unix_seconds(static_cast<std::int64_t>(s_.last_activity_baseline));

  if (s_.project_id) {
    const SlotContext ctx = slot_ctx();
    s_.slot_id = save_chunk(ctx, *s_.project_id, deps_.snapshot(), s_.profile_id, boundary, boundary);
    if (s_.slot_id) {
      deps_.current_slot.set(s_.slot_id);
    } else {
      log::error(kActorLog, "[timer] stub creation failed on day rollover — slot will be recovered on next finalize");
    }
  }
  s_.chunk_started_at = boundary;
  s_.today_secs = 0;
  s_.chunk_elapsed_secs = 0;
  s_.last_saved_elapsed_secs = 0;
  s_.policy_checked_at.reset();

  audit::transition(audit::kDayRollover, audit::AuditActor::System);
  (void)deps_.events->emit_all("day-rollover", nlohmann::ordered_json(nullptr));
  TimerPayload p;
  p.is_running = true;
  p.project_id = s_.project_id;
  emit_tick(p);
  return true;
}

std::optional<std::chrono::milliseconds> TimerActor::observe_tick(UtcTime now) {
  return observe_tick(now, deps_.clock->mono_now(), deps_.clock->boot_now());
}

std::optional<std::chrono::milliseconds> TimerActor::observe_tick(UtcTime now, MonoTime mono, BootTime boot) {
  const auto step = clock_step(now, mono, boot);
  s_.last_tick_at = now;
  s_.last_tick_mono = mono;
  s_.last_tick_boot = boot;
  return step;
}

std::optional<std::chrono::milliseconds> TimerActor::clock_step(UtcTime now, MonoTime mono, BootTime boot) const {
  using std::chrono::milliseconds;
  const auto wall = std::chrono::duration_cast<milliseconds>(now - s_.last_tick_at);
  const auto awake = std::chrono::duration_cast<milliseconds>(mono - s_.last_tick_mono);
  const auto since = std::chrono::duration_cast<milliseconds>(boot - s_.last_tick_boot);
  const milliseconds step = wall - since;
  const bool slept = since - awake >= std::chrono::seconds(kSleepGapSecs);
  if (step <= -kClockStepTolerance || (step >= kClockStepTolerance && !slept)) return step;
  return std::nullopt;
}

void TimerActor::clock_changed(UtcTime now, UtcTime prev_tick, std::chrono::milliseconds step) {
  log::warn(kActorLog,
            "[timer] wall clock set by {}s with no suspend behind it — the session goes on from the new time",
            std::chrono::duration_cast<std::chrono::seconds>(step).count());
  if (!s_.running) {
    // Idle pending: nothing of the paused span is stored yet, so it moves with the clock as a whole and keeps its
    // lengths (the work before the pause, the pause so far).
    for (auto* t : {&s_.chunk_started_at, &s_.idle_started_at, &s_.idle_window_opened_at, &s_.idle_window_shown_at,
                    &s_.idle_kept_at}) {
      if (*t) **t += step;
    }
    emit_paused_tick(s_.idle_started_at.value_or(now));
    return;
  }

  if (s_.chunk_started_at && s_.project_id) {
    const auto held = deps_.current_slot.with([](auto& v) { return std::exchange(v, std::nullopt); });
    deps_.usage_flush->request_and_wait();
    if (!close_session_span(deps_, s_, s_.profile_id, std::max(prev_tick, *s_.chunk_started_at))) {
      // What is not stored yet moves with the clock and is stored with the chunk later.
      *s_.chunk_started_at += step;
      if (s_.idle_kept_at) *s_.idle_kept_at += step;
      deps_.current_slot.set(s_.slot_id ? held : std::nullopt);
      log::error(kActorLog, "[timer] clock change: closing the chunk failed — the chunk moves with the clock");
      return;
    }
  }
  s_.slot_id.reset();
  s_.chunk_carried_over = false;
  s_.idle_kept_at.reset();
  deps_.activity.take_counters();
  s_.day_key = day_key(now);
  open_chunk(now, "clock change");
  // The idle clock starts again at the new time; input stamped before a step back counts only once newer input
  // replaces it.
  s_.last_activity_at = now;
  s_.last_activity_baseline = std::min(deps_.activity.last_activity_secs->load(), unix_secs(now));
  emit_tick(working_payload(now));
}

bool TimerActor::policy_check(UtcTime now, const TickSettings& settings) {
  if (policy::is_default(settings.policy)) return false;
  if (policy_refresh_due(now)) {
    // The session's own stub is left out of the stored totals: its time is the live chunk added below.
    const CapTotals totals =
        cap_totals(s_.profile_id, *deps_.db, local_date_of(now), settings.policy.week_starts_on, s_.slot_id);
    s_.cached_day_secs = totals.today_secs;
    s_.cached_week_secs = totals.week_secs;
    s_.policy_checked_at = now;
  }
  const auto refusal = policy_refusal(now, settings);
  if (!refusal) return false;
  const auto [day, week] = live_totals(now);

  log::info(kActorLog, "[timer] policy no longer permits tracking ({}, day={}s week={}s) — stopping at the boundary",
            policy::refusal_name(*refusal), day, week);
  audit::policy_stopped(policy::refusal_code(*refusal));
  // The application tracker writes the closing slot's usage before the slot is final and the sync loop is woken.
  deps_.usage_flush->request_and_wait();
  if (handle_stop(deps_, s_, s_.profile_id) == StopOutcome::Failed) return true;
  audit::transition(audit::kStopTracking, audit::AuditActor::System);
  deps_.current_project.set(std::nullopt);
  (void)deps_.events->emit_all("tracking-stopped-by-policy",
                               nlohmann::ordered_json(std::string(policy::refusal_code(*refusal))));
  deps_.fire_sync_wake();
  return true;
}

bool TimerActor::policy_refresh_due(UtcTime now) const {
  // A check stamped later than now was made before the clock was set back: it is as old as can be.
  return !s_.policy_checked_at || now - *s_.policy_checked_at >= kPolicyRefresh || now < *s_.policy_checked_at;
}

std::pair<std::int64_t, std::int64_t> TimerActor::live_totals(UtcTime now) const {
  const std::int64_t chunk_secs =
      s_.chunk_started_at ? std::max<std::int64_t>(0, whole_secs_between(*s_.chunk_started_at, now)) : 0;
  return {std::max<std::int64_t>(0, s_.cached_day_secs) + chunk_secs,
          std::max<std::int64_t>(0, s_.cached_week_secs) + chunk_secs};
}

std::optional<policy::StartRefusal> TimerActor::policy_refusal(UtcTime now, const TickSettings& settings) const {
  const auto [day, week] = live_totals(now);
  return policy::may_start(settings.policy, local_weekday_monday0(now), day, week);
}

// ---- commands ----------------------------------------------------------------------------------------------------

void TimerActor::on_command(TimerCommand cmd, UtcTime now) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Start>) {
          on_start(std::move(c.project_id), now);
        } else if constexpr (std::is_same_v<C, Stop>) {
          on_stop(now);
        } else if constexpr (std::is_same_v<C, KeepIdleTime>) {
          on_keep_idle_time(now);
        } else if constexpr (std::is_same_v<C, ResumeAfterIdle>) {
          on_resume_after_idle(std::move(c.project_id), now);
        } else if constexpr (std::is_same_v<C, Break>) {
          on_break_command(now);
        } else {
          on_idle_window_ready();
        }
      },
      cmd);
  note_input_wanted();
}

void TimerActor::on_start(std::string project_id, UtcTime now) {
  if (s_.idle_window_opened && !s_.idle_ui_visible) {
    // Start in one of our windows is the member back at work: the pending answer is asked now, not after input
    // that the listener may never see.
    log::info(kActorLog, "[timer] Start while an idle answer is pending (project_id={}) — asking it first",
              log::escape(project_id));
    if (!member_returned(now, display_text(copy_settings().keep_idle_mode))) {
      s_.activity_seen_at_teardown = ~deps_.activity.last_activity_secs->load();  // the next tick tries again
    }
    return;
  }
  if (s_.running || s_.on_break || s_.idle_window_opened) {
    log::warn(kActorLog, "[timer] ignoring Start (running={}, on_break={}, idle_window_opened={}, project_id={})",
              s_.running, s_.on_break, s_.idle_window_opened, log::escape(project_id));
    return;
  }
  s_.profile_id = deps_.current_profile_id();
  deps_.current_project.set(project_id);
  handle_start(deps_, s_, std::move(project_id), s_.profile_id);
  // Only a session that really started is audited as one.
  if (s_.running) audit::transition(audit::kStartTracking, audit::AuditActor::User);
}

void TimerActor::on_stop(UtcTime now) {
  const bool from_idle = !s_.running && s_.idle_window_opened;
  if (s_.on_break && !end_break_for_stop(now)) return;
  if (from_idle && s_.idle_started_at && !stop_from_idle(now)) return;

  const bool was_running = s_.running;
  // The screenshot actor takes a closing shot when it sees tracking fall after an explicit stop.
  if (was_running) deps_.explicit_stop.store(true);
  const StopOutcome outcome = handle_stop(deps_, s_, s_.profile_id);
  if (outcome == StopOutcome::Failed) {
    // Still running: no stop to report, and no closing shot for a session that goes on.
    deps_.explicit_stop.store(false);
    return;
  }
  // Written also when nothing ran: the trail shows every Stop the user gave.
  audit::transition(audit::kStopTracking, from_idle ? audit::AuditActor::Idle : audit::AuditActor::User);
  deps_.current_project.set(std::nullopt);
  deps_.usage_flush->request_and_wait();
  deps_.fire_stop_done();
  deps_.fire_sync_wake();
}

void TimerActor::on_resume_after_idle(std::string project_id, UtcTime now) {
  if (s_.running || !s_.idle_window_opened) {
    log::warn(kActorLog, "[timer] ignoring ResumeAfterIdle (running={}, idle_window_opened={}, project_id={})",
              s_.running, s_.idle_window_opened, log::escape(project_id));
    return;
  }
  resume_after_idle(std::move(project_id), now);
}

void TimerActor::on_break_command(UtcTime now) {
  if (!s_.running) return;  // a break starts only from a running session
  start_break(now);
}

void TimerActor::on_idle_window_ready() {
  if (s_.idle_window_opened && s_.idle_ui_visible) {
    confirm_idle_window();
    return;
  }
  log::warn(kActorLog, "[timer] ignoring IdleWindowReady (idle_window_opened={}, idle_ui_visible={})",
            s_.idle_window_opened, s_.idle_ui_visible);
}

}  // namespace kelvaro::timer
