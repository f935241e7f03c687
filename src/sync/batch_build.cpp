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

// The estimate's fixed share of every entry and every usage record.
constexpr std::size_t kRecordOverhead = 50;

Result<PendingSlot> read_slot(const db::Row& row) {
  PendingSlot s;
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

SlotScreen screen_slot(const PendingSlot& slot, std::int64_t idle_timeout_secs, UtcTime now,
                       std::span<const std::pair<UtcTime, UtcTime>> work_intervals) {
  SlotScreen screen;
  screen.is_break = slot.is_break != 0 || slot.time_type == "BREAK";
  // A WORK slot without confirmed activity that outlasted the idle timeout was never work.
  const std::int64_t activity = std::clamp<std::int64_t>(slot.activity_percent, 0, 100);
  if (slot.time_type == "WORK" && slot.is_break == 0 && activity == 0 && slot.tracked_secs == 0 &&
      slot.duration_secs > idle_timeout_secs && slot.closed_reason != reason::kCarriedOver) {
    screen.action = SlotScreen::Action::Settle;
    screen.reason = reason::kZeroActivityOverTimeout;
    return screen;
  }

  const UtcTime limit = now + kFutureTolerance;
  // A stamp that does not read stands for now. One never shortened for the clock's sake: the slot waits until the
  // clock has passed it.
  const auto instant = [&](const std::string& text, Stamp& read) {
    auto parsed = timefmt::parse_rfc3339(text);
    const UtcTime t = parsed ? *parsed : now;
    read = !parsed ? Stamp::Unreadable : t > limit ? Stamp::Ahead : Stamp::Read;
    return t;
  };
  screen.start = instant(slot.started_at, screen.started);
  screen.end = instant(slot.ended_at, screen.ended);
  if (screen.started == Stamp::Ahead || screen.ended == Stamp::Ahead) {
    screen.action = SlotScreen::Action::Wait;
    return screen;
  }

  screen.repaired = screen.started == Stamp::Unreadable || screen.ended == Stamp::Unreadable;
  screen.duration = screen.repaired ? seconds_precision_duration(screen.start, screen.end)
                                    : std::max<std::int64_t>(slot.duration_secs, 0);
  if (screen.duration == 0) {
    screen.action = SlotScreen::Action::Settle;
    screen.reason = reason::kZeroDurationAfterAdjustment;
    return screen;
  }
  if (!screen.is_break) {
    const bool overlaps = std::any_of(work_intervals.begin(), work_intervals.end(), [&](const auto& other) {
      return screen.start < other.second && other.first < screen.end;
    });
    if (overlaps) {
      screen.action = SlotScreen::Action::Settle;
      screen.reason = reason::kOverlappingWorkDuplicate;
      return screen;
    }
  }
  screen.action = SlotScreen::Action::Send;
  return screen;
}

namespace {

// What the screening found, as the log tells it.
void log_screen(const PendingSlot& slot, const SlotScreen& screen) {
  const auto stamp = [](Stamp read, std::string_view name, const std::string& text) {
    if (read == Stamp::Unreadable)
      log::warn(kTarget, "[sync] invalid {} format: {}, using now", name, log::escape(text));
    if (read == Stamp::Ahead) {
      log::warn(kTarget, "[sync] clock skew detected: {} {} is in future, holding the slot until the clock passes it",
                name, log::escape(text));
    }
  };
  stamp(screen.started, "started_at", slot.started_at);
  stamp(screen.ended, "ended_at", slot.ended_at);
  if (screen.action != SlotScreen::Action::Settle) return;
  if (screen.reason == reason::kZeroDurationAfterAdjustment) {
    log::warn(kTarget, "[sync] slot {} has zero duration after timestamp adjustment — discarding", slot.id);
  } else if (screen.reason == reason::kOverlappingWorkDuplicate) {
    log::warn(kTarget, "[sync] slot {} ({}..{}) overlaps an already-accepted WORK slot — discarding reboot duplicate",
              slot.id, timefmt::rfc3339_z(screen.start), timefmt::rfc3339_z(screen.end));
  }
}

// A slot's usage as it goes up: the records, their row ids in the same order, and their share of the estimate.
struct SlotUsage {
  std::vector<SyncAppUsage> records;
  std::vector<std::int64_t> ids;
  std::size_t bytes = 0;
};

// One batch on its way: the connection and its statements, the transaction of the batch's own row updates and the
// entries kept so far.
//
// The batch's own row updates share one transaction (a commit per row would cost more than all the rest). Settling
// writes through another connection, so the transaction is committed before it. Entries are only kept once their
// updates are stored: a failed commit drops the entries it covered and ends the batch. When no transaction can be
// had, each update stands alone.
class BatchWriter {
 public:
  BatchWriter(const db::Pool& pool, db::Connection& conn)
      : pool_(pool), conn_(conn), slot_usage_(conn, kSlotUsage), normalize_usage_(conn, kNormalizeUsage) {}

  SyncBatch batch;
  // A store kept busy by another writer makes every statement wait out the busy time-out: the first busy failure
  // ends the batch, and the slots after it wait for the next cycle.
  bool busy = false;

  void open() {
    if (tx_) return;
    stored_ = batch.size();
    if (auto begun = conn_.begin()) tx_.emplace(std::move(*begun));
  }

  // False, logged, when the commit failed; the entries it covered are dropped.
  bool commit() {
    if (!tx_) return true;
    auto committed = tx_->commit();
    tx_.reset();
    if (!committed) {
      log::error(kTarget, "[sync] failed to store the batch's row updates: {} — {} slot(s) wait for the next cycle",
                 committed.error().message, batch.size() - stored_);
      batch.entries.resize(stored_);
      batch.metas.resize(stored_);
      return false;
    }
    return true;
  }

  // False when the batch must end here: the updates before could not be stored.
  bool settle(std::int64_t slot_id, std::string_view why) {
    if (!commit()) return false;
    settle_slot_locally(pool_, slot_id, why, db::SlotSync::SettledLocally);
    return true;
  }

  // The repaired stamps and duration of a slot about to be sent; false, logged, when they could not be written.
  bool store_repair(const PendingSlot& slot, const SlotScreen& screen) {
    const std::string start_text = timefmt::rfc3339_z(screen.start);
    const std::string end_text = timefmt::rfc3339_z(screen.end);
    auto written = conn_.execute("UPDATE time_slots SET started_at = ?, ended_at = ?, duration_secs = ? WHERE id = ?",
                                 start_text, end_text, screen.duration, slot.id);
    if (!written) {
      log::error(kTarget, "[sync] failed to persist timestamp repair for slot {} — skipping this cycle: {}", slot.id,
                 written.error().message);
      note_busy(written.error());
      return false;
    }
    log::warn(kTarget,
              "[sync] slot {} timestamps repaired for sync determinism: started_at={} ended_at={} duration={}s",
              slot.id, start_text, end_text, screen.duration);
    return true;
  }

  // The slot's pending usage clipped to its window and cut to the server's limits, each row's clipped start and
  // duration written back; nothing when the slot must wait for the next cycle.
  std::optional<SlotUsage> usage_of(const PendingSlot& slot, const SlotScreen& screen) {
    auto usage_rows = slot_usage_.query(read_usage, slot.id, db::AppUsageSync::Pending);
    if (!usage_rows) {
      log::error(kTarget, "[sync] failed to fetch app_usage for slot {}: {} — skipping slot", slot.id,
                 usage_rows.error().message);
      note_busy(usage_rows.error());
      return std::nullopt;
    }
    SlotUsage usage;
    std::size_t truncated = 0;
    std::size_t dropped = 0;
    for (const UsageRow& row : *usage_rows) {
      if (usage.records.size() >= kAppUsagePerEntry) break;
      const auto clipped = clip_usage(row, screen.start, screen.end);
      if (!clipped) {
        ++dropped;
        if (auto z = normalize_usage_.run(row.started_at, 0, row.id); !z) {
          log::error(kTarget, "[sync] failed to zero out-of-bounds app_usage row {} for slot {}: {}", row.id, slot.id,
                     z.error().message);
        }
        continue;
      }
      const std::string usage_start = timefmt::rfc3339_z(clipped->first);
      // Sent without this row the entry would be stored and deduped on the re-send, and the row lost: the slot
      // waits for the next cycle instead.
      if (auto w = normalize_usage_.run(usage_start, clipped->second, row.id); !w) {
        log::error(kTarget, "[sync] failed to normalize app_usage row {} for slot {}: {} — skipping slot", row.id,
                   slot.id, w.error().message);
        note_busy(w.error());
        return std::nullopt;
      }
      auto [title, title_cut] = truncate_utf16_units(row.window_title, kWindowTitleUnits);
      std::optional<std::string> url;
      if (row.url) {
        auto [cut_url, url_cut] = truncate_utf16_units(*row.url, kUrlUnits);
        url = std::move(cut_url);
        truncated += url_cut ? 1 : 0;
      }
      truncated += title_cut ? 1 : 0;
      usage.bytes += row.app_name.size() + title.size() + (url ? url->size() : 0) + kRecordOverhead;
      usage.records.push_back({row.app_name, std::move(title), std::move(url), clipped->second, usage_start});
      usage.ids.push_back(row.id);
    }
    if (truncated > 0) {
      log::warn(kTarget, "[sync] truncated {} app_usage field(s) for slot {} to server limits", truncated, slot.id);
    }
    if (dropped > 0) {
      log::warn(kTarget, "[sync] dropped {} out-of-bounds app_usage row(s) for slot {}", dropped, slot.id);
    }
    return usage;
  }

  // The slot's client id, a new one stored first; nothing when it could not be stored. An empty id counts as none:
  // the server would take every slot sent with it for one and the same entry.
  std::optional<std::string> client_id_of(const PendingSlot& slot) {
    if (slot.client_id && !slot.client_id->empty()) return *slot.client_id;
    std::string client_id = uuid::new_v4();
    // Sent under an id nobody remembers, a lost reply would make the next cycle's post a second entry: the slot
    // waits until its id is stored.
    if (auto stored_id = conn_.execute("UPDATE time_slots SET client_id = ? WHERE id = ?", client_id, slot.id);
        !stored_id) {
      log::error(kTarget, "[sync] failed to store a client id for slot {} — skipping this cycle: {}", slot.id,
                 stored_id.error().message);
      note_busy(stored_id.error());
      return std::nullopt;
    }
    return client_id;
  }

 private:
  void note_busy(const Error& error) {
    if (!db::is_busy_error(error)) return;
    log::warn(kTarget, "[sync] the store is busy — the rest of the batch waits for the next cycle");
    busy = true;
  }

  const db::Pool& pool_;
  db::Connection& conn_;
  db::ReusedStatement slot_usage_;
  db::ReusedStatement normalize_usage_;
  std::optional<db::Transaction> tx_;
  std::size_t stored_ = 0;  // the entries whose updates were stored before the open transaction
};

// The entry to post for a screened slot and what the cycle keeps of it.
std::pair<SyncTimeEntry, SyncSlotMeta> entry_of(const PendingSlot& slot, const SlotScreen& screen, SlotUsage usage,
                                                const std::string& client_id) {
  const std::int64_t activity = std::clamp<std::int64_t>(slot.activity_percent, 0, 100);
  const std::string entry_type = screen.is_break ? "BREAK" : "WORK";

  SyncTimeEntry entry;
  entry.project_id = slot.project_id;
  entry.started_at = local_rfc3339(screen.start);
  entry.ended_at = local_rfc3339(screen.end);
  entry.started_at_local_date = slot.started_at_local_date;
  entry.duration_seconds = screen.duration;
  entry.activity_percent = activity;
  entry.keyboard_activity_percent = std::clamp<std::int64_t>(slot.keyboard_percent, 0, activity);
  entry.mouse_activity_percent = std::clamp<std::int64_t>(slot.mouse_percent, 0, activity);
  entry.app_activity = std::move(usage.records);
  entry.client_id = client_id;
  entry.type = entry_type;
  // Without an address or a MAC there is no location to send, and a stored reason alone is not sent.
  if (slot.network_public_ip || slot.network_gateway_mac) {
    entry.network = SyncNetwork{slot.network_public_ip, slot.network_gateway_mac, slot.network_unavailability_reason};
  }

  SyncSlotMeta meta;
  meta.started_at = utc_rfc3339_offset(screen.start);
  meta.client_id = client_id;
  meta.app_usage_sent = usage.ids.size();
  meta.app_usage_ids = std::move(usage.ids);
  meta.entry_type = entry_type;
  meta.slot_id = slot.id;
  meta.duration_seconds = screen.duration;
  meta.activity_percent = activity;
  meta.is_break = slot.is_break != 0;
  meta.posted_before = slot.sync_attempts > 0;
  return {std::move(entry), std::move(meta)};
}

}  // namespace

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

  BatchWriter writer(pool, conn);
  SyncBatch& batch = writer.batch;
  std::size_t total = 0;
  std::vector<std::pair<UtcTime, UtcTime>> work_intervals;
  std::int64_t considered = 0;

  for (const PendingSlot& slot : *rows) {
    if (writer.busy) break;
    if (deferred.contains(slot.id)) continue;
    if (++considered > kBatchSize) break;
    const std::size_t base = slot.project_id.size() + slot.started_at.size() + slot.ended_at.size() + kRecordOverhead;
    if (total + base > kPayloadLimit && !batch.empty()) {
      log::info(kTarget, "[sync] payload size limit reached ({}/{}), stopping batch", total, kPayloadLimit);
      break;
    }

    const SlotScreen screen = screen_slot(slot, idle_timeout_secs, time.utc_now(), work_intervals);
    log_screen(slot, screen);
    if (screen.action == SlotScreen::Action::Wait) continue;
    if (screen.action == SlotScreen::Action::Settle) {
      if (!writer.settle(slot.id, screen.reason)) return std::move(batch);
      continue;
    }

    writer.open();
    if (screen.repaired && !writer.store_repair(slot, screen)) continue;
    auto usage = writer.usage_of(slot, screen);
    if (!usage) continue;
    if (total + base + usage->bytes > kPayloadLimit && !batch.empty()) {
      log::info(kTarget, "[sync] payload size limit reached with app_usage, stopping batch");
      break;
    }
    auto client_id = writer.client_id_of(slot);
    if (!client_id) continue;

    if (!screen.is_break) work_intervals.emplace_back(screen.start, screen.end);
    total += base + usage->bytes;
    auto [entry, meta] = entry_of(slot, screen, std::move(*usage), *client_id);
    batch.entries.push_back(std::move(entry));
    batch.metas.push_back(std::move(meta));
  }
  // A failed commit is logged and drops the entries it covered; the batch goes with the rest.
  writer.commit();
  return std::move(batch);
}

}  // namespace kelvaro::sync
