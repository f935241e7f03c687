#include "sync/cycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "db/models/note.hpp"
#include "db/models/time_slot.hpp"
#include "db/models/tracking_settings_cache.hpp"
#include "db/models/user.hpp"
#include "network/refresh.hpp"
#include "platform/base/log.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/time.hpp"
#include "sync/batch.hpp"
#include "sync/idle_periods.hpp"
#include "sync/maintenance.hpp"
#include "sync/screenshots.hpp"
#include "sync/token_refresh.hpp"

namespace kelvaro::sync {

namespace {

using api::ApiError;

constexpr std::int64_t kNetworkRefreshSecs = 600;
constexpr std::uint64_t kDefaultIdleTimeout = 300;
// The orphan-screenshot pass of one cycle: at most this many uploads, and it stops after this many transient
// failures in a row (the cycle then counts as failed, for the back-off).
constexpr std::int64_t kOrphanScreenshotsPerCycle = 50;
constexpr int kOrphanTransientStop = 3;

}  // namespace

bool held_release_is_due(const Engine& engine, std::int64_t profile_id, UtcTime now) {
  std::lock_guard lock(engine.state->held_mu);
  auto it = engine.state->held_release.find(profile_id);
  return it == engine.state->held_release.end() || it->second != timefmt::day_key(now);
}

void record_held_release(const Engine& engine, std::int64_t profile_id, UtcTime now) {
  std::lock_guard lock(engine.state->held_mu);
  engine.state->held_release[profile_id] = timefmt::day_key(now);
}

bool should_refresh_network(const Engine& engine, bool location_tracking_enabled) {
  if (!location_tracking_enabled) return true;
  const std::int64_t now = engine.now_secs();
  const std::int64_t last = engine.state->last_network_refresh_secs.load();
  std::int64_t since = 0;
  if (__builtin_sub_overflow(now, last, &since)) since = now < last ? INT64_MIN : INT64_MAX;
  // A clock set back reads before the last refresh: waiting for it to catch up would freeze the snapshot.
  if (since >= 0 && since < kNetworkRefreshSecs) return false;
  engine.state->last_network_refresh_secs.store(now);
  return true;
}

void reset_app_usage_limit_stuck_attempts(const Engine& engine, std::int64_t profile_id) {
  struct Usage {
    std::int64_t slot_id;
    std::string title;
    std::optional<std::string> url;
  };
  auto rows = engine.pool.with_connection([&](db::Connection& c) {
    return c.query(
        "SELECT DISTINCT au.time_slot_id AS slot_id, au.window_title AS window_title, au.url AS url FROM app_usage au "
        "JOIN time_slots ts ON ts.id = au.time_slot_id WHERE au.synced = ?3 AND ts.profile_id = ?1 AND ts.synced = ?4 "
        "AND ts.sync_attempts >= ?2",
        [](const db::Row& r) -> Result<Usage> {
          Usage u{r.i64("slot_id"), r.text("window_title"), r.opt_text("url")};
          if (r.error()) return fail(*r.error());
          return u;
        },
        profile_id, kAttemptCeiling, db::AppUsageSync::Pending, db::SlotSync::Pending);
  });
  if (!rows) return;
  std::vector<std::int64_t> picked;
  for (const Usage& u : *rows) {
    const bool long_title = truncate_utf16_units(u.title, kWindowTitleUnits).second;
    const bool long_url = u.url && truncate_utf16_units(*u.url, kUrlUnits).second;
    if (long_title || long_url) picked.push_back(u.slot_id);
  }
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  for (std::int64_t id : picked) {
    write_or_log(engine.pool, {"reset the attempts of slot", id},
                 "UPDATE time_slots SET sync_attempts = 0 WHERE id = ?", id);
  }
  if (!picked.empty())
    log::info(kTarget, "[sync] reset sync_attempts for {} app_usage limit-stuck slot(s)", picked.size());
}

void release_held_slots(const Engine& engine, std::int64_t profile_id) {
  const UtcTime now = engine.host.clock->utc_now();
  if (!held_release_is_due(engine, profile_id, now)) return;
  auto released =
      execute(engine.pool,
              "UPDATE time_slots SET synced = ?, sync_attempts = 0, closed_reason = CASE WHEN "
              "closed_reason IN (?, ?) THEN NULL ELSE closed_reason END WHERE profile_id = ? AND synced = ?",
              db::SlotSync::Pending, db::closed_reason::kServerTrackingLimitReached,
              db::closed_reason::kServerTrackingNotAllowed, profile_id, db::SlotSync::HeldByPolicy);
  if (!released) {
    log::warn(kTarget, "[sync] could not release policy-held slots: {}", released.error().message);
    return;
  }
  if (*released > 0) {
    log::info(kTarget,
              "[sync] released {} policy-held slot(s) for another attempt (first cycle of the day or of this run) "
              "\u2014 a cap or a lock may have lifted since they were refused",
              *released);
  }
  record_held_release(engine, profile_id, now);
}

void sync_pending_notes(Cycle& cycle) {
  const Engine& engine = cycle.engine;
  auto notes = db::Note::list_pending_for_sync(engine.pool, cycle.profile_id, kAttemptCeiling);
  if (!notes) return;
  for (const db::Note& note : *notes) {
    const api::sync::NoteParams params{note.client_note_id, note.project_id, note.content, note.created_at};
    auto result = engine.net->post_note(*engine.client, cycle.token, cycle.context, params);
    if (!result && result.error().has_status(401)) {
      log::info(kTarget, "[sync] note {} 401 \u2014 refreshing token", note.id);
      if (auto token = refresh_token_for_retry(cycle.token, engine)) {
        cycle.token = *token;
        result = engine.net->post_note(*engine.client, cycle.token, cycle.context, params);
      }
    }
    if (result) {
      if (result->note_id && !result->note_id->empty()) {
        log::info(kTarget, "[sync] note {} synced (client_id={}, project={})", note.id, note.client_note_id,
                  log::escape(note.project_id));
        write_or_log(engine.pool, {"mark uploaded note", note.id},
                     "UPDATE notes SET synced = ?, remote_id = ? WHERE id = ?", db::NoteSync::Uploaded,
                     *result->note_id, note.id);
        ++cycle.uploaded;
      } else {
        log::error(kTarget, "[sync] note {} reported success with an empty noteId \u2014 keeping pending", note.id);
        write_or_log(engine.pool, {"count an attempt for note", note.id},
                     "UPDATE notes SET sync_attempts = sync_attempts + 1 WHERE id = ?", note.id);
      }
      continue;
    }
    const ApiError& error = result.error();
    if (error.has_status(409)) {
      log::info(kTarget, "[sync] note {} already on server (409 dedup) \u2014 marking synced", note.id);
      write_or_log(engine.pool, {"mark uploaded note", note.id}, "UPDATE notes SET synced = ? WHERE id = ?",
                   db::NoteSync::Uploaded, note.id);
      ++cycle.uploaded;
    } else if (error.kind() == ApiError::Kind::Other || error.status() == 401 ||
               (error.status() >= 500 && error.status() <= 599)) {
      log::warn(kTarget, "[sync] note {} skipped (auth/transient, no penalty, will retry): {}", note.id,
                error.to_string());
    } else {
      log::warn(kTarget, "[sync] note {} failed: {}", note.id, error.to_string());
      write_or_log(engine.pool, {"count an attempt for note", note.id},
                   "UPDATE notes SET sync_attempts = sync_attempts + 1 WHERE id = ?", note.id);
    }
  }
}

void discard_idle_window_screenshots(const Engine& engine) {
  struct Shot {
    std::int64_t id;
    std::string path;
  };
  auto rows = engine.pool.with_connection([](db::Connection& c) {
    return c.query(
        "SELECT DISTINCT s.id AS id, s.file_path AS file_path FROM screenshots s JOIN idle_periods ip ON "
        "ip.time_slot_id = s.time_slot_id WHERE s.synced = ? AND julianday(s.taken_at) > julianday(ip.started_at) "
        "AND julianday(s.taken_at) < julianday(ip.ended_at)",
        [](const db::Row& r) -> Result<Shot> {
          Shot s{r.i64("id"), r.text("file_path")};
          if (r.error()) return fail(*r.error());
          return s;
        },
        db::ScreenshotSync::Pending);
  });
  if (!rows) {
    log::error(kTarget, "[sync] failed to scan idle-window screenshots: {}", rows.error().message);
    return;
  }
  for (const Shot& shot : *rows) {
    if (auto marked = execute(engine.pool, "UPDATE screenshots SET synced = ? WHERE id = ?",
                              db::ScreenshotSync::Discarded, shot.id);
        !marked) {
      log::warn(kTarget, "[sync] failed to mark idle-window screenshot {} skipped \u2014 keeping file for retry: {}",
                shot.id, marked.error().message);
      continue;
    }
    if (::unlink(shot.path.c_str()) != 0 && errno != ENOENT) {
      log::warn(kTarget, "[sync] failed to remove idle-window screenshot file {}: {}", shot.path, os_error_text(errno));
    }
    log::info(kTarget, "[sync] discarded idle-window screenshot id={} (no screenshots during idle): {}", shot.id,
              shot.path);
  }
}

bool retry_orphan_screenshots(Cycle& cycle) {
  struct Orphan {
    PendingScreenshot shot;
    std::string remote_id;
  };
  auto rows = cycle.engine.pool.with_connection([&](db::Connection& c) {
    return c.query(
        "SELECT s.id AS id, s.file_path AS file_path, t.remote_id AS remote_id, t.activity_percent AS "
        "activity_percent, t.keyboard_percent AS keyboard_percent, t.mouse_percent AS mouse_percent, s.taken_at AS "
        "taken_at, s.client_screenshot_id AS client_screenshot_id FROM screenshots s JOIN time_slots t ON t.id = "
        "s.time_slot_id WHERE s.synced = ?4 AND s.sync_attempts < ?1 AND t.synced = ?5 AND t.remote_id IS NOT NULL "
        "AND t.remote_id != '' AND t.profile_id = ?2 LIMIT ?3",
        [](const db::Row& r) -> Result<Orphan> {
          Orphan o;
          o.shot.id = r.i64("id");
          o.shot.file_path = r.text("file_path");
          o.remote_id = r.text("remote_id");
          o.shot.activity_percent = r.i64("activity_percent");
          o.shot.keyboard_percent = r.i64("keyboard_percent");
          o.shot.mouse_percent = r.i64("mouse_percent");
          o.shot.taken_at = r.text("taken_at");
          o.shot.client_screenshot_id = r.opt_text("client_screenshot_id");
          if (r.error()) return fail(*r.error());
          return o;
        },
        kAttemptCeiling, cycle.profile_id, kOrphanScreenshotsPerCycle, db::ScreenshotSync::Pending,
        db::SlotSync::Uploaded);
  });
  if (!rows) {
    log::error(kTarget, "[sync] failed to fetch orphan screenshots: {} \u2014 skipping retry", rows.error().message);
    return true;
  }
  if (rows->empty()) return true;
  log::info(kTarget, "[sync] retrying {} orphan screenshots", rows->size());
  int transient_in_a_row = 0;
  for (const Orphan& o : *rows) {
    const std::string client_id = client_screenshot_id_for(cycle.engine.pool, o.shot.id, o.shot.client_screenshot_id);
    if (handle_screenshot_upload(cycle, o.shot, client_id, o.remote_id) != UploadOutcome::Transient) {
      transient_in_a_row = 0;
      continue;
    }
    // A server or network that keeps failing would hold the cycle for every upload's time-out.
    if (++transient_in_a_row >= kOrphanTransientStop) {
      log::warn(kTarget, "[sync] {} orphan screenshot uploads in a row failed transiently \u2014 the rest waits",
                transient_in_a_row);
      return false;
    }
  }
  return true;
}

bool sync_pending(const Engine& engine, bool& online, std::uint32_t consecutive_failures) {
  auto id = engine.host.device_id();
  if (!id) {
    log::error(kTarget, "[sync] failed to get device id: {}", id.error().message);
    return true;
  }

  auto current = db::User::get_current(engine.pool);
  if (!current) {
    log::error(kTarget, "[sync] failed to get current user: {}", current.error().message);
    return true;
  }
  if (!*current) {
    log::debug(kTarget, "[sync] no user logged in");
    return false;
  }
  const db::User& user = **current;
  Cycle cycle{engine, api::sync::SyncClientContext{.device_id = *id}, user.access_token, user.id};

  reset_app_usage_limit_stuck_attempts(engine, user.id);
  release_held_slots(engine, user.id);

  const bool now_online = engine.net->is_online(*engine.client);
  if (now_online != online) {
    engine.emit("connectivity-changed", now_online);
    online = now_online;
  }
  if (!now_online) {
    log::info(kTarget, "[sync] offline \u2014 skipping");
    return false;
  }

  if (user.token_expires_at) {
    std::int64_t remaining = 0;
    if (__builtin_sub_overflow(*user.token_expires_at, engine.now_secs(), &remaining)) {
      remaining = *user.token_expires_at < 0 ? INT64_MIN : INT64_MAX;
    }
    if (remaining <= proactive_refresh_ahead_secs(engine)) {
      log::info(kTarget, "[sync] token expires in {}s \u2014 proactively refreshing", remaining);
      std::optional<std::string> token;
      {
        std::lock_guard lock(*engine.refresh_lock);
        token = try_refresh(engine);
      }
      if (token) cycle.token = *token;
    }
  }

  std::uint64_t idle_timeout = kDefaultIdleTimeout;
  if (user.org_id) {
    auto cached = db::TrackingSettingsCache::get_for_user(engine.pool, user.id, *user.org_id);
    if (cached && *cached) idle_timeout = (*cached)->idle_timeout_seconds;
    bool location = false;
    auto again = db::TrackingSettingsCache::get_for_user(engine.pool, user.id, *user.org_id);
    if (again && *again) location = (*again)->location_tracking_enabled;
    if (should_refresh_network(engine, location)) {
      network::refresh::refresh_snapshot(*engine.client, engine.snapshot, cycle.token, *user.org_id, location);
    }
  }

  sync_pending_idle_periods(cycle);
  sync_pending_notes(cycle);
  discard_idle_window_screenshots(engine);

  const BatchOutcome batch = deliver_batch(cycle, idle_timeout, consecutive_failures);
  if (batch.ended) return batch.failed;

  const bool orphans_stalled = !retry_orphan_screenshots(cycle);
  post_sync_maintenance(engine, batch.accepted, user.id);
  // A cycle that sent no time entry but notes or idle periods has synced too.
  if (batch.accepted == 0 && cycle.uploaded > 0)
    engine.emit("sync-completed", timefmt::rfc3339_shortest(engine.host.clock->utc_now()));
  return batch.failed || orphans_stalled;
}

}  // namespace kelvaro::sync
