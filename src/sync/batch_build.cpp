#include "sync/batch_build.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/models/time_slot.hpp"
#include "db/reused_statement.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"
#include "sync/target.hpp"

namespace kelvaro::sync {

namespace {

using namespace std::chrono;
using api::sync::SyncAppUsage;
using api::sync::SyncNetwork;
using api::sync::SyncTimeEntry;

// Timestamps up to this far in the future are taken as sent; later ones are clock skew.
constexpr auto kFutureTolerance = seconds(300);
// The estimate's fixed share of every entry and every usage record.
constexpr std::size_t kRecordOverhead = 50;

struct PendingSlotRow {
  std::int64_t id = 0;
  std::string project_id;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_secs = 0;
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_percent = 0;
  std::int64_t mouse_percent = 0;
  std::optional<std::string> client_id;
  std::int64_t is_break = 0;
  std::string time_type;
  std::int64_t tracked_secs = 0;
  std::optional<std::string> network_public_ip;
  std::optional<std::string> network_gateway_mac;
  std::optional<std::string> network_unavailability_reason;
  std::optional<std::string> closed_reason;
  std::optional<std::string> started_at_local_date;
  std::int64_t sync_attempts = 0;
};

Result<PendingSlotRow> read_slot(const db::Row& row) {
  PendingSlotRow s;
  s.id = row.i64("id");
  s.project_id = row.text("project_id");
  s.started_at = row.text("started_at");
  s.ended_at = row.text("ended_at");
  s.duration_secs = row.i64("duration_secs");
  s.activity_percent = row.i64("activity_percent");
  s.keyboard_percent = row.i64("keyboard_percent");
  s.mouse_percent = row.i64("mouse_percent");
  s.client_id = row.opt_text("client_id");
  s.is_break = row.i64("is_break");
  s.time_type = row.text("time_type");
  s.tracked_secs = row.i64("tracked_secs");
  s.network_public_ip = row.opt_text("network_public_ip");
  s.network_gateway_mac = row.opt_text("network_gateway_mac");
  s.network_unavailability_reason = row.opt_text("network_unavailability_reason");
  s.closed_reason = row.opt_text("closed_reason");
  s.started_at_local_date = row.opt_text("started_at_local_date");
  s.sync_attempts = row.opt_i64("sync_attempts").value_or(0);
  if (row.error()) return fail(*row.error());
  return s;
}

struct UsageRow {
  std::int64_t id = 0;
  std::string app_name;
  std::string window_title;
  std::optional<std::string> url;
  std::int64_t duration_secs = 0;
  std::string started_at;
};

Result<UsageRow> read_usage(const db::Row& row) {
  UsageRow u;
  u.id = row.i64("id");
  u.app_name = row.text("app_name");
  u.window_title = row.text("window_title");
  u.url = row.opt_text("url");
  u.duration_secs = row.i64("duration_secs");
  u.started_at = row.text("started_at");
  if (row.error()) return fail(*row.error());
  return u;
}

// Slots stamped later than the clock allows (the clock was set back) wait until the clock passes them, and take no
// place in the batch meanwhile; a stamp SQLite cannot read is left to the repair below.
constexpr std::string_view kPendingSlots =
    "SELECT id, project_id, started_at, ended_at, duration_secs, activity_percent, keyboard_percent, mouse_percent, "
    "client_id, is_break, time_type, tracked_secs, network_public_ip, network_gateway_mac, "
    "network_unavailability_reason, closed_reason, started_at_local_date, sync_attempts FROM time_slots "
    "WHERE profile_id = ?1 AND synced = ?5 AND ended_at IS NOT NULL AND duration_secs > 0 AND sync_attempts < ?2 "
    "AND COALESCE(julianday(started_at) > julianday(?4), 0) = 0 "
    "AND COALESCE(julianday(ended_at) > julianday(?4), 0) = 0 "
    "ORDER BY id LIMIT ?3";

constexpr std::string_view kSlotUsage =
    "SELECT id, app_name, window_title, url, duration_secs, started_at FROM app_usage "
    "WHERE time_slot_id = ? AND synced = ? AND trim(app_name) != '' ORDER BY id";

// The usage row clipped to the slot's window: its start (whole seconds) and duration, or nothing when it lies
// outside.
std::optional<std::pair<UtcTime, std::int64_t>> clip_usage(const UsageRow& row, UtcTime slot_start, UtcTime slot_end) {
  auto parsed = timefmt::parse_rfc3339(row.started_at);
  if (!parsed) return std::nullopt;
  const UtcTime start = *parsed;
  if (row.duration_secs <= 0) {
    if (slot_start <= start && start < slot_end) return std::pair{floor<seconds>(start), std::int64_t{0}};
    return std::nullopt;
  }
  // The row's end without forming an instant past the clock's range: a row that reaches the slot's end (however
  // far beyond) ends there.
  UtcTime row_end = slot_end;
  if (start < slot_end) {
    const auto room = ceil<seconds>(slot_end - start).count();
    if (row.duration_secs < room) row_end = start + seconds(row.duration_secs);
  }
  const UtcTime clipped_start = std::max(start, slot_start);
  const UtcTime clipped_end = std::min(row_end, slot_end);
  const auto duration = seconds_precision_duration(clipped_start, clipped_end);
  if (duration == 0) return std::nullopt;
  return std::pair{floor<seconds>(clipped_start), duration};
}

constexpr std::string_view kNormalizeUsage = "UPDATE app_usage SET started_at = ?, duration_secs = ? WHERE id = ?";

}  // namespace

std::int64_t seconds_precision_duration(UtcTime start, UtcTime end) {
  const auto d = (floor<seconds>(end) - floor<seconds>(start)).count();
  return d < 0 ? 0 : d;
}

Result<void> persist_normalized_app_usage(const db::Pool& pool, std::int64_t app_usage_id, std::string_view started_at,
                                          std::int64_t duration_secs) {
  auto r = pool.with_connection(
      [&](db::Connection& c) { return c.execute(kNormalizeUsage, started_at, duration_secs, app_usage_id); });
  if (!r) return fail(r.error());
  return {};
}

std::pair<std::string, bool> truncate_utf16_units(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte; four-byte sequences are the characters above U+FFFF.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t cost = len == 4 ? 2 : 1;
    if (units + cost > max_units) return {std::string(text.substr(0, i)), true};
    units += cost;
    i += std::min(len, text.size() - i);
  }
  return {std::string(text), false};
}

