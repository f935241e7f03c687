#include "timer/models.hpp"

namespace kelvaro::timer {

std::string_view command_name(const TimerCommand& cmd) {
  static constexpr std::string_view kNames[] = {"Start",           "Stop",  "KeepIdleTime",
                                                "ResumeAfterIdle", "Break", "IdleWindowReady"};
  return kNames[cmd.index()];
}

// Keys are set in the payload's declared order; the pages get them in that order.
nlohmann::ordered_json to_json(const TimerPayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total_secs"] = p.total_secs;
  j["is_running"] = p.is_running;
  j["project_id"] = p.project_id ? nlohmann::ordered_json(*p.project_id) : nlohmann::ordered_json(nullptr);
  j["on_break"] = p.on_break;
  j["break_secs"] = p.break_secs;
  return j;
}

std::string_view wire_name(IdleWindowReason reason) {
  switch (reason) {
    case IdleWindowReason::Prompt:
      return "PROMPT";
    case IdleWindowReason::AutoDiscarded:
      return "AUTO_DISCARDED";
    case IdleWindowReason::AutoKept:
      return "AUTO_KEPT";
    case IdleWindowReason::SleepPaused:
      return "SLEEP_PAUSED";
  }
  return "PROMPT";
}

std::string_view display_name(IdleWindowReason reason) {
  switch (reason) {
    case IdleWindowReason::Prompt:
      return "Prompt";
    case IdleWindowReason::AutoDiscarded:
      return "AutoDiscarded";
    case IdleWindowReason::AutoKept:
      return "AutoKept";
    case IdleWindowReason::SleepPaused:
      return "SleepPaused";
  }
  return "Prompt";
}

nlohmann::ordered_json to_json(const IdlePayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["idle_secs"] = p.idle_secs;
  j["reason"] = wire_name(p.reason);
  return j;
}

}  // namespace kelvaro::timer
