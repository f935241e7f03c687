#include "timer/slots.hpp"

#include <algorithm>

#include "db/models/time_slot.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kSlotsLog = "kelvaro_lib::timer::actor";
constexpr auto kFutureSlack = std::chrono::seconds(300);

constexpr std::string_view kInsertWork =
    "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, activity_percent, "
    "keyboard_percent, mouse_percent, synced, client_id, started_at_local_date, time_type, tracked_secs, "
    "network_public_ip, network_gateway_mac, network_unavailability_reason) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'WORK', ?, ?, ?, ?)";
constexpr std::string_view kUpdateSlot =
    "UPDATE time_slots SET started_at = ?, ended_at = ?, duration_secs = ?, activity_percent = ?, "
    "keyboard_percent = ?, mouse_percent = ?, tracked_secs = ? WHERE id = ?";
constexpr std::string_view kMarkFinal = "UPDATE time_slots SET synced = ? WHERE id = ?";
// Only a stub that holds no stored time is removed; one with stored seconds is finalized as it stands.
constexpr std::string_view kDeleteEmptySlot = "DELETE FROM time_slots WHERE id = ? AND duration_secs = 0";
constexpr std::string_view kMarkCarriedOver = "UPDATE time_slots SET closed_reason = ? WHERE id = ?";
constexpr std::string_view kInsertBreakStub =
    "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, client_id, started_at_local_date, "
    "duration_secs, activity_percent, keyboard_percent, mouse_percent, synced, is_break, time_type, tracked_secs) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0, 0, ?, 1, 'BREAK', 0)";
constexpr std::string_view kInsertBreakFinal =
    "INSERT INTO time_slots (project_id, profile_id, started_at, ended_at, duration_secs, client_id, "
    "started_at_local_date, activity_percent, keyboard_percent, mouse_percent, synced, is_break, time_type, "
    "tracked_secs) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, 0, ?, 1, 'BREAK', 0)";

SqlValue opt_text(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}

SlotFigures figures_now(const SlotContext& ctx, std::int64_t duration) {
  return slot_figures(duration, ctx.activity.active_seconds->load(), ctx.activity.keyboard_active_seconds->load(),
                      ctx.activity.mouse_active_seconds->load());
}

struct WorkRow {
  SqlParams params;
  std::string client_id;
  std::int64_t duration = 0;
  SlotFigures figures;
};

WorkRow work_row(const SlotContext& ctx, const std::string& project_id, const NetworkSnapshot& snapshot,
                 std::int64_t profile_id, UtcTime started_at, UtcTime ended_at, std::optional<db::SlotSync> synced) {
  const auto [start, end] = storage_timestamps(started_at, ended_at);
  WorkRow row;
  row.duration = storage_duration_secs(start, end);
  row.figures = figures_now(ctx, row.duration);
  row.client_id = uuid::new_v4();
  const db::SlotSync synced_value =
      synced ? *synced : (row.duration == 0 ? db::SlotSync::OpenStub : db::SlotSync::Pending);
  row.params = {project_id,
                profile_id,
                timefmt::rfc3339_z(start),
                timefmt::rfc3339_z(end),
                row.duration,
                row.figures.activity_percent,
                row.figures.keyboard_percent,
                row.figures.mouse_percent,
                db::stored(synced_value),
                row.client_id,
                timefmt::local_date(start),
                row.figures.tracked_secs,
                opt_text(snapshot.public_ip),
                opt_text(snapshot.gateway_mac),
                opt_text(snapshot.unavailability_reason)};
  return row;
}

SqlParams update_params(const SlotFigures& f, std::int64_t duration, UtcTime start, UtcTime end, std::int64_t slot_id) {
  return {timefmt::rfc3339_z(start), timefmt::rfc3339_z(end), duration,       f.activity_percent,
          f.keyboard_percent,        f.mouse_percent,         f.tracked_secs, slot_id};
}

UtcTime not_far_future(const SlotContext& ctx, UtcTime t, std::string_view which) {
  const UtcTime now = ctx.clock.utc_now();
  if (t > now + kFutureSlack) {
    log::warn(kSlotsLog, "[timer] {} in future ({}) adjusted to now", which, timefmt::rfc3339_full(t));
    return now;
  }
  return t;
}

bool insert_break_fallback(const SlotContext& ctx, const std::string& project_id, std::int64_t profile_id,
                           UtcTime start, UtcTime end, std::int64_t duration) {
  log::warn(kSlotsLog, "[timer] break stub missing — falling back to direct BREAK INSERT");
  auto r = ctx.db.exec(kInsertBreakFinal,
                       {project_id, profile_id, timefmt::rfc3339_z(start), timefmt::rfc3339_z(end), duration,
                        uuid::new_v4(), timefmt::local_date(start), db::stored(db::SlotSync::Pending)});
  if (!r) {
    log::error(kSlotsLog, "[timer] failed to insert break fallback slot: {}", r.error().message);
    return false;
  }
  log::info(kSlotsLog, "[timer] break slot inserted (fallback): slot_id={}", r->last_rowid);
  return true;
}

