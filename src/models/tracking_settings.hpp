#pragma once
// The organisation's effective tracking settings and its tracking policy, with the JSON form the settings cache
// stores. Plain values: copy them freely, compare them field by field. Any thread may use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro {

// What is done with idle time. Wire texts "PROMPT", "ALWAYS", "NEVER" (exact case); display texts "Prompt",
// "Always", "Never" (log and audit lines).
enum class IdleKeepMode { Prompt, Always, Never };

std::string_view wire_text(IdleKeepMode mode);
std::string_view display_text(IdleKeepMode mode);
// Exact, case-sensitive; any other text is an error.
[[nodiscard]] Result<IdleKeepMode> idle_keep_mode_from_wire(std::string_view text);

// The organisation's rules on when tracking is allowed. Day names are "MONDAY" ... "SUNDAY" and are compared byte
// for byte by whoever reads them; `week_starts_on` counts from Sunday = 0 (7 or more counts as Monday).
struct TrackingPolicy {
  bool can_track_time = true;
  std::optional<double> daily_limit_hours;
  std::optional<double> weekly_limit_hours;
  std::vector<std::string> disabled_tracking_days;
  std::vector<std::string> daily_limit_days;
  std::uint8_t week_starts_on = 1;

  bool operator==(const TrackingPolicy&) const = default;
};

// JSON form, camelCase keys in the order canTrackTime, dailyLimitHours, weeklyLimitHours, disabledTrackingDays,
// dailyLimitDays, weekStartsOn. An absent or non-finite limit is written as null.
json::OrderedJson to_json(const TrackingPolicy& policy);
// Reads the policy from a parsed value: it must be an object; unknown keys are ignored, missing keys take their
// defaults; a wrong type (null included) or a `weekStartsOn` outside 0..255 is an error, and so is a key read here
// that json::parse_strict (which every caller parses with) found given twice.
[[nodiscard]] Result<TrackingPolicy> policy_from_json(const json::Json& value);
// Parses text strictly (trailing text and a duplicate of a key read are errors), then reads it as above.
[[nodiscard]] Result<TrackingPolicy> parse_policy(std::string_view text);

// The effective tracking settings of the active organisation. Default construction gives the built-in defaults.
struct TrackingSettings {
  std::uint64_t screenshot_interval_minutes = 10;
  std::uint64_t amount_of_screenshots_per_interval = 3;
  std::uint64_t idle_timeout_seconds = 300;
  bool app_tracking_enabled = true;
  bool screenshots_enabled = true;
  bool idle_detection_enabled = true;
  IdleKeepMode keep_idle_mode = IdleKeepMode::Prompt;
  bool full_url_tracking_enabled = false;
  bool require_notes = false;
  bool location_tracking_enabled = false;
  std::uint64_t break_duration_secs = 3600;
  TrackingPolicy policy;

  bool operator==(const TrackingSettings&) const = default;
};

// The largest value each integer setting may take, wherever it is read from. Far above any real setting, and low
// enough that no arithmetic on a setting (seconds of a slot, a signed 64-bit column) can overflow.
inline constexpr std::uint64_t kMaxScreenshotIntervalMinutes = 1440;  // a day
inline constexpr std::uint64_t kMaxScreenshotsPerInterval = 1000;
inline constexpr std::uint64_t kMaxIdleTimeoutSeconds = 86'400;  // a day
inline constexpr std::uint64_t kMaxBreakDurationSecs = 86'400;   // a day
// "invalid value for `{key}`: {value} is more than {max}" when `value` is over `max`.
[[nodiscard]] Result<void> check_setting_at_most(std::string_view key, std::uint64_t value, std::uint64_t max);

// JSON form with the twelve snake_case keys in field order; `policy` as its own object. Nothing is omitted.
json::OrderedJson to_json(const TrackingSettings& settings);
// Compact text of `to_json` (no blanks), the form the settings cache stores.
std::string to_json_text(const TrackingSettings& settings);
// Reads a parsed object: keys in any order, missing keys take the defaults, unknown keys are ignored; a wrong type
// (null included), a negative or fractional number, an integer over its bound above or an unknown keep-idle text is
// an error. Values are taken as
// stored, without the corrections the server conversion makes.
[[nodiscard]] Result<TrackingSettings> tracking_settings_from_json(const json::Json& value);
// Parses text strictly, then reads it as above.
[[nodiscard]] Result<TrackingSettings> parse_tracking_settings(std::string_view text);

}  // namespace kelvaro