std::string local_rfc3339(UtcTime t) {
  const std::tm local = timefmt::to_local_tm(t);
  const long offset = local.tm_gmtoff;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (offset == 0) return out + "Z";
  const long magnitude = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

std::string utc_rfc3339_offset(UtcTime t) {
  return timefmt::format_date_time(t, '-', 'T', ':') + "+00:00";
}

Result<SyncBatch> build_entries(std::int64_t profile_id, std::int64_t idle_timeout_secs, const db::Pool& pool,
                                const Clock* clock, const std::set<std::int64_t>& deferred) {
  const Clock& time = clock != nullptr ? *clock : *SystemClock::shared();
  // One connection for the whole batch.
  auto lent = pool.acquire();
  if (!lent) return fail(lent.error());
  db::Connection& conn = **lent;
  // Deferred slots are read past and skipped, so that they do not take the places of later slots.
  const auto read_limit = kBatchSize + static_cast<std::int64_t>(deferred.size());
  auto rows = conn.query(kPendingSlots, read_slot, profile_id, kAttemptCeiling, read_limit,
                         timefmt::rfc3339_z(time.utc_now() + kFutureTolerance), db::SlotSync::Pending);
  if (!rows) return fail(rows.error());
  db::ReusedStatement slot_usage(conn, kSlotUsage);
  db::ReusedStatement normalize_usage(conn, kNormalizeUsage);

  SyncBatch batch;
  std::size_t total = 0;
  std::vector<std::pair<UtcTime, UtcTime>> work_intervals;

  // The batch's own row updates share one transaction (a commit per row would cost more than all the rest). Settling
  // writes through another connection, so the transaction is committed before it. Entries are only kept once their
  // updates are stored: a failed commit drops the entries it covered and ends the batch. When no transaction can be
  // had, each update stands alone.
  std::optional<db::Transaction> tx;
  std::size_t stored = 0;
  const auto open = [&] {
    if (tx) return;
    stored = batch.size();
    if (auto begun = conn.begin()) tx.emplace(std::move(*begun));
  };
  const auto commit = [&]() -> bool {
    if (!tx) return true;
    auto committed = tx->commit();
    tx.reset();
    if (!committed) {
      log::error(kTarget, "[sync] failed to store the batch's row updates: {} — {} slot(s) wait for the next cycle",
                 committed.error().message, batch.size() - stored);
      batch.entries.resize(stored);
      batch.metas.resize(stored);
      return false;
    }
    return true;
  };
  const auto settle = [&](std::int64_t slot_id, std::string_view why) {
    if (!commit()) return false;
    settle_slot_locally(pool, slot_id, why, db::SlotSync::SettledLocally);
    return true;
  };

  // A store kept busy by another writer makes every statement wait out the busy time-out: the first busy failure
  // ends the batch, and the slots after it wait for the next cycle.
  bool busy = false;
  const auto note_busy = [&](const Error& error) {
    if (!db::is_busy_error(error)) return;
    log::warn(kTarget, "[sync] the store is busy — the rest of the batch waits for the next cycle");
    busy = true;
  };
  std::int64_t considered = 0;

  for (const PendingSlotRow& slot : *rows) {
    if (busy) break;
    if (deferred.contains(slot.id)) continue;
    if (++considered > kBatchSize) break;
    const std::size_t base = slot.project_id.size() + slot.started_at.size() + slot.ended_at.size() + kRecordOverhead;
    if (total + base > kPayloadLimit && !batch.empty()) {
      log::info(kTarget, "[sync] payload size limit reached ({}/{}), stopping batch", total, kPayloadLimit);
      break;
    }

    const std::int64_t activity = std::clamp<std::int64_t>(slot.activity_percent, 0, 100);
    const std::int64_t keyboard = std::clamp<std::int64_t>(slot.keyboard_percent, 0, activity);
    const std::int64_t mouse = std::clamp<std::int64_t>(slot.mouse_percent, 0, activity);

    // A WORK slot without confirmed activity that outlasted the idle timeout was never work.
    if (slot.time_type == "WORK" && slot.is_break == 0 && activity == 0 && slot.tracked_secs == 0 &&
        slot.duration_secs > idle_timeout_secs && slot.closed_reason != reason::kCarriedOver) {
      if (!settle(slot.id, reason::kZeroActivityOverTimeout)) return batch;
      continue;
    }

    const UtcTime now = time.utc_now();
    const UtcTime limit = now + kFutureTolerance;
    bool repaired = false;
    bool ahead = false;
    const auto instant = [&](const std::string& text, std::string_view name) {
      auto parsed = timefmt::parse_rfc3339(text);
      UtcTime t = now;
      if (parsed) {
        t = *parsed;
      } else {
        log::warn(kTarget, "[sync] invalid {} format: {}, using now", name, log::escape(text));
        repaired = true;
      }
      // Never shortened for the clock's sake: the slot waits until the clock has passed it.
      if (t > limit) {
        log::warn(kTarget, "[sync] clock skew detected: {} {} is in future, holding the slot until the clock passes it",
                  name, log::escape(text));
        ahead = true;
      }
      return t;
    };
    const UtcTime start = instant(slot.started_at, "started_at");
    const UtcTime end = instant(slot.ended_at, "ended_at");
    if (ahead) continue;

    const std::int64_t duration =
        repaired ? seconds_precision_duration(start, end) : std::max<std::int64_t>(slot.duration_secs, 0);
    if (duration == 0) {
      log::warn(kTarget, "[sync] slot {} has zero duration after timestamp adjustment — discarding", slot.id);
      if (!settle(slot.id, reason::kZeroDurationAfterAdjustment)) return batch;
      continue;
    }

    const bool is_break = slot.is_break != 0 || slot.time_type == "BREAK";
    const std::string entry_type = is_break ? "BREAK" : "WORK";

    if (!is_break) {
      const bool overlaps = std::any_of(work_intervals.begin(), work_intervals.end(),
                                        [&](const auto& other) { return start < other.second && other.first < end; });
      if (overlaps) {
        log::warn(kTarget,
                  "[sync] slot {} ({}..{}) overlaps an already-accepted WORK slot — discarding reboot duplicate",
                  slot.id, timefmt::rfc3339_z(start), timefmt::rfc3339_z(end));
        if (!settle(slot.id, reason::kOverlappingWorkDuplicate)) return batch;
        continue;
      }
    }

    open();
    if (repaired) {
      const std::string start_text = timefmt::rfc3339_z(start);
      const std::string end_text = timefmt::rfc3339_z(end);
      auto written = conn.execute("UPDATE time_slots SET started_at = ?, ended_at = ?, duration_secs = ? WHERE id = ?",
                                  start_text, end_text, duration, slot.id);
      if (!written) {
        log::error(kTarget, "[sync] failed to persist timestamp repair for slot {} — skipping this cycle: {}", slot.id,
                   written.error().message);
        note_busy(written.error());
        continue;
      }
      log::warn(kTarget,
                "[sync] slot {} timestamps repaired for sync determinism: started_at={} ended_at={} duration={}s",
                slot.id, start_text, end_text, duration);
    }

    auto usage_rows = slot_usage.query(read_usage, slot.id, db::AppUsageSync::Pending);
    if (!usage_rows) {
      log::error(kTarget, "[sync] failed to fetch app_usage for slot {}: {} — skipping slot", slot.id,
                 usage_rows.error().message);
      note_busy(usage_rows.error());
      continue;
    }

    std::vector<SyncAppUsage> usage;
    std::vector<std::int64_t> usage_ids;
    std::size_t usage_bytes = 0;
    std::size_t truncated = 0;
    std::size_t dropped = 0;
    bool usage_ready = true;
    for (const UsageRow& row : *usage_rows) {
      if (usage.size() >= kAppUsagePerEntry) break;
      const auto clipped = clip_usage(row, start, end);
      if (!clipped) {
        ++dropped;
        if (auto z = normalize_usage.run(row.started_at, 0, row.id); !z) {
          log::error(kTarget, "[sync] failed to zero out-of-bounds app_usage row {} for slot {}: {}", row.id, slot.id,
                     z.error().message);
        }
        continue;
      }
      const std::string usage_start = timefmt::rfc3339_z(clipped->first);
      // Sent without this row the entry would be stored and deduped on the re-send, and the row lost: the slot
      // waits for the next cycle instead.
      if (auto w = normalize_usage.run(usage_start, clipped->second, row.id); !w) {
        log::error(kTarget, "[sync] failed to normalize app_usage row {} for slot {}: {} — skipping slot", row.id,
                   slot.id, w.error().message);
        note_busy(w.error());
        usage_ready = false;
        break;
      }
      auto [title, title_cut] = truncate_utf16_units(row.window_title, kWindowTitleUnits);
      std::optional<std::string> url;
      if (row.url) {
        auto [cut_url, url_cut] = truncate_utf16_units(*row.url, kUrlUnits);
        url = std::move(cut_url);
        truncated += url_cut ? 1 : 0;
      }
      truncated += title_cut ? 1 : 0;
      usage_bytes += row.app_name.size() + title.size() + (url ? url->size() : 0) + kRecordOverhead;
      usage.push_back({row.app_name, std::move(title), std::move(url), clipped->second, usage_start});
      usage_ids.push_back(row.id);
    }
    if (!usage_ready) continue;
    if (truncated > 0) {
      log::warn(kTarget, "[sync] truncated {} app_usage field(s) for slot {} to server limits", truncated, slot.id);
    }
    if (dropped > 0) {
      log::warn(kTarget, "[sync] dropped {} out-of-bounds app_usage row(s) for slot {}", dropped, slot.id);
    }

    if (total + base + usage_bytes > kPayloadLimit && !batch.empty()) {
      log::info(kTarget, "[sync] payload size limit reached with app_usage, stopping batch");
      break;
    }

    // An empty id counts as none: the server would take every slot sent with it for one and the same entry.
    std::string client_id;
    if (slot.client_id && !slot.client_id->empty()) {
      client_id = *slot.client_id;
    } else {
      client_id = uuid::new_v4();
      // Sent under an id nobody remembers, a lost reply would make the next cycle's post a second entry: the slot
      // waits until its id is stored.
      if (auto stored_id = conn.execute("UPDATE time_slots SET client_id = ? WHERE id = ?", client_id, slot.id);
          !stored_id) {
        log::error(kTarget, "[sync] failed to store a client id for slot {} — skipping this cycle: {}", slot.id,
                   stored_id.error().message);
        note_busy(stored_id.error());
        continue;
      }
    }

    SyncTimeEntry entry;
    entry.project_id = slot.project_id;
    entry.started_at = local_rfc3339(start);
    entry.ended_at = local_rfc3339(end);
    entry.started_at_local_date = slot.started_at_local_date;
    entry.duration_seconds = duration;
    entry.activity_percent = activity;
    entry.keyboard_activity_percent = keyboard;
    entry.mouse_activity_percent = mouse;
    entry.app_activity = std::move(usage);
    entry.client_id = client_id;
    entry.type = entry_type;
    // Without an address or a MAC there is no location to send, and a stored reason alone is not sent.
    if (slot.network_public_ip || slot.network_gateway_mac) {
      entry.network = SyncNetwork{slot.network_public_ip, slot.network_gateway_mac, slot.network_unavailability_reason};
    }

    SyncSlotMeta meta;
    meta.started_at = utc_rfc3339_offset(start);
    meta.client_id = client_id;
    meta.app_usage_sent = usage_ids.size();
    meta.app_usage_ids = std::move(usage_ids);
    meta.entry_type = entry_type;
    meta.slot_id = slot.id;
    meta.duration_seconds = duration;
    meta.activity_percent = activity;
    meta.is_break = slot.is_break != 0;
    meta.posted_before = slot.sync_attempts > 0;

    if (!is_break) work_intervals.emplace_back(start, end);
    total += base + usage_bytes;
    batch.entries.push_back(std::move(entry));
    batch.metas.push_back(std::move(meta));
  }
  (void)commit();
  return batch;
}

}  // namespace kelvaro::sync
