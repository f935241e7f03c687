#pragma once
// The audit trail: fixed one-line records with the log target "audit". Every format of the program lives here;
// other areas call these functions. Any thread may call; nothing can fail towards the caller.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaro::audit {

inline constexpr std::string_view kTarget = "audit";

enum class AuditActor { User, Idle, Sleep, Break, System };
enum class IdleDecision { Keep, Discard, Stop };
enum class PermissionState { Granted, Denied, NeedsRestart };

// "[USER]", "[IDLE]", "[SLEEP]", "[BREAK]", "[SYSTEM]".
std::string_view actor_word(AuditActor actor);
// "KEEP", "DISCARD", "STOP".
std::string_view decision_word(IdleDecision decision);
// "granted", "denied", "needs_restart".
std::string_view permission_word(PermissionState state);

// Transition codes.
inline constexpr std::string_view kStartTracking = "START_TRACKING";
inline constexpr std::string_view kStopTracking = "STOP_TRACKING";
inline constexpr std::string_view kBreakStart = "BREAK_START";
inline constexpr std::string_view kBreakEnd = "BREAK_END";
inline constexpr std::string_view kDayRollover = "DAY_ROLLOVER";
inline constexpr std::string_view kChunkRollover = "CHUNK_ROLLOVER";
inline constexpr std::string_view kIdleWake = "IDLE_WAKE";

void transition(std::string_view code, AuditActor actor);
void idle_detected(std::uint64_t threshold_secs, std::uint64_t idle_secs, std::string_view mode,
                   std::uint32_t active_seconds);
void idle_answer(IdleDecision decision, std::uint64_t idle_duration_secs, std::uint64_t response_latency_secs);
// A negative gap is written as 0; the actor word is always [SLEEP].
void sleep_detected(std::int64_t gap_secs);
// `refusal_code` is a StartRefusal code ("NOT_ALLOWED", ...).
void start_refused(std::string_view refusal_code);
void policy_stopped(std::string_view refusal_code);
void crash_report_event(std::string_view id, std::string_view level, std::string_view kind);
void permission_status(std::string_view subject, PermissionState state);
void capability_unavailable(std::string_view subject, bool tracking);
void settings_changed(std::string_view key, std::string_view old_value, std::string_view new_value,
                      bool while_tracking);
void work_abandoned(std::int64_t slots, std::int64_t seconds);

}  // namespace kelvaro::audit
