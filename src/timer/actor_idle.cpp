// Idle and sleep handling of the timer actor: pausing at the idle threshold or a sleep gap, presenting the idle
// window when the user is back and carrying out its answers (keep, resume, stop).
#include <algorithm>

#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "timer/actor.hpp"
#include "timer/handlers.hpp"
#include "timer/idle_window.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kActorIdleLog = "kelvaro_lib::timer::actor";
constexpr std::int64_t kOvernightGapSecs = 3601;
constexpr std::int64_t kKeepLimitSecs = 3600;
constexpr std::int64_t kConfirmSecs = 15;
constexpr std::uint32_t kMaxPhantomReports = 3;

IdleWindowReason reason_for(IdleKeepMode mode) {
  switch (mode) {
    case IdleKeepMode::Always:
      return IdleWindowReason::AutoKept;
    case IdleKeepMode::Never:
      return IdleWindowReason::AutoDiscarded;
    case IdleKeepMode::Prompt:
      break;
  }
  return IdleWindowReason::Prompt;
}

// Time of these pauses can never be kept as work.
bool discard_only(IdleWindowReason reason) {
  return reason == IdleWindowReason::AutoDiscarded || reason == IdleWindowReason::SleepPaused;
}

std::uint64_t secs_since(const std::optional<UtcTime>& from, UtcTime now) {
  if (!from) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole_secs_between(*from, now)));
}

std::uint64_t idle_non_negative(std::int64_t v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v));
}

}  // namespace

void TimerActor::reenable_main() {
  if (deps_.reenable_main_after_idle) {
    deps_.reenable_main_after_idle();
  } else if (deps_.windows->exists("main")) {
    (void)deps_.windows->set_enabled("main", true);
  }
}

std::vector<std::filesystem::path> TimerActor::screenshot_dirs() const {
  if (!deps_.screenshot_dirs) return {};
  return deps_.screenshot_dirs();
}

bool TimerActor::present_idle_window(std::uint64_t idle_secs) {
  const bool deferred =
      open_idle_window(*deps_.windows, *deps_.events, *deps_.notifier, deps_.idle_windows, idle_secs, s_.idle_reason);
  return !deferred;
}

// ---- pausing -----------------------------------------------------------------------------------------------------

bool TimerActor::idle_check(UtcTime now, const TickSettings& settings) {
  if (!settings.idle_detection_enabled || !s_.last_activity_at) return false;
  const std::uint64_t idle_secs = secs_since(s_.last_activity_at, now);
  if (idle_secs < settings.idle_timeout_seconds) {
    s_.kept_notice_shown = false;
    return false;
  }
  const std::uint32_t active = deps_.activity.active_seconds->load();
  const std::string_view mode_code = wire_text(settings.keep_idle_mode);

  if (settings.keep_idle_mode == IdleKeepMode::Always && active > 0) {
    // The organisation keeps idle time of a slot with work in it; the idle clock restarts here, so a continued
    // absence gives the notice again one threshold later.
    s_.last_activity_at = now;
    s_.last_activity_baseline = deps_.activity.last_activity_secs->load();
    if (!s_.kept_notice_shown) {
      log::info(kActorIdleLog, "[timer] idle: {}s — mode=ALWAYS, keeping time", idle_secs);
      audit::idle_detected(settings.idle_timeout_seconds, idle_secs, mode_code, active);
      try_notify(*deps_.notifier, "Your organization keeps idle time as work");
      s_.kept_notice_shown = true;
    }
    return false;
  }

  log::info(kActorIdleLog, "[timer] idle: {}s — mode={} active_seconds={}, pausing", idle_secs,
            display_text(settings.keep_idle_mode), active);
  audit::idle_detected(settings.idle_timeout_seconds, idle_secs, mode_code, active);
  const UtcTime pause_at = *s_.last_activity_at;  // the last input, not the moment of detection
  pause_for_idle_window(reason_for(settings.keep_idle_mode), pause_at);
  discard_idle_screenshots(*deps_.db, s_.profile_id, pause_at, screenshot_dirs());
  emit_paused_tick(pause_at);
  return true;
}

