#pragma once
// The organisation's tracking policy as a decision: may a work session start (or keep running) now?
// Pure functions; any thread may call.
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/tracking_settings.hpp"

namespace kelvaro::policy {

enum class StartRefusal { NotAllowed, WeekdayLocked, DailyLimitReached, WeeklyLimitReached };

// "NOT_ALLOWED", "WEEKDAY_LOCKED", "DAILY_LIMIT_REACHED", "WEEKLY_LIMIT_REACHED": the form of JSON, events, log and
// audit lines.
std::string_view refusal_code(StartRefusal refusal);
// "NotAllowed", ...: debug texts only.
std::string_view refusal_name(StartRefusal refusal);

// "MONDAY" ... "SUNDAY" for weekday Monday = 0 ... Sunday = 6.
std::string_view day_name(std::uint8_t weekday_monday0);

// The limit in seconds of an hour figure: none for a missing, negative, infinite or NaN figure; otherwise the
// figure × 3600 rounded half away from zero, saturated at the signed 64-bit maximum.
std::optional<std::int64_t> limit_secs(std::optional<double> hours);

// True when the policy is the permissive default (allowed, no limits, no locked or limit days, week from Monday).
bool is_default(const TrackingPolicy& policy);

// First matching refusal, in order: not allowed, weekday locked, daily limit, weekly limit. `weekday` counts from
// Monday = 0; the totals are tracked seconds of the local day and week (callers add a running chunk themselves).
std::optional<StartRefusal> may_start(const TrackingPolicy& policy, std::uint8_t weekday, std::int64_t today_secs,
                                      std::int64_t week_secs);

}  // namespace kelvaro::policy
