#pragma once
// The timer's vocabulary: the commands of its queue, the "timer-tick" payload, the idle reasons and their payload,
// the idle-window counters, and the registered shared state `TimerState` (timer/state.hpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/json.hpp"

namespace kelvaro::timer {

// Commands of the timer actor's queue; the variant index is the tag (Start 0 ... IdleWindowReady 5).
struct Start {
  std::string project_id;
};
struct Stop {};
struct KeepIdleTime {};
struct ResumeAfterIdle {
  std::string project_id;
};
struct Break {};
struct IdleWindowReady {};
using TimerCommand = std::variant<Start, Stop, KeepIdleTime, ResumeAfterIdle, Break, IdleWindowReady>;

// "Start", "Stop", ... (log texts).
std::string_view command_name(const TimerCommand& cmd);

// Payload of "timer-tick" (to the window "main").
struct TimerPayload {
  std::uint64_t total_secs = 0;
  bool is_running = false;
  std::optional<std::string> project_id;
  bool on_break = false;
  std::uint64_t break_secs = 0;
  bool operator==(const TimerPayload&) const = default;
};
nlohmann::ordered_json to_json(const TimerPayload& p);

enum class IdleWindowReason { Prompt, AutoDiscarded, AutoKept, SleepPaused };
// "PROMPT", "AUTO_DISCARDED", "AUTO_KEPT", "SLEEP_PAUSED": JSON, window address and pages.
std::string_view wire_name(IdleWindowReason reason);
// "Prompt", "AutoDiscarded", "AutoKept", "SleepPaused": log and crash-report texts.
std::string_view display_name(IdleWindowReason reason);

// Payload of "timer-idle-update" (to all windows).
struct IdlePayload {
  std::uint64_t idle_secs = 0;
  IdleWindowReason reason = IdleWindowReason::Prompt;
};
nlohmann::ordered_json to_json(const IdlePayload& p);

// Opened and closed counts of the idle window, shared by handle. An answer is outstanding while closed < opened.
class IdleWindowCounters {
 public:
  IdleWindowCounters() : s_(std::make_shared<State>()) {}
  std::uint64_t opened() const { return s_->opened.load(); }
  std::uint64_t closed() const { return s_->closed.load(); }
  void mark_opened() const { s_->opened.fetch_add(1); }
  // closed = max(closed, opened): the program closed the window itself.
  void mark_closed_by_program() const {
    const std::uint64_t target = s_->opened.load();
    std::uint64_t cur = s_->closed.load();
    while (cur < target && !s_->closed.compare_exchange_weak(cur, target)) {
    }
  }

 private:
  struct State {
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::uint64_t> closed{0};
  };
  std::shared_ptr<State> s_;
};

}  // namespace kelvaro::timer