// Stores the span as a new final row: the path for a chunk whose stub is unknown or whose row is gone.
bool insert_final(const SlotContext& ctx, const std::string& project_id, std::int64_t profile_id, UtcTime start,
                  UtcTime end, std::int64_t duration, bool is_break) {
  if (is_break) return insert_break_fallback(ctx, project_id, profile_id, start, end, duration);
  log::warn(kSlotsLog, "[timer] stub slot missing — falling back to direct INSERT");
  const NetworkSnapshot snapshot = ctx.snapshot();
  return save_chunk(ctx, project_id, snapshot, profile_id, start, end).has_value();
}

}  // namespace

SlotFigures slot_figures(std::int64_t duration_secs, std::uint32_t active, std::uint32_t keyboard,
                         std::uint32_t mouse) {
  SlotFigures f;
  if (duration_secs <= 0) return f;
  const auto d = static_cast<std::uint64_t>(duration_secs);
  const std::uint64_t a_pct = std::uint64_t{active} * 100 / d;
  f.activity_percent = static_cast<std::int64_t>(std::min<std::uint64_t>(100, a_pct));
  f.keyboard_percent =
      static_cast<std::int64_t>(std::min({std::uint64_t{100}, std::uint64_t{keyboard} * 100 / d, a_pct}));
  f.mouse_percent = static_cast<std::int64_t>(std::min({std::uint64_t{100}, std::uint64_t{mouse} * 100 / d, a_pct}));
  f.tracked_secs = static_cast<std::int64_t>(std::min<std::uint64_t>(d, active));
  return f;
}

std::optional<std::int64_t> save_chunk(const SlotContext& ctx, const std::string& project_id,
                                       const NetworkSnapshot& snapshot, std::int64_t profile_id, UtcTime started_at,
                                       UtcTime ended_at) {
  const UtcTime start = not_far_future(ctx, started_at, "started_at");
  const UtcTime end = not_far_future(ctx, ended_at, "ended_at");
  WorkRow row = work_row(ctx, project_id, snapshot, profile_id, start, end, std::nullopt);
  auto r = ctx.db.exec_with_retry(kInsertWork, row.params);
  if (!r) {
    log::error(kSlotsLog, "[timer] failed to save chunk: {}", r.error().message);
    return std::nullopt;
  }
  log::info(kSlotsLog, "[timer] chunk saved: {}s, {}% activity, tracked_secs={}, slot_id={}, client_id={}",
            row.duration, row.figures.activity_percent, row.figures.tracked_secs, r->last_rowid, row.client_id);
  return r->last_rowid;
}

std::optional<std::int64_t> save_chunk_in_transaction(SlotTx& tx, const SlotContext& ctx, const std::string& project_id,
                                                      const NetworkSnapshot& snapshot, std::int64_t profile_id,
                                                      UtcTime started_at, UtcTime ended_at) {
  WorkRow row = work_row(ctx, project_id, snapshot, profile_id, started_at, ended_at, std::nullopt);
  auto r = tx.exec(kInsertWork, row.params);
  if (!r) {
    log::error(kSlotsLog, "[timer] failed to save chunk in transaction: {}", r.error().message);
    return std::nullopt;
  }
  log::info(kSlotsLog,
            "[timer] chunk saved in transaction: {}s, {}% activity, tracked_secs={}, slot_id={}, client_id={}",
            row.duration, row.figures.activity_percent, row.figures.tracked_secs, r->last_rowid, row.client_id);
  return r->last_rowid;
}

std::optional<std::int64_t> restore_open_stub(const SlotContext& ctx, const std::string& project_id,
                                              std::int64_t profile_id, UtcTime started_at, UtcTime ended_at) {
  WorkRow row = work_row(ctx, project_id, ctx.snapshot(), profile_id, started_at, ended_at, db::SlotSync::OpenStub);
  auto r = ctx.db.exec_with_retry(kInsertWork, row.params);
  if (!r) {
    log::error(kSlotsLog, "[timer] failed to save chunk: {}", r.error().message);
    return std::nullopt;
  }
  log::info(kSlotsLog, "[timer] open stub stored again: {}s, slot_id={}, client_id={}", row.duration, r->last_rowid,
            row.client_id);
  return r->last_rowid;
}

