#pragma once
// Named events from the backend to the pages. Pages receive {event, payload} with `payload` parsed from JSON;
// a window gets only the events it listens to. Payloads are ordered JSON: object keys reach the page in the order
// they were set.
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window. Any thread.
  [[nodiscard]] virtual Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // To the window `label` only; fails with "window not found: {label}" when it does not exist. Any thread.
  [[nodiscard]] virtual Result<void> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) = 0;
};

// The text a page's listeners get to parse for `payload`: compact, keys as set, invalid UTF-8 replaced.
inline std::string payload_text(const nlohmann::ordered_json& payload) {
  return json::dump(payload);
}

}  // namespace kelvaro::shell
