#include "platform/base/audit.hpp"

#include <algorithm>

#include "platform/base/log.hpp"

namespace kelvaro::audit {

std::string_view actor_word(AuditActor actor) {
  switch (actor) {
    case AuditActor::User:
      return "[USER]";
    case AuditActor::Idle:
      return "[IDLE]";
    case AuditActor::Sleep:
      return "[SLEEP]";
    case AuditActor::Break:
      return "[BREAK]";
    case AuditActor::System:
      return "[SYSTEM]";
  }
  return "[SYSTEM]";
}

std::string_view decision_word(IdleDecision decision) {
  switch (decision) {
    case IdleDecision::Keep:
      return "KEEP";
    case IdleDecision::Discard:
      return "DISCARD";
    case IdleDecision::Stop:
      return "STOP";
  }
  return "STOP";
}

std::string_view permission_word(PermissionState state) {
  switch (state) {
    case PermissionState::Granted:
      return "granted";
    case PermissionState::Denied:
      return "denied";
    case PermissionState::NeedsRestart:
      return "needs_restart";
  }
  return "denied";
}

void transition(std::string_view code, AuditActor actor) {
  log::info(kTarget, "{} by {}", code, actor_word(actor));
}

void idle_detected(std::uint64_t threshold_secs, std::uint64_t idle_secs, std::string_view mode,
                   std::uint32_t active_seconds) {
  log::info(kTarget, "IDLE_DETECTED threshold={}s idle={}s mode={} active_seconds={}", threshold_secs, idle_secs, mode,
            active_seconds);
}

void idle_answer(IdleDecision decision, std::uint64_t idle_duration_secs, std::uint64_t response_latency_secs) {
  log::info(kTarget, "IDLE_ANSWER decision={} idle_duration={}s response_latency={}s", decision_word(decision),
            idle_duration_secs, response_latency_secs);
}

void sleep_detected(std::int64_t gap_secs) {
  log::info(kTarget, "SLEEP_DETECTED gap={}s by {}", std::max<std::int64_t>(0, gap_secs),
            actor_word(AuditActor::Sleep));
}

void start_refused(std::string_view refusal_code) {
  log::info(kTarget, "START_REFUSED reason={}", refusal_code);
}

void policy_stopped(std::string_view refusal_code) {
  log::info(kTarget, "POLICY_STOPPED_TRACKING reason={}", refusal_code);
}

void crash_report_event(std::string_view id, std::string_view level, std::string_view kind) {
  log::info(kTarget, "SENTRY_EVENT id={} level={} kind={}", id, level, kind);
}

void permission_status(std::string_view subject, PermissionState state) {
  log::info(kTarget, "{}_STATUS {}", subject, permission_word(state));
}

void capability_unavailable(std::string_view subject, bool tracking) {
  log::warn(kTarget,
            "CAPABILITY_UNAVAILABLE subject={} tracking={} \u2014 the organization asked for it and this machine "
            "cannot provide it",
            subject, tracking ? 1 : 0);
}

void settings_changed(std::string_view key, std::string_view old_value, std::string_view new_value,
                      bool while_tracking) {
  log::info(kTarget, "SETTINGS_CHANGED {} {} -> {} while_tracking={}", key, old_value, new_value,
            while_tracking ? 1 : 0);
}

void work_abandoned(std::int64_t slots, std::int64_t seconds) {
  log::error(kTarget, "WORK_ABANDONED slots={} seconds={}", slots, seconds);
}

}  // namespace kelvaro::audit
