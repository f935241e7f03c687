#pragma once
// The page commands that start, stop and pause tracked time. Each only queues one TimerCommand for the timer actor
// (the start after the organisation's policy allows it) and resolves as soon as it is queued. Before the tracking
// half has registered the timer, its settings and the store they answer kNotReadyText. Run as tasks on the runtime;
// several may run at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/clock.hpp"
#include "policy/policy.hpp"
#include "timer/slot_db.hpp"

namespace kelvaro::commands {

inline constexpr std::string_view kNotReadyText = "the timer is not running yet";
inline constexpr std::string_view kTimedOutText = "Timer command timed out — backend may be busy";
inline constexpr std::string_view kChannelClosedText = "channel closed";

// The refusal of start_worker_timer, which the page reads as {message, reason}; `reason` only for a policy refusal.
CommandError start_refusal(std::string message, std::optional<std::string> reason = std::nullopt);

// The policy pre-check of a start now: none when a start may be queued. The profile (`profile_id`: none when nobody
// is signed in or the lookup failed) and its totals in `slots` are read only when an hour cap is to be checked.
std::optional<policy::StartRefusal> refusal_for_start(const TrackingPolicy& policy, const Clock& clock,
                                                      const std::function<std::optional<std::int64_t>()>& profile_id,
                                                      timer::SlotDb& slots);

// {projectId} → null once Start is queued; a start_refusal otherwise.
rt::Task<Answer> start_worker_timer(Context ctx, std::string project_id);
// null once Stop (Break) is queued; kTimedOutText or kChannelClosedText otherwise.
rt::Task<Answer> stop_worker_timer(Context ctx, NoArgs);
rt::Task<Answer> break_worker_timer(Context ctx, NoArgs);

// The pages' reads of the timer. Blocking (the database): run them on the blocking pool. Never fail.
// Today's tracked seconds of the signed-in profile (profile 0 when nobody is signed in or the user cannot be read).
[[nodiscard]] Answer cmd_get_today_secs(const Context& ctx, const NoArgs&);
// {"is_running", "project_id", "on_break"}; not running, no project, no break before the timer exists.
[[nodiscard]] Answer cmd_get_timer_state(const Context& ctx, const NoArgs&);
// What waits for the server: app::unsynced_count.
[[nodiscard]] Answer cmd_get_unsynced_count(const Context& ctx, const NoArgs&);

}  // namespace kelvaro::commands
