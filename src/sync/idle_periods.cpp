#include "sync/idle_periods.hpp"

#include <optional>
#include <string>

#include "db/models/time_slot.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"
#include "sync/token_refresh.hpp"

namespace kelvaro::sync {

namespace {

using api::ApiError;

struct IdleRow {
  std::int64_t id = 0;
  std::string remote_id;  // the slot's server id (only the cycle's pass reads it)
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_secs = 0;
  std::optional<std::string> client_idle_id;
};

Result<IdleRow> read_row(const db::Row& r, bool with_remote) {
  IdleRow row;
  row.id = r.i64("id");
  if (with_remote) row.remote_id = r.text("remote_id");
  row.started_at = r.text("started_at");
  row.ended_at = r.text("ended_at");
  row.duration_secs = r.i64("duration_secs");
  row.client_idle_id = r.opt_text("client_idle_id");
  if (r.error()) return fail(*r.error());
  return row;
}

// Which pass uploads: the two share the outcome rules and differ in their log texts.
enum class Pass { AcceptedSlot, Pending };

void upload(Cycle& cycle, const IdleRow& row, std::int64_t slot_id, std::string_view time_entry_id, Pass pass) {
  const Engine& engine = cycle.engine;
  const db::Pool& pool = engine.pool;
  const bool pending = pass == Pass::Pending;

  const std::string client_id = row.client_idle_id ? *row.client_idle_id : uuid::new_v4();
  write_or_log(pool, {"store the client id of idle period", row.id},
               "UPDATE idle_periods SET client_idle_id = COALESCE(client_idle_id, ?) WHERE id = ?", client_id, row.id);
  const api::sync::IdlePeriodParams params{
      .time_entry_id = std::string(time_entry_id),
      .client_idle_id = client_id,
      .started_at = row.started_at,
      .ended_at = row.ended_at,
      .duration_seconds = row.duration_secs,
  };
  auto result = engine.net->post_idle_period(*engine.client, cycle.token, cycle.context, params);
  if (!result && result.error().has_status(401)) {
    if (pending)
      log::info(kTarget, "[sync] pending idle period {} 401 \u2014 refreshing token", row.id);
    else
      log::info(kTarget, "[sync] idle period {} 401 \u2014 refreshing token", row.id);
    if (auto token = refresh_token_for_retry(cycle.token, engine)) {
      cycle.token = *token;
      result = engine.net->post_idle_period(*engine.client, cycle.token, cycle.context, params);
    }
  }

  // The server confirms an idle period by its id, or says it had it already; an answer with neither stored nothing
  // and counts as a failed upload.
  const auto charge = [&](const std::string& why) {
    write_or_log(pool, {"count an attempt for idle period", row.id},
                 "UPDATE idle_periods SET sync_attempts = sync_attempts + 1 WHERE id = ?", row.id);
    if (pending)
      log::warn(kTarget, "[sync] pending idle period {} failed: {}", row.id, why);
    else
      log::warn(kTarget, "[sync] idle period {} failed: {}", row.id, why);
  };
  if (result && !result->deduped && result->idle_period_id.value_or("").empty()) {
    charge("the reply confirms no idle period");
    return;
  }
  if (result) {
    write_or_log(pool, {"mark uploaded idle period", row.id}, "UPDATE idle_periods SET synced = ? WHERE id = ?",
                 db::IdlePeriodSync::Uploaded, row.id);
    ++cycle.uploaded;
    if (pending)
      log::info(kTarget, "[sync] pending idle period {} synced (entry={})", row.id,
                result->idle_period_id.value_or(""));
    else
      log::info(kTarget, "[sync] idle period {} synced (slot={}, entry={})", row.id, slot_id, time_entry_id);
    return;
  }
  const ApiError& error = result.error();
  if (error.has_status(409)) {
    write_or_log(pool, {"mark uploaded idle period", row.id}, "UPDATE idle_periods SET synced = ? WHERE id = ?",
                 db::IdlePeriodSync::Uploaded, row.id);
    ++cycle.uploaded;
    if (pending)
      log::info(kTarget, "[sync] pending idle period {} already on server (409 dedup) \u2014 marking synced", row.id);
    else
      log::info(kTarget, "[sync] idle period {} already on server (409 dedup) \u2014 marking synced", row.id);
    return;
  }
  if (error.kind() == ApiError::Kind::Other || error.status() == 401 ||
      (error.status() >= 500 && error.status() <= 599)) {
    if (pending)
      log::warn(kTarget, "[sync] pending idle period {} skipped (auth, will retry): {}", row.id, error.to_string());
    else
      log::warn(kTarget, "[sync] idle period {} skipped (auth, will retry): {}", row.id, error.to_string());
    return;
  }
  charge(error.to_string());
}

}  // namespace

void sync_idle_periods(Cycle& cycle, std::int64_t slot_id, std::string_view time_entry_id) {
  auto rows = cycle.engine.pool.with_connection([&](db::Connection& c) {
    return c.query(
        "SELECT id, started_at, ended_at, duration_secs, client_idle_id FROM idle_periods WHERE time_slot_id = ? AND "
        "synced = ? AND sync_attempts < ?",
        [](const db::Row& r) { return read_row(r, false); }, slot_id, db::IdlePeriodSync::Pending, kAttemptCeiling);
  });
  if (!rows) return;
  for (const IdleRow& row : *rows) upload(cycle, row, slot_id, time_entry_id, Pass::AcceptedSlot);
}

void sync_pending_idle_periods(Cycle& cycle) {
  auto rows = cycle.engine.pool.with_connection([&](db::Connection& c) {
    return c.query(
        "SELECT ip.id, ts.remote_id, ip.started_at, ip.ended_at, ip.duration_secs, ip.client_idle_id FROM "
        "idle_periods ip JOIN time_slots ts ON ts.id = ip.time_slot_id WHERE ip.synced = ?3 AND ip.sync_attempts < ?1 "
        "AND ts.synced = ?4 AND ts.remote_id IS NOT NULL AND ts.remote_id != '' AND ts.profile_id = ?2",
        [](const db::Row& r) { return read_row(r, true); }, kAttemptCeiling, cycle.profile_id,
        db::IdlePeriodSync::Pending, db::SlotSync::Uploaded);
  });
  if (!rows) return;
  for (const IdleRow& row : *rows) upload(cycle, row, 0, row.remote_id, Pass::Pending);
}

}  // namespace kelvaro::sync
