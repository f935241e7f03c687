#pragma once
// Records of the activity capture: the "activity-tick" payload and the event seam of the listener and the counter.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/activity_state.hpp"

namespace kelvaro::tracker {

// Emits one event with its payload. The caller binds the target: the listener's and the watchdog's events go to
// all windows, "activity-tick" to the window "main". A failed emit is the sink's business; callers ignore it.
using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct ActivityTickPayload {
  std::uint32_t active_seconds = 0;
  std::uint32_t total_seconds = 0;
  std::uint32_t percent = 0;
  std::uint32_t keyboard_active_seconds = 0;
  std::uint32_t mouse_active_seconds = 0;
  std::uint32_t keyboard_percent = 0;
  std::uint32_t mouse_percent = 0;
  bool operator==(const ActivityTickPayload&) const = default;
};

// The JSON object with the keys in their order.
nlohmann::ordered_json to_json(const ActivityTickPayload& p);

}  // namespace kelvaro::tracker
