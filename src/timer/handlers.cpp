#include "timer/handlers.hpp"

#include <algorithm>

#include "db/models/time_slot.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kHandlersLog = "kelvaro_lib::timer::handlers";

SlotContext ctx_of(const TimerDeps& deps) {
  return SlotContext{*deps.db, *deps.clock, deps.activity, deps.snapshot};
}

void reenable_main(shell::Windows& windows) {
  if (windows.exists("main")) (void)windows.set_enabled("main", true);
}

}  // namespace

TimerPayload stopped_payload(std::int64_t today_secs) {
  TimerPayload p;
  p.total_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, today_secs));
  return p;
}

void emit_timer_tick(shell::EventSink& events, const TimerPayload& payload) {
  (void)events.emit_to("main", "timer-tick", to_json(payload));
}

void try_notify(shell::Notifier& notifier, std::string_view text) {
  (void)notifier.notify(shell::DesktopNotification{"Kelvaro", std::string(text), false});
}

void close_idle_window_for_timer(shell::EventSink& events, shell::Windows& windows,
                                 const IdleWindowCounters& counters) {
  (void)events.emit_to("main", "idle-active", nlohmann::ordered_json(false));
  if (windows.exists("idle")) {
    counters.mark_closed_by_program();
    (void)windows.close("idle");
  }
}

bool close_session_span(const TimerDeps& deps, Session& s, std::int64_t profile_id, UtcTime end) {
  UtcTime stored_until{};
  const bool ok = close_chunk_in_windows(ctx_of(deps), s.slot_id, *s.project_id, profile_id, *s.chunk_started_at, end,
                                         s.chunk_carried_over, &stored_until);
  if (!ok && stored_until > *s.chunk_started_at) {
    // Part of the span is stored: the chunk now begins where the stored pieces end, without a stub.
    s.chunk_started_at = stored_until;
    s.slot_id.reset();
    s.chunk_carried_over = true;
    s.chunk_elapsed_secs = 0;
    s.last_saved_elapsed_secs = 0;
  }
  return ok;
}

void handle_start(const TimerDeps& deps, Session& s, std::string project_id, std::int64_t profile_id) {
  if (s.running) return;
  const SlotContext ctx = ctx_of(deps);

  auto released = deps.db->exec("UPDATE time_slots SET synced = ? WHERE profile_id = ? AND is_break = 0 AND synced = ?",
                                {db::stored(db::SlotSync::Pending), profile_id, db::stored(db::SlotSync::OpenStub)});
  if (!released) {
    log::error(kHandlersLog, "[timer] recovery failed: {}", released.error().message);
  } else if (released->changes > 0) {
    log::info(kHandlersLog, "[timer] recovered {} stale slots", released->changes);
  }
  if (s.slot_id)
    log::warn(kHandlersLog, "[timer] releasing orphaned stub {} — recovered for sync, not finalized", *s.slot_id);
  s.slot_id.reset();

  close_idle_window_for_timer(*deps.events, *deps.windows, deps.idle_windows);
  reenable_main(*deps.windows);

  const UtcTime start = deps.clock->utc_now();
  deps.activity.take_counters();

  std::optional<std::int64_t> id;
  if (auto tx = deps.db->begin(); !tx) {
    log::error(kHandlersLog, "[timer] failed to begin start transaction: {}", tx.error().message);
  } else {
    id = save_chunk_in_transaction(**tx, ctx, project_id, deps.snapshot(), profile_id, start, start);
    if (!id) {
      (*tx)->rollback();
    } else if (!(*tx)->commit()) {
      id.reset();
    }
  }

  if (!id) {
    log::error(kHandlersLog, "[timer] start aborted — initial WORK stub insert failed; timer NOT started");
    s.running = false;
    deps.tracking.store(false);
    deps.activity.fast_poll->store(false);
    emit_timer_tick(*deps.events, stopped_payload(get_today_secs(*deps.db, *deps.clock, profile_id)));
    return;
  }

  const UtcTime now = deps.clock->utc_now();
  s.today_secs = get_today_secs(*deps.db, *deps.clock, profile_id);
  s.day_key = day_key(now);
  s.running = true;
  s.idle_window_opened = false;
  s.idle_ui_visible = false;
  s.idle_started_at.reset();
  deps.tracking.store(true);
  s.chunk_started_at = start;
  s.last_activity_at = start;
  s.last_activity_baseline = deps.activity.last_activity_secs->load();
  s.chunk_elapsed_secs = 0;
  s.last_saved_elapsed_secs = 0;
  s.chunk_carried_over = false;
  s.slot_id = id;
  deps.current_slot.set(id);
  log::info(kHandlersLog, "[timer] stub slot created: {}", *id);
  s.project_id = project_id;
  deps.activity.fast_poll->store(true);
  s.restart_interval = true;
  mark_tick(s, *deps.clock, now);

  TimerPayload p;
  p.total_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.today_secs));
  p.is_running = true;
  p.project_id = std::move(project_id);
  emit_timer_tick(*deps.events, p);
}

void mark_tick(Session& s, const Clock& clock, UtcTime now) {
  s.last_tick_at = now;
  s.last_tick_mono = clock.mono_now();
  s.last_tick_boot = clock.boot_now();
}

void clear_session_data(const TimerDeps& deps, Session& s) {
  s.project_id.reset();
  s.last_activity_at.reset();
  s.last_activity_baseline = 0;
  s.chunk_elapsed_secs = 0;
  s.last_saved_elapsed_secs = 0;
  deps.activity.take_counters();
}

StopOutcome handle_stop(const TimerDeps& deps, Session& s, std::int64_t profile_id) {
  const bool was_pending = s.idle_window_opened;
  s.idle_window_opened = false;
  s.idle_ui_visible = false;
  s.idle_started_at.reset();
  if (!s.running) {
    if (!was_pending) return StopOutcome::NothingRunning;
    s.today_secs = get_today_secs(*deps.db, *deps.clock, profile_id);
    s.day_key = day_key(deps.clock->utc_now());
    emit_timer_tick(*deps.events, stopped_payload(s.today_secs));
    return StopOutcome::StoppedFromIdle;
  }

  const auto held = deps.current_slot.with([](auto& v) { return std::exchange(v, std::nullopt); });
  if (s.chunk_started_at && s.project_id) {
    if (!close_session_span(deps, s, profile_id, deps.clock->utc_now())) {
      log::error(kHandlersLog,
                 "[timer] Stop: finalize failed (DB write error) — keeping session active for retry; not reporting "
                 "stopped");
      deps.current_slot.set(s.slot_id ? held : std::nullopt);
      return StopOutcome::Failed;
    }
  }

  s.chunk_started_at.reset();
  s.slot_id.reset();
  s.chunk_carried_over = false;
  s.running = false;
  deps.tracking.store(false);
  deps.activity.fast_poll->store(false);

  close_idle_window_for_timer(*deps.events, *deps.windows, deps.idle_windows);
  reenable_main(*deps.windows);

  clear_session_data(deps, s);

  s.today_secs = get_today_secs(*deps.db, *deps.clock, profile_id);
  s.day_key = day_key(deps.clock->utc_now());
  emit_timer_tick(*deps.events, stopped_payload(s.today_secs));
  return StopOutcome::Stopped;
}

}  // namespace kelvaro::timer