void TimerActor::pause_for_idle_window(IdleWindowReason reason, UtcTime pause_at) {
  s_.running = false;
  s_.idle_window_opened = true;
  s_.idle_reason = reason;
  deps_.tracking.store(false);
  deps_.activity.fast_poll->store(false);
  deps_.current_slot.set(std::nullopt);
  s_.idle_started_at = pause_at;
  s_.idle_ui_visible = false;
  s_.idle_ui_confirmed = false;
  s_.activity_seen_at_teardown = deps_.activity.last_activity_secs->load();
  s_.last_activity_at.reset();
  s_.last_activity_baseline = 0;
}

std::uint64_t TimerActor::session_secs_until(UtcTime at) const {
  return s_.chunk_started_at ? idle_non_negative(whole_secs_between(*s_.chunk_started_at, at)) : 0;
}

void TimerActor::emit_paused_tick(UtcTime pause_at) {
  TimerPayload p;
  p.total_secs = idle_non_negative(s_.today_secs) + session_secs_until(pause_at);
  emit_tick(p);
}

void TimerActor::sleep_gap(UtcTime now, UtcTime prev_tick, std::int64_t gap, const TickSettings& settings) {
  const bool is_overnight = gap >= kOvernightGapSecs;
  if (!settings.idle_detection_enabled) {
    log::warn(kActorIdleLog,
              "[timer] sleep gap ({}s, is_overnight={}) — pausing timer despite idle_detection=false (sleep is never "
              "WORK)",
              gap, is_overnight);
  }
  const std::string_view mode_name = display_text(settings.keep_idle_mode);

  if (s_.running) {
    const std::uint32_t active = deps_.activity.active_seconds->load();
    log::warn(kActorIdleLog,
              "[timer] sleep gap detected: real_elapsed={}s is_overnight={} keep_idle_mode={} active_seconds={}", gap,
              is_overnight, mode_name, active);
    audit::sleep_detected(gap);
    const UtcTime pause_at = s_.last_activity_at.value_or(prev_tick);
    const std::uint64_t session_secs_at_pause = session_secs_until(pause_at);
    log::warn(kActorIdleLog,
              "[timer] short sleep ({}s) — pausing at pre-sleep boundary keep_idle_mode={} active_seconds={} "
              "session_secs_at_pause={}",
              gap, mode_name, active, session_secs_at_pause);

    deps_.activity.skip_next_tick->store(true);  // the counted second that spans the wake-up is thrown away
    pause_for_idle_window(IdleWindowReason::SleepPaused, pause_at);
    emit_paused_tick(pause_at);
    return;
  }

  // Idle pending: the span now holds sleep, so it can no longer be kept as work, whether or not the window is up.
  const std::uint64_t idle_secs = s_.idle_started_at ? secs_since(s_.idle_started_at, now) : idle_non_negative(gap);
  s_.idle_reason = IdleWindowReason::SleepPaused;
  if (s_.idle_ui_visible) {
    log::info(kActorIdleLog, "[timer] sleep/wake with idle window open: updating idle_secs={}", idle_secs);
    (void)emit_idle_update(*deps_.events, IdlePayload{idle_secs, s_.idle_reason});
    return;
  }
  log::warn(kActorIdleLog, "[timer] sleep/wake with idle pending: showing idle window keep_idle_mode={} idle_secs={}",
            mode_name, idle_secs);
  if (present_idle_window(idle_secs)) {
    s_.idle_ui_visible = true;
    s_.idle_ui_confirmed = false;
    s_.idle_window_shown_at = now;
  } else {
    log::warn(kActorIdleLog, "[timer] idle window deferred on sleep/wake — re-presenting on next user activity");
  }
}

// ---- the idle window ---------------------------------------------------------------------------------------------

