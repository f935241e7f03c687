#pragma once
// Records of the activity capture: the "activity-tick" payload and the event seam of the listener and the counter.
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "models/activity_state.hpp"
#include "platform/shell/events.hpp"

namespace kelvaro::tracker {

// Where the events go: the listener's and the watchdog's to all windows, "activity-tick" to the window "main".
// A failed emit is ignored.
using EventSinkPtr = std::shared_ptr<shell::EventSink>;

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
