#pragma once
// The time slot's vocabulary in the store: the upload states of `time_slots` and of the rows that belong to a slot,
// the reasons a slot is closed with, and the slot repairs that start-up and the sync engine both run. The states are
// the integers stored in `synced`: databases on disk hold them, so they never change. SQL built with them binds them
// as parameters. The repairs are synchronous and thread-safe.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "db/pool.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

// time_slots.synced
enum class SlotSync : std::int64_t {
  Pending = 0,         // final, waiting for upload
  Uploaded = 1,        // accepted by the server (remote_id holds its entry)
  OpenStub = 2,        // the open row of a running chunk or break, not final yet
  SettledLocally = 3,  // refused for good or never to be sent: out of the queue and of the day's totals
  HeldByPolicy = 4,    // refused by the organisation's tracking policy: sent again once the hold is released
};

// screenshots.synced
enum class ScreenshotSync : std::int64_t {
  Pending = 0,
  Uploaded = 1,
  Discarded = 3,  // never to be sent (taken during idle, or its slot settled), its file removed
};

// app_usage.synced
enum class AppUsageSync : std::int64_t { Pending = 0, Uploaded = 1 };

// idle_periods.synced
enum class IdlePeriodSync : std::int64_t { Pending = 0, Uploaded = 1 };

// The stored integer of a state (for logs and the timer's run-time parameter lists).
template <class State>
requires std::is_enum_v<State>
constexpr std::int64_t stored(State state) {
  return static_cast<std::int64_t>(state);
}

static_assert(stored(SlotSync::Pending) == 0 && stored(SlotSync::Uploaded) == 1 && stored(SlotSync::OpenStub) == 2 &&
              stored(SlotSync::SettledLocally) == 3 && stored(SlotSync::HeldByPolicy) == 4);
static_assert(stored(ScreenshotSync::Pending) == 0 && stored(ScreenshotSync::Uploaded) == 1 &&
              stored(ScreenshotSync::Discarded) == 3);
static_assert(stored(AppUsageSync::Pending) == 0 && stored(AppUsageSync::Uploaded) == 1);
static_assert(stored(IdlePeriodSync::Pending) == 0 && stored(IdlePeriodSync::Uploaded) == 1);

// Closing reasons stored in time_slots.closed_reason.
namespace closed_reason {
inline constexpr std::string_view kZeroActivityOverTimeout = "ZERO_ACTIVITY_OVER_TIMEOUT";
inline constexpr std::string_view kZeroDurationAfterAdjustment = "ZERO_DURATION_AFTER_ADJUSTMENT";
inline constexpr std::string_view kOverlappingWorkDuplicate = "OVERLAPPING_WORK_DUPLICATE";
inline constexpr std::string_view kServerNoAccess = "SERVER_NO_ACCESS";
inline constexpr std::string_view kServerProjectNotFound = "SERVER_PROJECT_NOT_FOUND";
inline constexpr std::string_view kServerInvalidTimeRange = "SERVER_INVALID_TIME_RANGE";
inline constexpr std::string_view kServerInvalidDuration = "SERVER_INVALID_DURATION";
inline constexpr std::string_view kServerUnprocessable = "SERVER_UNPROCESSABLE";
inline constexpr std::string_view kServerPermanentRejection = "SERVER_PERMANENT_REJECTION";
inline constexpr std::string_view kServerConflict = "SERVER_CONFLICT";
inline constexpr std::string_view kServerIdempotencyConflict = "SERVER_IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kServerTrackingLimitReached = "SERVER_TRACKING_LIMIT_REACHED";
inline constexpr std::string_view kServerTrackingNotAllowed = "SERVER_TRACKING_NOT_ALLOWED";
// Written by the timer on a slot carried over a day boundary; settling never replaces it.
inline constexpr std::string_view kCarriedOver = "CARRIED_OVER";
}  // namespace closed_reason

struct TimeSlot {
  // Ends the profile's open BREAK stubs at `now` (duration never negative) and makes them final. Returns the count.
  [[nodiscard]] static Result<std::int64_t> finalize_stale_break_stubs(const Pool& pool, std::int64_t profile_id,
                                                                       UtcTime now);
  // Makes the profile's open WORK stubs final as they stand (their last progress save). Returns the count.
  [[nodiscard]] static Result<std::int64_t> release_open_work_stubs(const Pool& pool, std::int64_t profile_id);
  // Deletes the profile's final WORK rows that never got a duration and ended (or started) more than ten minutes
  // ago. Returns the number of rows deleted.
  [[nodiscard]] static Result<std::int64_t> delete_stale_zero_duration_stubs(const Pool& pool, std::int64_t profile_id);
};

}  // namespace kelvaro::db
