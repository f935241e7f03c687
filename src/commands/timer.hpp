#pragma once
// The page commands that start, stop and pause tracked time. Each only queues one TimerCommand for the timer actor
// (the start after the organisation's policy allows it) and resolves as soon as it is queued. Run as tasks on the
// runtime; several may run at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "models/shared_cells.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "policy/policy.hpp"
#include "timer/slot_db.hpp"
#include "timer/state.hpp"

namespace kelvaro::commands {

inline constexpr auto kTimerSendLimit = std::chrono::seconds(5);
inline constexpr std::string_view kTimedOutText = "Timer command timed out — backend may be busy";
inline constexpr std::string_view kChannelClosedText = "channel closed";

// The rejection of start_worker_timer: {message, reason}, `reason` only for a policy refusal.
struct StartTimerError {
  std::string message;
  std::optional<std::string> reason;
  bool operator==(const StartTimerError&) const = default;
};
nlohmann::json to_json(const StartTimerError& e);

struct TimerCommandContext {
  timer::TimerCommandSender sender;
  SharedValue<TrackingSettings> settings;
  std::shared_ptr<timer::SlotDb> db;  // read-only totals
  std::shared_ptr<const Clock> clock;
  // The signed-in user's local id; none when nobody is signed in or the lookup failed.
  std::function<std::optional<std::int64_t>()> current_profile_id;
  rt::Duration send_limit = kTimerSendLimit;
};

// The policy pre-check of a start: none when a start may be queued now.
std::optional<policy::StartRefusal> refusal_for_start(const TimerCommandContext& ctx);

// {projectId} → null once Start is queued; a StartTimerError otherwise.
rt::Task<tl::expected<void, StartTimerError>> start_worker_timer(TimerCommandContext ctx, std::string project_id);
// null once Stop (Break) is queued; the plain time-out or "channel closed" text otherwise.
rt::Task<tl::expected<void, std::string>> stop_worker_timer(TimerCommandContext ctx);
rt::Task<tl::expected<void, std::string>> break_worker_timer(TimerCommandContext ctx);

// The pages' reads of the timer. Blocking (the database): run them on the blocking pool. Never fail.
// Today's tracked seconds of the signed-in profile (profile 0 when nobody is signed in or the user cannot be read).
std::uint64_t cmd_get_today_secs(const app::AppHandle& app);
// {"is_running", "project_id", "on_break"}; not running, no project, no break before the timer exists.
json::OrderedJson cmd_get_timer_state(const app::AppHandle& app);

}  // namespace kelvaro::commands
