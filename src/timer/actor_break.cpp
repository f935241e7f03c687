// Breaks in the timer actor: the Break command, the break tick (sleep gaps, the break clock, the split at local
// midnight, the automatic end) and ending a break. The BREAK rows are written by save_break_stub and
// finalize_break_slot (timer/slots.hpp).
#include <algorithm>

#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "timer/actor.hpp"
#include "timer/handlers.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kActorBreakLog = "kelvaro_lib::timer::actor";
constexpr std::int64_t kExcludedGapSecs = 3600;
constexpr std::int64_t kReportedGapSecs = 30;

std::uint64_t break_non_negative(std::int64_t v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v));
}

}  // namespace

void TimerActor::start_break(UtcTime now) {
  const UtcTime requested_at = now;
  const std::optional<std::string> project = s_.project_id;
  const auto held = deps_.current_slot.with([](auto& v) { return std::exchange(v, std::nullopt); });

  if (s_.chunk_started_at && s_.project_id) {
    if (!close_session_span(deps_, s_, s_.profile_id, requested_at)) {
      deps_.current_slot.set(s_.slot_id ? held : std::nullopt);
      log::error(kActorBreakLog, "[timer] Break: WORK finalize failed — staying in WORK, not entering break");
      return;
    }
  }

  // Leave the work session.
  s_.running = false;
  s_.idle_window_opened = false;
  s_.idle_ui_visible = false;
  s_.idle_started_at.reset();
  deps_.tracking.store(false);
  deps_.activity.fast_poll->store(false);
  close_idle_window_for_timer(*deps_.events, *deps_.windows, deps_.idle_windows);
  reenable_main();
  s_.chunk_started_at.reset();
  s_.slot_id.reset();
  s_.chunk_carried_over = false;
  clear_session_data(deps_, s_);

  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
  s_.day_key = day_key(now);

  std::optional<std::int64_t> stub;
  if (project) stub = save_break_stub(slot_ctx(), *project, s_.profile_id, requested_at);
  if (!stub) {
    log::error(kActorBreakLog,
               "[timer] Break: BREAK stub insert failed — not entering break (WORK already finalized); reporting "
               "stopped");
    deps_.usage_flush->request_and_wait();
    deps_.fire_sync_wake();
    emit_tick(stopped_payload());
    return;
  }

  s_.break_slot_id = stub;
  s_.on_break = true;
  deps_.on_break.store(true);
  s_.break_started_at = requested_at;
  s_.break_elapsed_from = requested_at;
  s_.break_secs = 0;
  s_.break_project_id = project;
  audit::transition(audit::kStopTracking, audit::AuditActor::Break);
  audit::transition(audit::kBreakStart, audit::AuditActor::User);
  deps_.usage_flush->request_and_wait();
  deps_.usage_flush->request_and_wait();
  deps_.fire_sync_wake();

  TimerPayload p;
  p.total_secs = break_non_negative(s_.today_secs);
  p.project_id = s_.break_project_id;
  p.on_break = true;
  p.break_secs = deps_.settings.with([](const TrackingSettings& t) { return t.break_duration_secs; });
  emit_tick(p);
}

void TimerActor::break_clock_changed(UtcTime now, UtcTime prev_tick, std::chrono::milliseconds step) {
  log::warn(kActorBreakLog, "[timer] wall clock set by {}s during the break — the break goes on from the new time",
            std::chrono::duration_cast<std::chrono::seconds>(step).count());
  // The break clock counts the time really spent on the break.
  if (s_.break_elapsed_from) *s_.break_elapsed_from += step;
  if (s_.break_started_at && s_.break_project_id) {
    const SlotContext ctx = slot_ctx();
    if (finalize_break_slot(ctx, s_.break_slot_id, *s_.break_project_id, s_.profile_id, *s_.break_started_at,
                            std::max(prev_tick, *s_.break_started_at))) {
      s_.break_slot_id = save_break_stub(ctx, *s_.break_project_id, s_.profile_id, now);
      if (!s_.break_slot_id) {
        log::error(kActorBreakLog,
                   "[timer] clock change: BREAK stub insert failed — the rest of the break will be persisted by the "
                   "fallback INSERT when the break ends");
      }
      s_.break_started_at = now;
    } else {
      log::error(kActorBreakLog,
                 "[timer] clock change: closing the BREAK failed — the open break moves with the clock");
      *s_.break_started_at += step;
    }
  }
  s_.day_key = day_key(now);
  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
}