UpdateOutcome update_slot(const SlotContext& ctx, std::int64_t slot_id, UtcTime started_at, UtcTime ended_at) {
  const auto [start, end] = storage_timestamps(started_at, ended_at);
  const std::int64_t duration = storage_duration_secs(start, end);
  const SlotFigures f = figures_now(ctx, duration);
  auto r = ctx.db.exec_with_retry(kUpdateSlot, update_params(f, duration, start, end, slot_id));
  if (!r) {
    log::warn(kSlotsLog, "[timer] slot update failed: {}", r.error().message);
    return UpdateOutcome::Failed;
  }
  if (r->changes == 0) {
    log::warn(kSlotsLog, "[timer] slot {} no longer exists — its time will be stored again", slot_id);
    return UpdateOutcome::Missing;
  }
  log::info(kSlotsLog, "[timer] slot {} updated: {}s, {}% activity, tracked_secs={}", slot_id, duration,
            f.activity_percent, f.tracked_secs);
  return UpdateOutcome::Updated;
}

bool finalize_slot(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                   std::int64_t profile_id, UtcTime started_at, UtcTime ended_at) {
  return finalize_slot_impl(ctx, slot_id, project_id, profile_id, started_at, ended_at, false);
}

bool finalize_break_slot(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                         std::int64_t profile_id, UtcTime started_at, UtcTime ended_at) {
  return finalize_slot_impl(ctx, slot_id, project_id, profile_id, started_at, ended_at, true);
}

bool finalize_slot_impl(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                        std::int64_t profile_id, UtcTime started_at, UtcTime ended_at, bool is_break) {
  const auto [start, end] = storage_timestamps(started_at, ended_at);
  const std::int64_t duration = storage_duration_secs(start, end);
  if (duration == 0) {
    if (!slot_id) return true;
    auto removed = ctx.db.exec(kDeleteEmptySlot, {*slot_id});
    if (!removed) {
      log::warn(kSlotsLog, "[timer] zero-duration stub {} could not be deleted: {}", *slot_id, removed.error().message);
      return true;
    }
    if (removed->changes > 0) {
      log::info(kSlotsLog, "[timer] zero-duration stub {} deleted", *slot_id);
      return true;
    }
    // The stub already holds stored seconds (the span ends before its last save): they stay, as a final row.
    auto fin = ctx.db.exec(kMarkFinal, {db::stored(db::SlotSync::Pending), *slot_id});
    if (!fin) {
      log::error(kSlotsLog, "[timer] failed to mark slot as synced=0: {}", fin.error().message);
      return false;
    }
    if (fin->changes > 0)
      log::info(kSlotsLog, "[timer] stub {} keeps its stored time and is marked for sync", *slot_id);
    return true;
  }
  if (!slot_id) return insert_final(ctx, project_id, profile_id, start, end, duration, is_break);

  const SlotFigures f = figures_now(ctx, duration);
  auto tx = ctx.db.begin();
  if (!tx) {
    log::error(kSlotsLog, "[timer] failed to begin transaction: {}", tx.error().message);
    auto up = ctx.db.exec_with_retry(kUpdateSlot, update_params(f, duration, start, end, *slot_id));
    if (!up) {
      log::warn(kSlotsLog, "[timer] slot update failed: {}", up.error().message);
      return false;
    }
    if (up->changes == 0) {
      log::warn(kSlotsLog, "[timer] slot {} no longer exists — storing the chunk again", *slot_id);
      return insert_final(ctx, project_id, profile_id, start, end, duration, is_break);
    }
    auto fin = ctx.db.exec(kMarkFinal, {db::stored(db::SlotSync::Pending), *slot_id});
    if (!fin) {
      log::error(kSlotsLog, "[timer] failed to mark slot as synced=0: {}", fin.error().message);
      return false;
    }
    return true;
  }
  auto up = (*tx)->exec(kUpdateSlot, update_params(f, duration, start, end, *slot_id));
  if (!up) {
    log::error(kSlotsLog, "[timer] failed to update slot in transaction: {}", up.error().message);
    (*tx)->rollback();
    return false;
  }
  if (up->changes == 0) {
    // The row was deleted under us (the zero-duration cleanup of a stub that waited long): store the time anew.
    (*tx)->rollback();
    log::warn(kSlotsLog, "[timer] slot {} no longer exists — storing the chunk again", *slot_id);
    return insert_final(ctx, project_id, profile_id, start, end, duration, is_break);
  }
  log::info(kSlotsLog, "[timer] slot {} updated in transaction: {}s, {}% activity, tracked_secs={}", *slot_id, duration,
            f.activity_percent, f.tracked_secs);
  auto fin = (*tx)->exec(kMarkFinal, {db::stored(db::SlotSync::Pending), *slot_id});
  if (!fin) {
    log::error(kSlotsLog, "[timer] failed to mark slot as synced=0: {}", fin.error().message);
    (*tx)->rollback();
    return false;
  }
  if (auto c = (*tx)->commit(); !c) {
    log::error(kSlotsLog, "[timer] failed to commit transaction: {}", c.error().message);
    return false;
  }
  log::info(kSlotsLog, "[timer] slot {} finalized and marked for sync", *slot_id);
  return true;
}

