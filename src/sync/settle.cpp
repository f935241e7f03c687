#include "sync/settle.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "sync/target.hpp"

namespace kelvaro::sync {

using api::ApiError;

namespace {

struct PendingShot {
  std::int64_t id = 0;
  std::string file_path;
};

// The slot's new state and reason (a stored "CARRIED_OVER" stays); false, logged, when it could not be written.
bool write_settled(const db::Pool& pool, std::int64_t slot_id, std::string_view closing, db::SlotSync synced) {
  auto updated = pool.with_connection([&](db::Connection& c) {
    return c.execute(
        "UPDATE time_slots SET synced = ?, closed_reason = CASE WHEN closed_reason = ? THEN closed_reason ELSE ? END "
        "WHERE id = ?",
        synced, reason::kCarriedOver, closing, slot_id);
  });
  if (!updated) {
    log::error(kTarget, "[sync] could not settle slot {} as synced={} ({}): {} — it stays pending", slot_id,
               db::stored(synced), closing, updated.error().message);
    return false;
  }
  return true;
}

}  // namespace

void settle_slot_locally(const db::Pool& pool, std::int64_t slot_id, std::string_view closing, db::SlotSync synced,
                         Screenshots screenshots) {
  if (synced == db::SlotSync::HeldByPolicy || screenshots == Screenshots::Keep) {
    if (write_settled(pool, slot_id, closing, synced)) {
      log::warn(kTarget, "[sync] slot {} settled as synced={}: reason={}, its screenshots and idle periods kept",
                slot_id, db::stored(synced), closing);
    }
    return;
  }
  auto shots = pool.with_connection([&](db::Connection& c) {
    return c.query(
        "SELECT id, file_path FROM screenshots WHERE time_slot_id = ? AND synced = ?",
        [](const db::Row& row) -> Result<PendingShot> {
          PendingShot s{row.i64("id"), row.text("file_path")};
          if (row.error()) return fail(*row.error());
          return s;
        },
        slot_id, db::ScreenshotSync::Pending);
  });
  if (!shots) {
    log::error(kTarget, "[sync] failed to fetch screenshots for discarded slot {}: {} — files may linger on disk",
               slot_id, shots.error().message);
  }
  const std::vector<PendingShot> pending = shots ? std::move(*shots) : std::vector<PendingShot>{};

  for (const auto& shot : pending) {
    auto marked = pool.with_connection([&](db::Connection& c) {
      return c.execute("UPDATE screenshots SET synced = ? WHERE id = ?", db::ScreenshotSync::Discarded, shot.id);
    });
    if (!marked) {
      log::warn(kTarget,
                "[sync] could not mark screenshot {} of discarded slot {} as skipped ({}) — keeping the file for the "
                "next cycle",
                shot.id, slot_id, marked.error().message);
      continue;
    }
    std::error_code ec;
    const bool removed = std::filesystem::remove(shot.file_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "[sync] could not delete screenshot file {}: {}", log::escape(shot.file_path), ec.message());
    } else if (removed) {
      log::info(kTarget, "[sync] deleted screenshot file for discarded slot {}: {}", slot_id,
                log::escape(shot.file_path));
    }
  }

  if (!write_settled(pool, slot_id, closing, synced)) return;
  log::warn(kTarget, "[sync] slot {} settled as synced={}: reason={}, {} screenshot(s) cleaned", slot_id,
            db::stored(synced), closing, pending.size());
}

void emit_policy_refused(const SyncOutlets& outlets, std::string_view r) {
  if (outlets.events == nullptr) return;
  nlohmann::ordered_json payload;
  payload["reason"] = r;
  (void)outlets.events->emit_all("tracking-policy-refused", payload);
}

void emit_plain(const SyncOutlets& outlets, std::string_view event) {
  if (outlets.events == nullptr) return;
  (void)outlets.events->emit_all(event, nullptr);
}

void capture_sync_failure(const SyncOutlets& outlets, std::string_view message, crash::Level level,
                          std::string_view failure_stage, const ApiError& error, std::span<const SyncSlotMeta> slots,
                          std::size_t individual_success, std::size_t individual_failures) {
  if (!outlets.reporter) return;
  json::OrderedJson sample = json::OrderedJson::array();
  for (std::size_t i = 0; i < slots.size() && i < 10; ++i) {
    const auto& m = slots[i];
    // Alphabetical key order.
    json::OrderedJson s;
    s["activity_percent"] = m.activity_percent;
    s["app_usage_sent"] = m.app_usage_sent;
    s["client_id"] = m.client_id;
    s["duration_seconds"] = m.duration_seconds;
    s["entry_type"] = m.entry_type;
    s["is_break"] = m.is_break;
    s["slot_id"] = m.slot_id;
    s["started_at"] = m.started_at;
    sample.push_back(std::move(s));
  }
  crash::Scope scope;
  scope.tags["component"] = "sync";
  scope.tags["sync.endpoint"] = "desktop/time-entries/sync-v2";
  scope.tags["sync.failure_stage"] = std::string(failure_stage);
  scope.tags["sync.batch_size"] = std::to_string(slots.size());
  scope.tags["sync.individual_success"] = std::to_string(individual_success);
  scope.tags["sync.individual_failures"] = std::to_string(individual_failures);
  scope.extras["sync.error"] = error.to_string();
  scope.extras["sync.sample_slots"] = std::move(sample);
  scope.fingerprint = {"sync", std::string(failure_stage)};
  outlets.reporter->capture_message(message, level, scope);
}

}  // namespace kelvaro::sync
