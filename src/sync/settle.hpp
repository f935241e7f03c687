#pragma once
// What the engine does with a slot the server refuses for good, or one that must never be sent: a fixed vocabulary
// of closing reasons and the local settling that takes the slot out of the upload queue with its reason (what a
// refusal calls for is read in refusal.hpp). Called on the sync loop's task; everything here is synchronous.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "db/models/time_slot.hpp"
#include "db/pool.hpp"
#include "platform/crash/crash.hpp"
#include "platform/shell/events.hpp"

namespace kelvaro::sync {

// Closing reasons stored in time_slots.closed_reason.
namespace reason = db::closed_reason;

// What the cycle knows of one entry of a batch; the n-th meta belongs to the n-th entry.
struct SyncSlotMeta {
  std::string started_at;  // the start sent, in UTC with whole seconds and "+00:00"
  std::string client_id;
  std::vector<std::int64_t> app_usage_ids;  // in the order sent
  std::string entry_type;                   // "WORK" or "BREAK"
  std::int64_t slot_id = 0;
  std::size_t app_usage_sent = 0;
  std::int64_t duration_seconds = 0;
  std::int64_t activity_percent = 0;
  bool is_break = false;
  // The slot was posted before (an attempt on record, or a post this run that got no answer): a conflict then
  // means the server holds it.
  bool posted_before = false;

  bool operator==(const SyncSlotMeta&) const = default;
};

// Where the engine's events and crash reports go: the program's event sink and reporter, handed in by whoever
// starts the engine. Either may be null in tests; then nothing is sent there.
struct SyncOutlets {
  shell::EventSink* events = nullptr;
  std::shared_ptr<crash::CrashReporter> reporter{};
};

// What settling does with the slot's pending screenshots.
enum class Screenshots {
  Retire,  // discarded, files deleted: the slot never reaches the server
  Keep,    // left pending with their files: the server holds the slot, or a hold may be released
};

// Takes the slot out of the upload queue with `synced` (SettledLocally or HeldByPolicy) and `reason` (a stored
// "CARRIED_OVER" stays). A slot settled for good has its pending screenshots retired unless told to keep them; a slot
// held by a policy keeps them, to go up with the slot once the hold is released. Never fails its caller: each failed
// step is logged.
void settle_slot_locally(const db::Pool& pool, std::int64_t slot_id, std::string_view reason, db::SlotSync synced,
                         Screenshots screenshots = Screenshots::Retire);

// Sends "tracking-policy-refused" {"reason": ...} to all windows; a failed emit is ignored.
void emit_policy_refused(const SyncOutlets& outlets, std::string_view reason);
// Sends an event without payload (JSON null) to all windows; a failed emit is ignored.
void emit_plain(const SyncOutlets& outlets, std::string_view event);

// One tagged crash-report message about a failed batch, with a sample of at most ten of its slots.
void capture_sync_failure(const SyncOutlets& outlets, std::string_view message, crash::Level level,
                          std::string_view failure_stage, const api::ApiError& error,
                          std::span<const SyncSlotMeta> slots, std::size_t individual_success,
                          std::size_t individual_failures);

}  // namespace kelvaro::sync