void TimerActor::idle_presentation(UtcTime now, const TickSettings& settings) {
  const std::uint64_t idle_secs = secs_since(s_.idle_started_at, now);
  const std::uint64_t last_input = deps_.activity.last_activity_secs->load();

  if (!s_.idle_ui_visible) {
    // Nobody is back yet. Any newer input changes the stamp, also when the wall clock was set back since the pause.
    if (last_input == s_.activity_seen_at_teardown) return;
    member_returned(now, display_text(settings.keep_idle_mode));
    return;
  }

  if (!s_.idle_ui_confirmed && s_.idle_window_shown_at &&
      whole_secs_between(*s_.idle_window_shown_at, now) >= kConfirmSecs) {
    log::error(kActorIdleLog,
               "[timer] idle window not confirmed within {}s — tearing down phantom; will re-present on user "
               "activity",
               kConfirmSecs);
    if (s_.phantom_reports < kMaxPhantomReports) {
      ++s_.phantom_reports;
      if (deps_.report_warning) {
        deps_.report_warning(fmt::format(
            "Idle window never confirmed within {}s (mode={}) — torn down, will re-present on user activity",
            kConfirmSecs, display_name(s_.idle_reason)));
      }
    }
    take_down_prompt();
    return;
  }

  (void)emit_idle_update(*deps_.events, IdlePayload{idle_secs, s_.idle_reason});
}

bool TimerActor::member_returned(UtcTime now, std::string_view keep_mode) {
  const std::uint64_t idle_secs = secs_since(s_.idle_started_at, now);
  log::info(kActorIdleLog, "[timer] user returned — opening idle window keep_idle_mode={} reason={} idle_secs={}",
            keep_mode, display_name(s_.idle_reason), idle_secs);
  if (present_idle_window(idle_secs)) {
    s_.idle_ui_visible = true;
    s_.idle_ui_confirmed = false;
    s_.idle_window_shown_at = now;
    s_.idle_window_opened_at = now;
    audit::transition(audit::kIdleWake, audit::AuditActor::Idle);
    return true;
  }
  log::warn(kActorIdleLog, "[timer] idle window deferred — retrying on next tick");
  return false;
}

void TimerActor::take_down_prompt() {
  if (s_.idle_ui_visible) {
    close_idle_window_for_timer(*deps_.events, *deps_.windows, deps_.idle_windows);
    reenable_main();
  }
  s_.idle_ui_visible = false;
  s_.idle_ui_confirmed = false;
  s_.idle_window_shown_at.reset();
  s_.activity_seen_at_teardown = deps_.activity.last_activity_secs->load();
}

void TimerActor::confirm_idle_window() {
  if (s_.idle_ui_confirmed) {
    log::debug(kActorIdleLog, "[timer] idle window ready (repeat)");
  } else {
    log::info(kActorIdleLog, "[timer] idle window confirmed ready");
  }
  s_.idle_ui_confirmed = true;
}

// ---- answers -----------------------------------------------------------------------------------------------------

void TimerActor::on_keep_idle_time(UtcTime now) {
  if (!s_.running && s_.idle_window_opened && s_.idle_started_at &&
      whole_secs_between(*s_.idle_started_at, now) > kKeepLimitSecs) {
    log::warn(kActorIdleLog,
              "[timer] rejecting KeepIdleTime — abandoned session (idle {}s > {}s recovery window): idle that long can "
              "never become WORK; degrading to Stop",
              whole_secs_between(*s_.idle_started_at, now), kKeepLimitSecs);
    try_notify(*deps_.notifier,
               "You were away for over an hour — that time cannot be kept as work, so the timer was stopped.");
    on_stop(now);
    return;
  }
  if (discard_only(s_.idle_reason)) {
    log::warn(kActorIdleLog,
              "[timer] rejecting KeepIdleTime — idle reason {} is discard-only (idle/sleep must never become WORK)",
              display_name(s_.idle_reason));
    if (!s_.running && s_.idle_window_opened) take_down_prompt();
    return;
  }
  if (s_.running || !s_.idle_window_opened) return;

  reenable_main();
  if (s_.slot_id) deps_.current_slot.set(s_.slot_id);
  s_.running = true;
  s_.idle_window_opened = false;
  s_.idle_ui_visible = false;
  deps_.tracking.store(true);
  deps_.activity.fast_poll->store(true);
  s_.last_activity_at = now;
  s_.last_activity_baseline = deps_.activity.last_activity_secs->load();
  audit::idle_answer(audit::IdleDecision::Keep, secs_since(s_.idle_started_at, now),
                     secs_since(s_.idle_window_opened_at, now));
  audit::transition(audit::kStartTracking, audit::AuditActor::Idle);
  s_.idle_window_opened_at.reset();
  s_.idle_started_at.reset();
  s_.idle_kept_at = now;
  try_notify(*deps_.notifier, "Idle time has been kept as work time");
  emit_tick(working_payload(now));
}