void mark_carried_over(const SlotContext& ctx, std::int64_t slot_id) {
  auto r = ctx.db.exec(kMarkCarriedOver, {std::string(db::closed_reason::kCarriedOver), slot_id});
  if (!r) {
    log::error(kSlotsLog,
               "[timer] could not mark slot {} as carried over ({}) — the sync guard may discard it as zero-activity "
               "time",
               slot_id, r.error().message);
    return;
  }
  log::info(kSlotsLog, "[timer] slot {} marked as carried over", slot_id);
}

bool close_chunk_in_windows(const SlotContext& ctx, std::optional<std::int64_t> slot_id, const std::string& project_id,
                            std::int64_t profile_id, UtcTime start, UtcTime end, bool first_carried,
                            UtcTime* stored_until) {
  constexpr auto kWindow = std::chrono::seconds(kChunkWindowSecs);
  UtcTime cursor = start;
  bool first = !first_carried;
  if (stored_until) *stored_until = start;
  while (true) {
    const UtcTime piece_end = end <= cursor + kWindow ? end : cursor + kWindow;
    if (first) {
      if (!finalize_slot(ctx, slot_id, project_id, profile_id, cursor, piece_end)) return false;
    } else if (storage_duration_secs(cursor, piece_end) > 0) {
      const NetworkSnapshot snapshot = ctx.snapshot();
      auto id = save_chunk(ctx, project_id, snapshot, profile_id, cursor, piece_end);
      if (!id) {
        log::error(kSlotsLog, "[timer] carried-over window {} → {} could not be stored", storage_text(cursor),
                   storage_text(piece_end));
        return false;
      }
      mark_carried_over(ctx, *id);
    }
    first = false;
    if (stored_until) *stored_until = piece_end;
    if (piece_end >= end) return true;
    log::info(kSlotsLog, "[timer] range exceeds the chunk window — continuing at {}", storage_text(piece_end));
    ctx.activity.take_counters();
    cursor = piece_end;
  }
}

std::optional<std::int64_t> save_break_stub(const SlotContext& ctx, const std::string& project_id,
                                            std::int64_t profile_id, UtcTime start) {
  const UtcTime s = storage_instant(start);
  const std::string text = timefmt::rfc3339_z(s);
  auto r = ctx.db.exec(kInsertBreakStub, {project_id, profile_id, text, text, uuid::new_v4(), timefmt::local_date(s),
                                          db::stored(db::SlotSync::OpenStub)});
  if (!r) {
    log::error(kSlotsLog, "[timer] failed to create break stub: {}", r.error().message);
    return std::nullopt;
  }
  log::info(kSlotsLog, "[timer] break stub created: slot_id={}", r->last_rowid);
  return r->last_rowid;
}

std::int64_t get_today_secs(SlotDb& db, const Clock& clock, std::int64_t profile_id) {
  auto r = db.query_i64(
      "SELECT SUM(duration_secs) FROM time_slots WHERE started_at_local_date = ? AND is_break = 0 AND synced != ? "
      "AND profile_id = ?",
      {timefmt::local_date(clock.utc_now()), db::stored(db::SlotSync::SettledLocally), profile_id});
  return r && *r ? **r : 0;
}

std::int64_t tracked_secs_for_cap(SlotDb& db, const std::string& from, const std::string& to, std::int64_t profile_id,
                                  std::optional<std::int64_t> exclude_slot_id) {
  auto r = db.query_i64(
      "SELECT SUM(duration_secs) FROM time_slots WHERE started_at_local_date >= ? AND started_at_local_date <= ? "
      "AND is_break = 0 AND synced NOT IN (?, ?) AND profile_id = ? AND id != ?",
      {from, to, db::stored(db::SlotSync::SettledLocally), db::stored(db::SlotSync::HeldByPolicy), profile_id,
       exclude_slot_id.value_or(-1)});
  return r && *r ? **r : 0;
}

CapTotals cap_totals(std::int64_t profile_id, SlotDb& db, const LocalDate& date, std::uint8_t week_starts_on,
                     std::optional<std::int64_t> exclude_slot_id) {
  const std::string today = to_text(date);
  const int ws = week_starts_on < 7 ? week_starts_on : 1;
  const int back = ((static_cast<int>(weekday_sunday0(date)) - ws) % 7 + 7) % 7;
  const std::string week_start = to_text(minus_days(date, back));
  CapTotals t;
  t.today_secs = tracked_secs_for_cap(db, today, today, profile_id, exclude_slot_id);
  t.week_secs = tracked_secs_for_cap(db, week_start, today, profile_id, exclude_slot_id);
  return t;
}

}  // namespace kelvaro::timer