void TimerActor::break_tick(UtcTime now) {
  const UtcTime prev_tick = s_.last_tick_at;
  const auto step = observe_tick(now);
  if (step) break_clock_changed(now, prev_tick, *step);
  const std::int64_t gap = step ? 0 : whole_secs_between(prev_tick, now);
  if (gap > kExcludedGapSecs) {
    // A machine asleep that long was not on a break: the span counts neither as break nor as work.
    log::info(kActorBreakLog, "[timer] abandoned break sleep gap ({}s > {}s) — excluding from break", gap,
              kExcludedGapSecs);
    const auto shift = std::chrono::seconds(gap);
    if (s_.break_elapsed_from) *s_.break_elapsed_from += shift;
    if (s_.break_started_at) *s_.break_started_at += shift;
  } else if (gap >= kReportedGapSecs) {
    log::info(kActorBreakLog, "[timer] sleep during break ({}s) — counted toward break", gap);
  }
  if (s_.break_elapsed_from) s_.break_secs = break_non_negative(whole_secs_between(*s_.break_elapsed_from, now));

  const DayKey key = day_key(now);
  if (key != s_.day_key) {
    bool split_ok = true;
    if (s_.break_started_at && s_.break_project_id) {
      const UtcTime boundary = midnight_utc_of(now);
      if (*s_.break_started_at < boundary) {
        const SlotContext ctx = slot_ctx();
        if (!finalize_break_slot(ctx, s_.break_slot_id, *s_.break_project_id, s_.profile_id, *s_.break_started_at,
                                 boundary)) {
          log::error(kActorBreakLog,
                     "[timer] break day rollover: closing the old-day BREAK failed — keeping the open slot, retrying "
                     "next tick");
          split_ok = false;
        } else {
          s_.break_slot_id = save_break_stub(ctx, *s_.break_project_id, s_.profile_id, boundary);
          if (!s_.break_slot_id) {
            log::error(kActorBreakLog,
                       "[timer] break day rollover: new-day BREAK stub insert failed — today's half will be persisted "
                       "by the fallback INSERT when the break ends");
          }
          s_.break_started_at = boundary;  // the break clock keeps counting the whole break
        }
      }
    }
    if (split_ok) {
      s_.day_key = key;
      s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
      audit::transition(audit::kDayRollover, audit::AuditActor::System);
    }
  }

  const std::uint64_t duration = deps_.settings.with([](const TrackingSettings& t) { return t.break_duration_secs; });
  const std::uint64_t elapsed =
      s_.break_elapsed_from ? break_non_negative(whole_secs_between(*s_.break_elapsed_from, now)) : 0;
  if (s_.break_elapsed_from && elapsed >= duration) {
    if (!end_break_to_stopped(now)) {
      log::error(kActorBreakLog, "[timer] break auto-end: BREAK finalize failed — retrying next tick");
      return;
    }
    audit::transition(audit::kBreakEnd, audit::AuditActor::System);
    try_notify(*deps_.notifier, "Break is over — tracking stopped");
    deps_.fire_sync_wake();
    emit_tick(stopped_payload());
    return;
  }

  TimerPayload p;
  p.total_secs = break_non_negative(s_.today_secs);
  p.project_id = s_.break_project_id;
  p.on_break = true;
  p.break_secs = s_.break_elapsed_from ? duration - elapsed : 0;
  emit_tick(p);
}

bool TimerActor::end_break_to_stopped(UtcTime now) {
  if (s_.break_started_at && s_.break_project_id) {
    if (!finalize_break_slot(slot_ctx(), s_.break_slot_id, *s_.break_project_id, s_.profile_id, *s_.break_started_at,
                             now)) {
      return false;
    }
  }
  s_.break_elapsed_from.reset();
  s_.break_started_at.reset();
  s_.break_slot_id.reset();
  s_.break_project_id.reset();
  s_.on_break = false;
  deps_.on_break.store(false);
  s_.break_secs = 0;
  s_.today_secs = get_today_secs(*deps_.db, *deps_.clock, s_.profile_id);
  s_.day_key = day_key(now);
  return true;
}

bool TimerActor::end_break_for_stop(UtcTime now) {
  if (!end_break_to_stopped(now)) {
    log::error(kActorBreakLog, "[timer] Stop on break: BREAK finalize failed — keeping break state for retry");
    return false;
  }
  audit::transition(audit::kBreakEnd, audit::AuditActor::User);
  emit_tick(stopped_payload());
  return true;
}

}  // namespace kelvaro::timer