void TimerActor::resume_after_idle(std::string project_id, UtcTime now) {
  if (s_.idle_started_at) {
    if (s_.chunk_started_at && s_.project_id) {
      const std::int64_t pre_idle_secs = storage_duration_secs(*s_.chunk_started_at, *s_.idle_started_at);
      const auto closed_slot = s_.slot_id;
      if (!close_session_span(deps_, s_, s_.profile_id, *s_.idle_started_at)) {
        log::error(
            kActorIdleLog,
            "[timer] ResumeAfterIdle: pre-idle WORK finalize failed — not starting new WORK; keeping idle state");
        return;
      }
      s_.slot_id.reset();
      s_.chunk_started_at.reset();
      s_.chunk_carried_over = false;
      if (persist_idle_period(*deps_.db, closed_slot, s_.profile_id, pre_idle_secs, *s_.idle_started_at, now)) {
        deps_.fire_sync_wake();
      }
    } else {
      s_.slot_id.reset();
      s_.chunk_started_at.reset();
    }
  }

  clear_session_data(deps_, s_);
  audit::idle_answer(audit::IdleDecision::Discard, secs_since(s_.idle_started_at, now),
                     secs_since(s_.idle_window_opened_at, now));
  s_.idle_window_opened_at.reset();
  deps_.current_project.set(project_id);
  handle_start(deps_, s_, std::move(project_id), s_.profile_id);
  if (s_.running) {
    audit::transition(audit::kStartTracking, audit::AuditActor::Idle);
    return;
  }
  // The new session could not be stored: the span is already recorded, so nothing is left pending; the timer is
  // stopped (the start handler reported it) rather than waiting on an answer that has nothing left to act on.
  s_.idle_window_opened = false;
  s_.idle_ui_visible = false;
  s_.idle_started_at.reset();
}

bool TimerActor::stop_from_idle(UtcTime now) {
  if (s_.chunk_started_at && s_.project_id) {
    const std::int64_t pre_idle_secs = storage_duration_secs(*s_.chunk_started_at, *s_.idle_started_at);
    const auto closed_slot = s_.slot_id;
    if (!close_session_span(deps_, s_, s_.profile_id, *s_.idle_started_at)) {
      log::error(kActorIdleLog,
                 "[timer] Stop from idle: pre-idle WORK finalize failed — keeping session for retry, not recording "
                 "idle");
      return false;
    }
    s_.slot_id.reset();
    s_.chunk_started_at.reset();
    s_.chunk_carried_over = false;
    (void)persist_idle_period(*deps_.db, closed_slot, s_.profile_id, pre_idle_secs, *s_.idle_started_at, now);
  } else {
    s_.slot_id.reset();
    s_.chunk_started_at.reset();
  }
  audit::idle_answer(audit::IdleDecision::Stop, secs_since(s_.idle_started_at, now),
                     secs_since(s_.idle_window_opened_at, now));
  s_.idle_window_opened_at.reset();
  clear_session_data(deps_, s_);
  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
  // A Stop from elsewhere (the tray) while the prompt is up must not leave the prompt open and the main window
  // disabled.
  if (s_.idle_ui_visible) {
    close_idle_window_for_timer(*deps_.events, *deps_.windows, deps_.idle_windows);
    reenable_main();
  }
  return true;
}

}  // namespace kelvaro::timer
